/*
 * Stands in for the LG webOS finder in tests. Every command appends a fixed-format line to a
 * CallLog shared with the test, so the entries keep the order in which the code under test called
 * in. Lookup by host answers from a map the test fills with addDevice; that map is guarded by its
 * own mutex.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

class FakeLGTVWSFinder final : public LGTVWSFinder {
public:
    // Logs "lg.create" at construction, so a test can see when the finder was made relative to the
    // other logged calls.
    explicit FakeLGTVWSFinder(std::shared_ptr<CallLog> log) : log_(std::move(log)) { log_->add("lg.create"); }
    void startWebOSSearch() override { log_->add("lg.startWebOSSearch"); }
    void addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& device) override {
        // Dereferences the device, so it must be non-null; the entry carries its remote ID.
        log_->add("lg.addDeviceFromZUZ " + device->remoteID());
    }
    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>&) override { log_->add("lg.pause"); }
    void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>&) override {
        log_->add("lg.seek " + std::to_string(seconds));
    }
    void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>&) override { log_->add("lg.stop"); }
    void playStopped(const std::shared_ptr<OVLRendererDevice>&) override { log_->add("lg.playStopped"); }
    void initStarted(const std::shared_ptr<OVLRendererDevice>& device) override {
        // A device without an alias logs "lg.initStarted " with nothing after the space.
        log_->add("lg.initStarted " + device->alias().value_or(""));
    }
    // Knows the records the test gave it, by host; any other host answers null.
    std::shared_ptr<OVLRendererDevice> deviceWithHost(const std::string& host) override {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(host);
        return it == devices_.end() ? nullptr : it->second;
    }
    std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(
        const std::shared_ptr<OVLRendererDevice>& device) override {
        log_->add("lg.FindNativePlayerOnDevice");
        // Returns the same device it was given, so the native player is the device itself.
        return device;
    }
    void resetDeviceList() override { log_->add("lg.resetDeviceList"); }
    void addDevice(const std::string& host, std::shared_ptr<OVLRendererDevice> device) {
        std::lock_guard lock(mutex_);
        // A second record for the same host replaces the first.
        devices_[host] = std::move(device);
    }

    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const std::shared_ptr<OVLRendererDevice>&) override {
        // A missing content type logs as "-", e.g. "lg.playMedia <url> -".
        log_->add("lg.playMedia " + url + " " + contentType.value_or("-"));
    }

private:
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<OVLRendererDevice>> devices_;
};

}  // namespace orv::fakes
