/*
 * Builds the UPnP control point, or takes one given in the config, and the media controller over
 * it, and drives the SSDP searches on a timer. Start starts the control point and schedules one
 * first search after kFirstSearchRepeat; that callback then swaps in a repeating timer every
 * kSearchRepeatInterval. The timer handle is shared between the caller's thread and timerLoop_, so
 * it is written only under mutex_. Stop and the destructor cancel the timer before stopping the
 * control point. Search sends either one uuid search for a preferred device, when running as an
 * extension, or the four broad targets.
 */
#include "OVLDLNA/Registry/OVLUPnPService.h"

#include <fmt/format.h>

#include <cstdio>

#include "OVLCommon/OVLLogger.h"
#include "platform/AsioRunLoop.h"
#include "platform/SerialQueue.h"

namespace orv {

OVLUPnPService::OVLUPnPService(Config config) : config_(std::move(config)) {
    // The user agent is always replaced with the product name, whatever the config carried.
    config_.controlPoint.ssdp.userAgent = kProductName;
    controlPoint_ = config_.controlPointOverride;
    // With neither an override nor a network loop, controlPoint_ stays null, so every later use
    // checks it first.
    if (!controlPoint_ && config_.networkLoop) controlPoint_ = UPnPControlPoint::create(*config_.networkLoop, config_.controlPoint);
    mediaController_ = OVLMediaController::create(controlPoint_, config_.mediaControllerHooks);
    queue_ = std::make_unique<platform::SerialQueue>("com.orvanelle.OVLUPnPService");
    // Without a supplied loop, timers run on the service's own serial queue, which therefore must
    // outlive every timer.
    timerLoop_ = config_.timerLoop ? config_.timerLoop : queue_.get();
}

OVLUPnPService::~OVLUPnPService() {
    // Cancelled first, so that no search is scheduled against a control point that is stopping.
    CancelSearchTimer();
    if (controlPoint_) controlPoint_->stop();
}

std::string OVLUPnPService::userAgent() const { return config_.controlPoint.ssdp.userAgent; }

void OVLUPnPService::Start() {
    std::fprintf(stderr, "Custom User Agent [%s]\n", userAgent().c_str());
    if (controlPoint_) controlPoint_->start();
    CancelSearchTimer();
    // Renderers switched on later announce themselves; the repeated search also finds those
    // whose announcement was missed.
    auto timer = timerLoop_->scheduleAfter(kFirstSearchRepeat, [this] {
        Search();
        // Replaces the one-shot handle with the repeating one, so that CancelSearchTimer stops the
        // searches now in effect.
        auto repeating = timerLoop_->scheduleRepeating(kSearchRepeatInterval, [this] { Search(); });
        std::lock_guard lock(mutex_);
        searchTimer_ = repeating;
    });
    std::lock_guard lock(mutex_);
    searchTimer_ = timer;
}

void OVLUPnPService::Stop() {
    CancelSearchTimer();
    if (controlPoint_) controlPoint_->stop();
}

void OVLUPnPService::CancelSearchTimer() {
    std::lock_guard lock(mutex_);
    searchTimer_.cancel();
    searchTimer_ = {};
}

void OVLUPnPService::search(const std::string& target) {
    if (controlPoint_) controlPoint_->search(target, kSearchMX);
}

void OVLUPnPService::Search() {
    const bool extension = config_.getExtension && config_.getExtension();
    const std::string preferred = config_.preferredDeviceUuid ? config_.preferredDeviceUuid() : std::string();
    // As an extension with a preferred uuid, only that device is searched, and nothing at all is
    // sent unless runUPNPInExtension agrees.
    if (extension && !preferred.empty()) {
        if (config_.runUPNPInExtension && config_.runUPNPInExtension()) {
            std::fprintf(stderr, "In Extension, Send M-Search for specific device uuid : %s\n", preferred.c_str());
            search("uuid:" + preferred);
        }
        return;
    }
    search("urn:schemas-upnp-org:device:MediaRenderer:1");
    search("upnp:rootdevice");
    search(UPnPControlPoint::kRokuSearchTarget);
    search(UPnPControlPoint::kDialSearchTarget);
}

void OVLUPnPService::SearchMediaServers() { search("urn:schemas-upnp-org:device:MediaServer:1"); }

void OVLUPnPService::InspectDevice(const std::string& descriptionURL, const std::string& uuid) {
    // Requests without a URL or uuid are dropped silently.
    if (!controlPoint_ || descriptionURL.empty() || uuid.empty()) return;
    controlPoint_->inspectDevice(descriptionURL, uuid);
}

}  // namespace orv
