/*
 * Answers per-receiver questions from the device registry and the capabilities database. It finds
 * the receiver behind a host, reports the current renderer's family and alias, and maps paths,
 * content types and workaround switches through the receiver's capabilities rows. The registry is
 * fetched through the provider on every call and may be absent, in which case lookups give
 * nothing. A receiver without a device record leaves path and type unchanged and has every
 * workaround off.
 */
#include "OVLSDK/OVLRegistryHeaderRules.h"

#include <stdexcept>

#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"

namespace orv {

namespace {

// A null receiver, or one whose record pointer is empty, yields null, which each mapping method
// treats as having no receiver.
OVLRendererDevice* recordOf(const OVLHTTPReceiver* device) {
    return device ? device->device.get() : nullptr;
}

}  // namespace

OVLRegistryHeaderRules::OVLRegistryHeaderRules(RegistryProvider registry,
                                               std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities)
    : registry_(std::move(registry)), capabilities_(std::move(capabilities)) {
    // Only the capabilities database is required; an empty registry provider is allowed and is
    // checked on each call.
    if (!capabilities_) throw std::invalid_argument("OVLRegistryHeaderRules: no capabilities database");
}

std::optional<OVLHTTPReceiver> OVLRegistryHeaderRules::rendererDeviceWithHost(const std::string& host) {
    // Calling the provider on each lookup uses the registry current at that moment instead of one
    // captured at construction.
    auto registry = registry_ ? registry_() : nullptr;
    auto device = registry ? registry->rendererDeviceWithHost(host) : nullptr;
    if (!device) return std::nullopt;
    // A device without an alias still counts as found, with an empty alias.
    return OVLHTTPReceiver{device->alias().value_or(std::string()), device->description(), device};
}

std::optional<int32_t> OVLRegistryHeaderRules::currentRendererFamily() {
    auto registry = registry_ ? registry_() : nullptr;
    auto renderer = registry ? registry->currentMediaRenderer() : nullptr;
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    if (!device) return std::nullopt;
    // The family is the record's renderer type code cast to a 32-bit integer.
    return static_cast<int32_t>(device->mrType());
}

std::string OVLRegistryHeaderRules::currentRendererAlias() {
    auto registry = registry_ ? registry_() : nullptr;
    auto renderer = registry ? registry->currentMediaRenderer() : nullptr;
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    return device ? device->alias().value_or("") : "";
}

std::string OVLRegistryHeaderRules::mappedPath(const std::string& path, const OVLHTTPReceiver* device) {
    auto* record = recordOf(device);
    return record ? capabilities_->mappedPath(path, *record) : path;
}

std::string OVLRegistryHeaderRules::mappedContentType(const std::string& type, const OVLHTTPReceiver* device) {
    auto* record = recordOf(device);
    return record ? capabilities_->mappedContentType(type, *record) : type;
}

bool OVLRegistryHeaderRules::isWorkaroundEnabled(const std::string& name, const OVLHTTPReceiver* device) {
    auto* record = recordOf(device);
    if (!record) return false;
    // A receiver with no workarounds row has every workaround off.
    auto workarounds = capabilities_->getWorkaroundsForDevice(*record);
    return workarounds && workarounds->isWorkaroundEnabled(name);
}

std::optional<std::pair<std::string, std::string>> OVLRegistryHeaderRules::getContentType(
    const std::string& forContentType, const OVLHTTPReceiver* device) {
    auto* record = recordOf(device);
    if (!record) return std::nullopt;
    std::string type;
    std::optional<std::string> features;
    // The type starts empty and the features unset, so a call that writes neither ends in nullopt
    // below.
    capabilities_->getContentType(&type, &features, forContentType, *record);
    // Only a receiver that fills both replaces what the file type gave.
    if (type.empty() || !features) return std::nullopt;
    return std::make_pair(type, *features);
}

}  // namespace orv
