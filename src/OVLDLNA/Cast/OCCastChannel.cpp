/*
 * Implements a channel's send path and its lock-guarded addressing: sendTextMessage takes a
 * snapshot of the manager and ids, then hands the text to that manager. Received text is dropped
 * unless a subclass overrides didReceiveTextMessage.
 */
#include "OVLDLNA/Cast/OCCastChannel.h"

#include "OVLDLNA/Cast/OCConstants.h"
#include "OVLDLNA/Cast/OCDeviceManager.h"

namespace orv {

// Each channel starts addressed from the platform's default sender to the default receiver, until
// setSourceId or setDestinationId changes it.
OCCastChannel::OCCastChannel(std::string protocolNamespace)
    : protocolNamespace_(std::move(protocolNamespace)),
      sourceId_(kOCDefaultSourceId),
      destinationId_(kOCDefaultDestinationId) {}

void OCCastChannel::didReceiveTextMessage(const std::string&) {}

bool OCCastChannel::sendTextMessage(const std::string& message) {
    std::shared_ptr<OCDeviceManager> manager;
    std::string source, destination;
    {
        std::lock_guard lock(mutex_);
        manager = deviceManager_.lock();
        source = sourceId_;
        destination = destinationId_;
    }
    if (!manager) return false;
    return manager->sendTextMessage(message, protocolNamespace_, source, destination);
}

// fetch_add returns the value before the increment, so the first call gives 1, the next 2, and so
// on.
int64_t OCCastChannel::generateRequestID() { return nextRequestID_.fetch_add(1); }

std::string OCCastChannel::sourceId() const {
    std::lock_guard lock(mutex_);
    return sourceId_;
}

void OCCastChannel::setSourceId(std::string sourceId) {
    std::lock_guard lock(mutex_);
    sourceId_ = std::move(sourceId);
}

std::string OCCastChannel::destinationId() const {
    std::lock_guard lock(mutex_);
    return destinationId_;
}

void OCCastChannel::setDestinationId(std::string destinationId) {
    std::lock_guard lock(mutex_);
    destinationId_ = std::move(destinationId);
}

std::shared_ptr<OCDeviceManager> OCCastChannel::deviceManager() const {
    std::lock_guard lock(mutex_);
    return deviceManager_.lock();
}

void OCCastChannel::setDeviceManager(std::weak_ptr<OCDeviceManager> deviceManager) {
    std::lock_guard lock(mutex_);
    deviceManager_ = std::move(deviceManager);
}

}  // namespace orv
