/*
 * Tracks DIAL devices from discovery and hands those aliased kFireTVAlias to the registry.
 * addDialDevice wraps a record, stores it in place of any device with the same uuid, marks it
 * active and posts it to the main loop. Removal and reset take devices out of the list, then block
 * on the main loop until the registry has dropped them by uuid. The finder is its own devices'
 * delegate, held weakly, so devices do not keep it alive.
 */
#include "OVLDLNA/Families/Dial/DialFinder.h"

#include <algorithm>
#include <stdexcept>

#include "platform/RunLoop.h"

namespace orv {

std::shared_ptr<DialFinder> DialFinder::create(Services services) {
    // Checked once here so that mainLoop() can dereference the pointer without a test.
    if (!services.mainLoop) throw std::invalid_argument("DialFinder needs Services::mainLoop");
    return std::shared_ptr<DialFinder>(new DialFinder(std::move(services)));
}

DialFinder::DialFinder(Services services) : services_(std::move(services)) {}

platform::RunLoop& DialFinder::mainLoop() const {
    return *services_.mainLoop;
}

void DialFinder::addDialDevice(const DevicePtr& record) {
    if (!record) return;
    // An unset dialAppName function gives each device an empty application name.
    auto device = DialDevice::initWithDevice(*record, weak_from_this(),
                                             services_.dialAppName ? services_.dialAppName() : std::string());
    dialDeviceDetected(device, true);
    // Every record is reported as detected, but only one whose alias came out as kFireTVAlias goes
    // on to the registry.
    if (device->alias() == std::string(DialDevice::kFireTVAlias)) dialDeviceDidBecomeActive(device);
}

void DialFinder::dialDeviceDetected(const std::shared_ptr<DialDevice>& device, bool) {
    if (!device) return;
    const auto uuid = device->uuid();
    // Devices match by optional uuid, so two devices that both lack a uuid also replace each
    // other.
    dialDevices_.addOrReplace(device, [&](const DialDevice& known) { return known.uuid() == uuid; });
}

void DialFinder::dialDeviceDidBecomeActive(const std::shared_ptr<DialDevice>& device) {
    if (!device) return;
    // Active before the registry sees it: the registry reads isActive when it lists it.
    device->setIsActiveDialDevice(true);
    // The task holds the finder weakly and the device strongly: the device still reaches the
    // registry if the list drops it meanwhile, but not once the finder is gone.
    mainLoop().post([weak = weak_from_this(), device] {
        auto self = weak.lock();
        if (self && self->services_.registry) self->services_.registry->addMediaRenderer(device);
    });
}

void DialFinder::dialDeviceRemoved(const std::shared_ptr<DialDevice>& device) {
    if (!device) return;
    dialDevices_.remove(device);
    const auto uuid = device->uuid();
    if (!uuid) return;
    // postAndWait returns only after the registry removal has run, which is what lets the task
    // capture this; a device without a uuid only leaves the list.
    mainLoop().postAndWait([this, uuid = *uuid] {
        if (services_.registry) services_.registry->removeDeviceWithUUID(uuid);
    });
}

std::shared_ptr<DialDevice> DialFinder::deviceWithUUID(const std::string& uuid) const {
    return dialDevices_.first([&](const DialDevice& d) { return d.uuid() == uuid; });
}

std::shared_ptr<DialDevice> DialFinder::deviceWithFriendlyName(const std::string& name) const {
    return dialDevices_.first([&](const DialDevice& d) { return d.friendlyName() == name; });
}

std::vector<std::shared_ptr<DialDevice>> DialFinder::activeDevices() const {
    return dialDevices_.select([](const DialDevice& d) { return d.isActiveDialDevice(); });
}

std::vector<std::shared_ptr<DialDevice>> DialFinder::dialDevices() const {
    return dialDevices_.snapshot();
}

void DialFinder::resetDeviceList() {
    // Only active devices were handed to the registry, so only they are removed from it, one
    // blocking round each, before the list is emptied.
    for (const auto& device : activeDevices()) {
        const auto uuid = device->uuid();
        if (!uuid) continue;
        mainLoop().postAndWait([this, uuid = *uuid] {
            if (services_.registry) services_.registry->removeDeviceWithUUID(uuid);
        });
    }
    dialDevices_.takeAll();
}

}  // namespace orv
