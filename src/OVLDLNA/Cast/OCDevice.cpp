/*
 * Holds a discovered receiver's fixed address and port, plus descriptive fields that each getter
 * copies and each setter replaces under one mutex.
 */
#include "OVLDLNA/Cast/OCDevice.h"

namespace orv {

std::shared_ptr<OCDevice> OCDevice::initWithIPAddress(std::string ipAddress, uint32_t servicePort) {
    // Shared ownership matters because identity is the object itself: every holder of this pointer
    // refers to the same receiver.
    return std::make_shared<OCDevice>(std::move(ipAddress), servicePort);
}

OCDevice::OCDevice(std::string ipAddress, uint32_t servicePort)
    : ipAddress_(std::move(ipAddress)), servicePort_(servicePort) {}

std::optional<std::string> OCDevice::friendlyName() const {
    // Getters return copies, so a caller keeps a stable value even while another thread sets a new
    // one.
    std::lock_guard lock(mutex_);
    return friendlyName_;
}
// Passing std::nullopt clears the name.
void OCDevice::setFriendlyName(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    friendlyName_ = std::move(name);
}
std::optional<std::string> OCDevice::deviceID() const {
    std::lock_guard lock(mutex_);
    return deviceID_;
}
void OCDevice::setDeviceID(std::optional<std::string> deviceID) {
    std::lock_guard lock(mutex_);
    deviceID_ = std::move(deviceID);
}
std::optional<std::string> OCDevice::manufacturer() const {
    std::lock_guard lock(mutex_);
    return manufacturer_;
}
void OCDevice::setManufacturer(std::optional<std::string> manufacturer) {
    std::lock_guard lock(mutex_);
    manufacturer_ = std::move(manufacturer);
}
std::optional<std::string> OCDevice::modelName() const {
    std::lock_guard lock(mutex_);
    return modelName_;
}
void OCDevice::setModelName(std::optional<std::string> modelName) {
    std::lock_guard lock(mutex_);
    modelName_ = std::move(modelName);
}
std::vector<std::string> OCDevice::icons() const {
    // The whole list is copied and replaced at once; there is no per-icon update.
    std::lock_guard lock(mutex_);
    return icons_;
}
void OCDevice::setIcons(std::vector<std::string> icons) {
    std::lock_guard lock(mutex_);
    icons_ = std::move(icons);
}

}  // namespace orv
