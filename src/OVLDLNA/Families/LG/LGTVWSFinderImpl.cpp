#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"

namespace orv {

std::shared_ptr<LGTVWSFinderImpl> LGTVWSFinderImpl::create(Config config) {
    return std::shared_ptr<LGTVWSFinderImpl>(new LGTVWSFinderImpl(std::move(config)));
}

LGTVWSFinderImpl::LGTVWSFinderImpl(Config config) : config_(std::move(config)) {}

LGTVWSFinderImpl::~LGTVWSFinderImpl() {
    if (provider_) provider_->stopDiscovery();
}

void LGTVWSFinderImpl::startWebOSSearch() {
    if (!config_.loop) return;
    config_.loop->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->provider_) {
            auto discovery = self->config_.discovery;
            discovery.loop = self->config_.loop;
            self->provider_ = SSDPDiscoveryProvider::create(discovery, self);
        }
        self->provider_->startDiscovery();
    });
}

void LGTVWSFinderImpl::didFindWebOSService(const ServiceDescription& service) {
    if (!service.UUID) return;
    if (auto known = takeDevice(*service.UUID)) {
        if (known->host() == service.address) {
            std::lock_guard lock(mutex_);
            devices_.push_back(known);
            return;
        }
        withdraw(known);  // moved: a new link to where it is now
    }
    auto device = LGTVWSDevice::initWithService(service, deviceServices());
    if (!device) return;
    {
        std::lock_guard lock(mutex_);
        if (devices_.size() >= config_.maxDevices) return;
        devices_.push_back(device);
    }
    OVLLogMessage(this, "LG TV found: " + service.friendlyName.value_or("(null)"));
    device->start();
}

LGTVWSDevice::Services LGTVWSFinderImpl::deviceServices() {
    LGTVWSDevice::Services services = config_.device;
    services.mainLoop = config_.loop;
    if (!services.removeDeviceWithUUID) services.removeDeviceWithUUID = config_.removeDeviceWithUUID;
    services.deviceDidBecomeActive = [weak = weak_from_this()](const std::shared_ptr<LGTVWSDevice>& device) {
        if (auto self = weak.lock()) self->LGTVWSDeviceDidBecomeActive(device);
    };
    return services;
}

void LGTVWSFinderImpl::onDevice(const std::shared_ptr<OVLRendererDevice>& record,
                                std::function<void(LGTVWSDevice&)> task) {
    const auto host = record ? record->host() : std::nullopt;
    auto device = host ? std::dynamic_pointer_cast<LGTVWSDevice>(deviceWithHost(*host)) : nullptr;
    if (!device) {
        OVLLogMessage(this, "no LG device with host " + host.value_or("(null)"));
        return;
    }
    if (!config_.loop || config_.loop->isCurrent()) {
        task(*device);
        return;
    }
    config_.loop->post([device, task = std::move(task)] { task(*device); });
}

void LGTVWSFinderImpl::playMedia(const std::string& url, const std::optional<std::string>& contentType,
                                 const std::shared_ptr<OVLRendererDevice>& device) {
    onDevice(device, [url, contentType](LGTVWSDevice& tv) { tv.playMedia(url, contentType); });
}

void LGTVWSFinderImpl::pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    onDevice(device, [](LGTVWSDevice& tv) { tv.pauseMedia(); });
}

void LGTVWSFinderImpl::seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) {
    onDevice(device, [seconds](LGTVWSDevice& tv) { tv.seekMedia(seconds); });
}

void LGTVWSFinderImpl::stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) {
    onDevice(device, [](LGTVWSDevice& tv) { tv.stopMedia(); });
}

void LGTVWSFinderImpl::addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& relayDevice) {
    if (!relayDevice) return;
    const auto host = LGTVWSDevice::relayDeviceAddress(*relayDevice);
    OVLLogMessage(this, "addDeviceFromZUZ address " + host.value_or("(null)"));
    auto known = [&] {
        for (const auto& device : devices_)
            if (device->host() == host) return true;
        return false;
    };
    {
        std::lock_guard lock(mutex_);
        if (known()) return;
    }
    OVLLogMessage(this, "ZUZ device found first");
    auto device = LGTVWSDevice::initWithZUZDevice(relayDevice, deviceServices());
    if (!device) return;
    std::lock_guard lock(mutex_);
    // Checked again: the search may have found the same TV meanwhile.
    if (known() || devices_.size() >= config_.maxDevices) return;
    devices_.push_back(device);
}

void LGTVWSFinderImpl::didLoseWebOSService(const ServiceDescription& service) {
    if (!service.UUID) return;
    if (auto device = takeDevice(*service.UUID)) withdraw(device);
}

void LGTVWSFinderImpl::LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device) {
    if (!device || device->isActive()) return;
    const auto previousUUID = device->uuid();
    device->setIsActiveLGTVWSDevice(true);
    device->registerAgain(previousUUID);
}

void LGTVWSFinderImpl::routeMessage(const std::string& uuid, const std::string& peer,
                                    const platform::ValueDictionary& message) {
    auto device = std::dynamic_pointer_cast<LGTVWSDevice>(deviceWithHost(uuid));
    // Only the TV itself speaks for its device.
    if (!device || peer != device->receiverAppHost()) return;
    if (!device->isActive()) {
        OVLLogMessage(this, "Got message from device " + uuid);
        LGTVWSDeviceDidBecomeActive(device);
    } else if (config_.currentDevice && !config_.currentDevice() && config_.makeCurrent) {
        if (auto id = device->uuid()) config_.makeCurrent(*id);
        OVLLogMessage(this, "current media renderer is nil but found the intended target");
    }
    device->processMessage(message);
}

std::shared_ptr<OVLRendererDevice> LGTVWSFinderImpl::deviceWithHost(const std::string& host) {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_)
        if (device->host() == host) return device;
    return nullptr;
}

std::shared_ptr<OVLRendererDevice> LGTVWSFinderImpl::FindNativePlayerOnDevice(
    const std::shared_ptr<OVLRendererDevice>& device) {
    if (!device || std::dynamic_pointer_cast<LGTVWSDevice>(device) || !device->host()) return device;
    auto found = std::dynamic_pointer_cast<LGTVWSDevice>(deviceWithHost(*device->host()));
    if (!found) return device;
    found->setDLNAuuid(device->uuid());
    found->setIsCurrentDevice(device->isCurrentDevice());
    found->setModelDescription(device->modelDescription());
    return found;
}

void LGTVWSFinderImpl::resetDeviceList() {
    std::vector<std::shared_ptr<LGTVWSDevice>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(devices_);
    }
    for (const auto& device : gone) withdraw(device);
    if (provider_) {
        provider_->stopDiscovery();
        provider_->startDiscovery();
    }
}

std::vector<std::shared_ptr<LGTVWSDevice>> LGTVWSFinderImpl::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::shared_ptr<LGTVWSDevice> LGTVWSFinderImpl::takeDevice(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if ((*it)->serviceUuid() == uuid) {
            auto device = *it;
            devices_.erase(it);
            return device;
        }
    }
    return nullptr;
}

void LGTVWSFinderImpl::withdraw(const std::shared_ptr<LGTVWSDevice>& device) {
    device->closeSocket();
    const auto uuid = device->uuid();
    if (uuid && config_.removeDeviceWithUUID) config_.removeDeviceWithUUID(*uuid);
}

}  // namespace orv
