/*
 * Forwards each receiver-manager request to the SDK's devices-and-media object: the renderer
 * lookup, the CMAF check and the player install go through its actions(), and device-count changes
 * come from its observable.
 */
#include "app/engine/SDKDevicesAndMedia.h"

#include "OVLSDK/Orvanelle_DevicesAndMedia.h"

namespace orv {

std::vector<DMRDevicesAndMedia::Device> SDKDevicesAndMedia::detectedMediaRenderersForAliases(
    const std::vector<std::string>& aliases) {
    return media_.actions().detectedMediaRenderersForAliases(aliases);
}

bool SDKDevicesAndMedia::doesSupportCMAF(const Device& device) {
    return media_.actions().doesSupportCMAF(device);
}

void SDKDevicesAndMedia::installRokuPlayerOnDevice(const Device& device) {
    media_.actions().installRokuPlayerOnDevice(device);
}

std::shared_ptr<void> SDKDevicesAndMedia::observeDeviceCount(std::function<void()> onChange) {
    // The count value itself is dropped, because the caller's callback takes no argument.
    auto subscription = media_.deviceCountObservable().subscribe(
        [onChange = std::move(onChange)](const int32_t&) { onChange(); });
    // The subscription is moved into a type-erased shared_ptr<void>, so the caller keeps it alive
    // without knowing its type.
    return std::make_shared<decltype(subscription)>(std::move(subscription));
}

}  // namespace orv
