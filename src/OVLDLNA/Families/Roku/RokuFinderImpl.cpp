/*
 * Keeps the found Roku players in a list with at most one device per uuid, wraps UPnP or relay
 * records as RokuDevice objects, and forwards media commands to the listed device whose uuid
 * matches the caller's record. Devices report back through the delegate calls: a reachable
 * detection lists the device and posts it to the registry on the run loop, and a lost report drops
 * it. Registry changes go through the loop from Services, which create requires. The channel id is
 * the only state under the mutex. resetDeviceList takes active devices out of the registry before
 * it empties and invalidates the whole list.
 */
#include "OVLDLNA/Families/Roku/RokuFinderImpl.h"

#include <algorithm>
#include <stdexcept>

#include "OVLCommon/OVLLogger.h"

namespace orv {

std::shared_ptr<RokuFinderImpl> RokuFinderImpl::create(Services services) {
    // Throws here rather than build a finder whose mainLoop would dereference a null loop.
    if (!services.device.loop) throw std::invalid_argument("RokuFinderImpl needs Services::device.loop");
    // The constructor is private, so make_shared cannot reach it; shared ownership is what lets
    // weak_from_this work for devices and posted tasks.
    return std::shared_ptr<RokuFinderImpl>(new RokuFinderImpl(std::move(services)));
}

RokuFinderImpl::RokuFinderImpl(Services services) : services_(std::move(services)) {}

platform::RunLoop& RokuFinderImpl::mainLoop() const {
    return *services_.device.loop;
}

void RokuFinderImpl::setRokuChannelID(const std::string& channelID) {
    std::lock_guard lock(mutex_);
    rokuChannelID_ = channelID;
}

std::string RokuFinderImpl::rokuChannelID() const {
    std::lock_guard lock(mutex_);
    return rokuChannelID_;
}

void RokuFinderImpl::addRokuDevice(const DevicePtr& record) {
    // Null records are ignored, and so are records that are already RokuDevice objects, so a
    // device handed back in is not wrapped a second time.
    if (!record || std::dynamic_pointer_cast<RokuDevice>(record)) return;
    // The relay's players come as records of its own kind.
    const bool relay = record->mrType() == OVLRendererKind::CloudRelay;
    // The device gets only a weak reference to this finder, so it does not keep the finder alive.
    auto device = RokuDevice::initWithDevice(*record, weak_from_this(), services_.device, relay);
    addDevice(device);
    device->fetchOrvanoAppID();
}

void RokuFinderImpl::addDevice(const std::shared_ptr<RokuDevice>& device) {
    if (!device) return;
    const auto uuid = device->uuid();
    // The predicate matches on uuid, so adding a device with uuid A replaces any listed A instead
    // of listing a second one.
    const auto replaced = rokuDevices_.addOrReplace(device, [&](const RokuDevice& known) { return known.uuid() == uuid; });
    // A replaced device probes and reconnects no more.
    for (const auto& old : replaced) old->invalidate();
}

void RokuFinderImpl::removeDevice(const std::shared_ptr<RokuDevice>& device) {
    if (!device) return;
    const auto uuid = device->uuid();
    // Removal is by uuid, not by object, so a newer device with the same uuid is removed too; the
    // given device is invalidated even if it was not listed.
    rokuDevices_.removeIf([&](const RokuDevice& known) { return known.uuid() == uuid; });
    device->invalidate();
}

std::shared_ptr<RokuDevice> RokuFinderImpl::deviceWithUUID(const std::string& uuid) const {
    return rokuDevices_.first([&](const RokuDevice& d) { return d.uuid() == uuid; });
}

std::vector<std::shared_ptr<RokuDevice>> RokuFinderImpl::activeDevices() const {
    // Only devices that report themselves as active Roku devices are returned.
    return rokuDevices_.select([](const RokuDevice& d) { return d.isActiveRokuDevice(); });
}

std::vector<std::shared_ptr<RokuDevice>> RokuFinderImpl::rokuDevices() const {
    return rokuDevices_.snapshot();
}

void RokuFinderImpl::resetDeviceList() {
    // Only active devices are taken out of the registry; inactive ones are just dropped from the
    // list below.
    for (const auto& device : activeDevices()) {
        const auto uuid = device->uuid();
        // A device without a uuid cannot be named to the registry, so it is skipped.
        if (!uuid) continue;
        // postAndWait blocks until the removal has run on the loop, so every registry removal
        // finishes before the list is emptied.
        mainLoop().postAndWait([this, uuid = *uuid] {
            if (services_.registry) services_.registry->removeDeviceWithUUID(uuid);
        });
    }
    // takeAll empties the list and returns the devices, each invalidated so it stops probing and
    // reconnecting.
    for (const auto& device : rokuDevices_.takeAll()) device->invalidate();
}

void RokuFinderImpl::rokuDeviceDetected(const std::shared_ptr<RokuDevice>& device, bool) {
    // Reports from invalidated devices, whether replaced or reset, are dropped.
    if (!device || device->isInvalidated()) return;
    if (!device->isReachable()) {
        OVLLogMessage(this, "RKF : Roku not reachable, probably it is ZUZ Roku");
        return;
    }
    // Listed again here, so a detection replaces any other device of the same uuid before the
    // registry hears of it.
    addDevice(device);
    // Only a weak finder pointer is captured, so a finder destroyed before the task runs files
    // nothing; the capture keeps the device alive until then.
    mainLoop().post([weak = weak_from_this(), device] {
        auto self = weak.lock();
        if (self && self->services_.registry) self->services_.registry->addMediaRenderer(device);
    });
}

void RokuFinderImpl::rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>& device) {
    if (!device) return;
    // The uuid (empty if absent) and the callback are copied now, so the posted task needs nothing
    // from the finder.
    mainLoop().post([tell = services_.deviceDidBecomeActive, uuid = device->uuid().value_or("")] {
        if (tell) tell(uuid);
    });
}

