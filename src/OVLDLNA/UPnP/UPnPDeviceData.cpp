/*
 * Lookups over a parsed device description tree: services by type or by SCPD URL, whether every
 * service is ready, and the first icon. allServices walks embedded devices recursively, and both
 * the SCPD lookup and the readiness check build on it.
 */
#include "OVLDLNA/UPnP/UPnPDeviceData.h"

namespace orv {

const UPnPStateVariable* UPnPService::findStateVariable(const std::string& name) const {
    for (const auto& variable : stateVariables) {
        if (variable.name == name) return &variable;
    }
    return nullptr;
}

std::shared_ptr<UPnPService> UPnPDeviceData::findServiceByType(const std::string& type) const {
    // A type ending in ":*" loses only the star, so "...:ContentDirectory:*" keeps its colon and
    // matches "...:ContentDirectory:1" or ":2" by prefix. Any other type must match exactly, and
    // only this device's own services are searched, not embedded ones.
    const bool anyVersion = type.size() >= 2 && type.compare(type.size() - 2, 2, ":*") == 0;
    const std::string prefix = anyVersion ? type.substr(0, type.size() - 1) : type;
    for (const auto& service : services) {
        if (anyVersion ? service->serviceType.rfind(prefix, 0) == 0 : service->serviceType == type) return service;
    }
    return nullptr;
}

std::shared_ptr<UPnPService> UPnPDeviceData::findServiceBySCPDURL(const std::string& url) const {
    // The first match in depth-first order wins, so this device's own service comes before one of
    // the same URL in an embedded device.
    for (const auto& service : allServices()) {
        if (service->scpdURL == url) return service;
    }
    return nullptr;
}

std::vector<std::shared_ptr<UPnPService>> UPnPDeviceData::allServices() const {
    std::vector<std::shared_ptr<UPnPService>> all = services;
    for (const auto& device : embeddedDevices) {
        const auto nested = device->allServices();
        all.insert(all.end(), nested.begin(), nested.end());
    }
    return all;
}

bool UPnPDeviceData::allServicesReady() const {
    for (const auto& service : allServices()) {
        if (!service->ready) return false;
    }
    return true;
}

std::string UPnPDeviceData::iconURL() const { return icons.empty() ? std::string() : icons.front().url; }

}  // namespace orv
