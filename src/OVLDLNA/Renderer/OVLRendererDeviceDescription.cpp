/*
 * Builds a renderer description from parsed UPnP device data by copying its text fields and each
 * service's type string. Supported formats are not set here.
 */
#include "OVLDLNA/Renderer/OVLRendererDeviceDescription.h"

#include "OVLDLNA/UPnP/UPnPDeviceData.h"

namespace orv {

std::shared_ptr<OVLRendererDeviceDescription> OVLRendererDeviceDescription::initWithDeviceData(
    const UPnPDeviceData& device) {
    auto description = std::make_shared<OVLRendererDeviceDescription>();
    description->setUuid(device.uuid);
    description->setDeviceType(device.deviceType);
    description->setModelNumber(device.modelNumber);
    description->setModelDescription(device.modelDescription);
    description->setModelName(device.modelName);
    description->setModelURL(device.modelURL);
    description->setManufacturer(device.manufacturer);
    description->setFriendlyName(device.friendlyName);
    std::vector<std::string> services;
    // Service types keep the order of device.services, and each entry is dereferenced, so a null
    // entry is not allowed.
    for (const auto& service : device.services) services.push_back(service->serviceType);
    description->setServices(std::move(services));
    return description;
}

}  // namespace orv
