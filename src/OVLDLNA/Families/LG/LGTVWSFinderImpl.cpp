#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"

#include "OVLCommon/OVLLogger.h"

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
    LGTVWSDevice::Services services = config_.device;
    services.mainLoop = config_.loop;
    if (!services.removeDeviceWithUUID) services.removeDeviceWithUUID = config_.removeDeviceWithUUID;
    services.deviceDidBecomeActive = [weak = weak_from_this()](const std::shared_ptr<LGTVWSDevice>& device) {
        if (auto self = weak.lock()) self->LGTVWSDeviceDidBecomeActive(device);
    };
    auto device = LGTVWSDevice::initWithService(service, services);
    if (!device) return;
    {
        std::lock_guard lock(mutex_);
        if (devices_.size() >= config_.maxDevices) return;
        devices_.push_back(device);
    }
    OVLLogMessage(this, "LG TV found: " + service.friendlyName.value_or("(null)"));
    device->start();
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
