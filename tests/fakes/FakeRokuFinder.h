#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

class FakeRokuFinder final : public RokuFinder {
public:
    // Logging in the constructor records when the finder is created, before any other call.
    explicit FakeRokuFinder(std::shared_ptr<CallLog> log) : log_(std::move(log)) { log_->add("roku.create"); }
    void setRokuChannelID(const std::string& channelID) override {
        log_->add("roku.setRokuChannelID " + channelID);
    }
    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>&) override { log_->add("roku.pause"); }
    // The seconds go into the log as an unsigned integer.
    void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>&) override {
        log_->add("roku.seek " + std::to_string(seconds));
    }
    void addRokuDevice(const std::shared_ptr<OVLRendererDevice>&) override { log_->add("roku.addRokuDevice"); }
    void resetDeviceList() override { log_->add("roku.resetDeviceList"); }
    void installPlayerOnDevice(const std::shared_ptr<OVLRendererDevice>&) override {
        log_->add("roku.install");
    }

    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const std::shared_ptr<OVLRendererDevice>&) override {
        // A missing content type is logged as "-", so each entry keeps three fields.
        log_->add("roku.playMedia " + url + " " + contentType.value_or("-"));
    }

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace orv::fakes
