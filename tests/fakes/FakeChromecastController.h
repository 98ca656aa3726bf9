/*
 * Stands in for the Cast controller: it performs nothing and writes each call, prefixed with
 * "cast.", into the shared call log for the test to check.
 */
#pragma once

#include <memory>
#include <string>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// Records what the SDK asks of the Cast controller.
class FakeChromecastController final : public ChromecastController {
public:
    explicit FakeChromecastController(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    void setAppID(const std::string& appID) override { log_->add("cast.setAppID " + appID); }
    void scanChromecastDevices() override { log_->add("cast.scan"); }
    void stopScanningChromecastDevices() override { log_->add("cast.stopScan"); }
    void reloadChromecastDevice() override { log_->add("cast.reload"); }
    void pause() override { log_->add("cast.pause"); }
    // std::to_string prints six decimals, so a seek to 12.5 logs "cast.seek 12.500000", and
    // expectations must match that form.
    void seekToPosition(double seconds) override { log_->add("cast.seek " + std::to_string(seconds)); }
    void disconnect() override { log_->add("cast.disconnect"); }
    // The device and options are ignored; only the url and title reach the log.
    void playOnDevice(const std::shared_ptr<ChromecastDevice>&, const std::string& url, const std::string& title,
                      const std::shared_ptr<OVLPlaybackOptions>&) override {
        log_->add("cast.playOnDevice " + url + " " + title);
    }

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace orv::fakes
