/*
 * Writes one entry to a shared CallLog per call, so a test can check the order of creation, start,
 * reloads, joins and playback against other fakes writing to the same log.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/Relay/ZUZFinder.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// Records its creation, its start (which opens the relay connection) and the sessions joined.
class FakeZUZFinder final : public ZUZFinder {
public:
    // The log is dereferenced at once, so it must not be null.
    explicit FakeZUZFinder(std::shared_ptr<CallLog> log) : log_(std::move(log)) { log_->add("zuz.create"); }
    void reloadDevices() override { log_->add("zuz.reloadDevices"); }
    void start() override { log_->add("zuz.start"); }
    void connectToDeviceWithSessionID(const std::string& sessionID) override {
        log_->add("zuz.connect " + sessionID);
    }

    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const std::shared_ptr<OVLRendererDevice>&) override {
        // A missing content type is written as "-", so each entry has three words; the device is
        // not recorded.
        log_->add("zuz.playMedia " + url + " " + contentType.value_or("-"));
    }

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace orv::fakes