void RokuFinderImpl::rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>& device) {
    if (!device) return;
    // A late report from a device already replaced must not take its successor along.
    if (!rokuDevices_.remove(device)) return;
    device->invalidate();
    if (services_.registry) services_.registry->removeDeviceFromPlt(device);
}

std::shared_ptr<RokuDevice> RokuFinderImpl::target(const DevicePtr& device, const char* notFound) const {
    // The lookup is by uuid, so the caller's record need not be the RokuDevice itself; a null
    // record, or one without a uuid, yields null and logs `notFound`.
    auto found = device && device->uuid() ? deviceWithUUID(*device->uuid()) : nullptr;
    if (!found) OVLLogMessage(this, notFound);
    return found;
}

void RokuFinderImpl::playMedia(const std::string& url, const std::optional<std::string>& contentType,
                               const DevicePtr& device) {
    // A missing content type is passed on as an empty string.
    if (auto roku = target(device, "RKF : Cannot find specified Roku device")) roku->playMedia(url, contentType.value_or(""));
}

void RokuFinderImpl::pauseMediaOnDevice(const DevicePtr& device) {
    if (auto roku = target(device, "RKF : Cannot find specified Roku device to PAUSE")) roku->pauseMedia();
}

void RokuFinderImpl::resumeMediaOnDevice(const DevicePtr& device) {
    if (auto roku = target(device, "RKF : Cannot find specified Roku device to RESUME")) roku->resumeMedia();
}

void RokuFinderImpl::seekMedia(uint64_t seconds, const DevicePtr& device) {
    if (auto roku = target(device, "RKF : Cannot find specified Roku device to SEEK")) roku->seekMedia(seconds);
}

void RokuFinderImpl::stopMediaOnDevice(const DevicePtr& device) {
    if (auto roku = target(device, "RKF : Cannot find specified Roku device to STOP")) roku->stopMedia();
}

void RokuFinderImpl::getPositionFromDevice(const DevicePtr& device) {
    if (auto roku = target(device, "RKF : Cannot find specified Roku device to get its position")) roku->getPosition();
}

void RokuFinderImpl::installPlayerOnDevice(const DevicePtr& device) {
    // The channel id is read under the mutex at call time, so setRokuChannelID must come first or
    // an empty id is sent.
    if (auto roku = target(device, "RKF : Cannot find specified Roku device to install player app"))
        roku->addChannel(rokuChannelID());
}

}  // namespace orv
