/*
 * Stands in for a Cast connection: each command the controller issues becomes one line of text in
 * the shared call log, so a test can check the order and arguments of what was asked. It opens no
 * socket. The connection state and media status it reports are the public fields `connected` and
 * `status`, which the test sets itself. The static factory builds one connection per device,
 * logged under that device's IP address.
 */
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>

#include "OVLDLNA/Cast/ChromecastConnection.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// A Cast connection that records what the controller asks of it; the test plays the
// receiver by calling the delegate methods itself.
class FakeChromecastConnection final : public ChromecastConnection {
public:
    FakeChromecastConnection(std::shared_ptr<CallLog> log, std::string address)
        : log_(std::move(log)), address_(std::move(address)) {}

    // When `last` is not null, it is overwritten with each connection the factory makes, so after
    // several connects it holds only the newest. The raw pointer is captured, so it must outlive
    // the factory.
    static Factory factory(std::shared_ptr<CallLog> log, std::shared_ptr<FakeChromecastConnection>* last) {
        return [log, last](const std::shared_ptr<OCDevice>& device, const std::string&,
                           std::weak_ptr<ChromecastConnectionDelegate>) {
            auto connection = std::make_shared<FakeChromecastConnection>(log, device->ipAddress());
            if (last) *last = connection;
            return connection;
        };
    }

    // Only logs: `connected` stays false until the test sets it, so isConnected reports what the
    // test decided.
    void connect() override { log_->add("connect " + address_); }
    void disconnect() override {
        connected = false;
        log_->add("disconnect");
    }
    bool isConnected() const override { return connected; }
    void clearDelegate() override { log_->add("clearDelegate"); }
    void addReceiverChannel(const std::string& appID) override { log_->add("addReceiverChannel " + appID); }
    void launchApplication(const std::string& appID) override { log_->add("LAUNCH " + appID); }
    void stopApplication() override { log_->add("receiver STOP"); }
    void loadMedia(const std::string& url, const std::string& contentType, bool autoplay) override {
        log_->add(fmt::format("LOAD {} {} {}", url, contentType, autoplay));
    }
    void play() override { log_->add("PLAY"); }
    void pause() override { log_->add("PAUSE"); }
    void seek(double seconds) override { log_->add(fmt::format("SEEK {}", seconds)); }
    void stop() override { log_->add("media STOP"); }
    void sendAppUpdate(const std::string& json) override { log_->add("APP_UPDATE " + json); }
    void requestMediaStatus(const std::optional<OCMediaStatus>& status) override {
        // Logs -1 when no status is passed, otherwise the given status's playerState.
        log_->add(fmt::format("GET_STATUS {}", status ? status->playerState : -1));
    }
    std::optional<OCMediaStatus> mediaStatus() const override { return status; }

    bool connected = false;
    std::optional<OCMediaStatus> status;

private:
    std::shared_ptr<CallLog> log_;
    std::string address_;
};

}  // namespace orv::fakes
