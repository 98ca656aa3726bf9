#include "OVLDLNA/Families/Dial/DialFinder.h"

#include <algorithm>


#include "platform/RunLoop.h"

namespace orv {

std::shared_ptr<DialFinder> DialFinder::create(Services services) {
    return std::shared_ptr<DialFinder>(new DialFinder(std::move(services)));
}

DialFinder::DialFinder(Services services) : services_(std::move(services)) {}

platform::RunLoop& DialFinder::mainLoop() const {
    return services_.mainLoop ? *services_.mainLoop : platform::RunLoop::main();
}

void DialFinder::addDialDevice(const DevicePtr& record) {
    if (!record) return;
    auto device = DialDevice::initWithDevice(*record, weak_from_this(),
                                             services_.dialAppName ? services_.dialAppName() : std::string());
    dialDeviceDetected(device, true);
    if (device->alias() == std::string(DialDevice::kFireTVAlias)) dialDeviceDidBecomeActive(device);
}

void DialFinder::dialDeviceDetected(const std::shared_ptr<DialDevice>& device, bool) {
    if (!device) return;
    std::lock_guard lock(mutex_);
    std::erase(dialDevices_, device);
    const auto uuid = device->uuid();
    std::erase_if(dialDevices_, [&](const auto& known) { return known->uuid() == uuid; });
    dialDevices_.push_back(device);
}

void DialFinder::dialDeviceDidBecomeActive(const std::shared_ptr<DialDevice>& device) {
    if (!device) return;
    // Active before the registry sees it: the registry reads isActive when it lists it.
    device->setIsActiveDialDevice(true);
    mainLoop().post([weak = weak_from_this(), device] {
        auto self = weak.lock();
        if (self && self->services_.registry) self->services_.registry->addMediaRenderer(device);
    });
}

void DialFinder::dialDeviceRemoved(const std::shared_ptr<DialDevice>& device) {
    if (!device) return;
    {
        std::lock_guard lock(mutex_);
        std::erase(dialDevices_, device);
    }
    const auto uuid = device->uuid();
    if (!uuid) return;
    mainLoop().postAndWait([this, uuid = *uuid] {
        if (services_.registry) services_.registry->removeDeviceWithUUID(uuid);
    });
}

std::shared_ptr<DialDevice> DialFinder::deviceWithUUID(const std::string& uuid) const {
    std::lock_guard lock(mutex_);
    for (const auto& device : dialDevices_)
        if (device->uuid() == uuid) return device;
    return nullptr;
}

std::shared_ptr<DialDevice> DialFinder::deviceWithFriendlyName(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& device : dialDevices_)
        if (device->friendlyName() == name) return device;
    return nullptr;
}

std::vector<std::shared_ptr<DialDevice>> DialFinder::activeDevices() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<DialDevice>> active;
    for (const auto& device : dialDevices_)
        if (device->isActiveDialDevice()) active.push_back(device);
    return active;
}

std::vector<std::shared_ptr<DialDevice>> DialFinder::dialDevices() const {
    std::lock_guard lock(mutex_);
    return dialDevices_;
}

void DialFinder::resetDeviceList() {
    for (const auto& device : activeDevices()) {
        const auto uuid = device->uuid();
        if (!uuid) continue;
        mainLoop().postAndWait([this, uuid = *uuid] {
            if (services_.registry) services_.registry->removeDeviceWithUUID(uuid);
        });
    }
    std::lock_guard lock(mutex_);
    dialDevices_.clear();
}

}  // namespace orv
