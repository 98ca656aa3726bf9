#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/DMRDevicesAndMedia.h"
#include "app/engine/DMRManager.h"
#include "fakes/ScratchSettings.h"

namespace orv::fakes {

// A receiver record of any family code, as discovery would hand it over.
class TestReceiver final : public OVLRendererDevice {
public:
    explicit TestReceiver(OVLRendererKind kind) : kind_(kind) {}
    OVLRendererKind mrType() const override { return kind_; }
    // Answers as a receiver that can show the receiver app's store page.
    bool requestNativePlayerInstallation() override {
        ++installationPageRequests;
        return true;
    }
    int installationPageRequests = 0;

private:
    OVLRendererKind kind_;
};

inline std::shared_ptr<OVLRendererDevice> testReceiver(std::optional<std::string> name, const std::string& alias,
                                                       OVLRendererKind kind, const std::string& uuid,
                                                       std::string host = {},
                                                       std::optional<std::string> productCap = std::nullopt) {
    auto device = std::make_shared<TestReceiver>(kind);
    device->setFriendlyName(std::move(name));
    device->setAlias(alias);
    device->setUuid(uuid);
    // The receiver manager tells receivers apart by host: each gets its own by default.
    device->setHost(host.empty() ? uuid + ".test" : host);
    if (productCap) device->setProductCap(productCap);
    return device;
}

// The SDK's detected receivers, as the receiver manager reads them; `publish` tells the
// manager that the list changed, as the facade's device count does.
class FakeDevicesAndMedia final : public DMRDevicesAndMedia {
public:
    std::vector<Device> detected;
    std::vector<Device> installationRequests;

    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override {
        std::vector<Device> answer;
        for (const auto& d : detected)
            if (std::find(aliases.begin(), aliases.end(), d->alias().value_or("")) != aliases.end())
                answer.push_back(d);
        return answer;
    }
    bool doesSupportCMAF(const Device& device) override { return device && device->mrType() == OVLRendererKind::Chromecast; }
    void installRokuPlayerOnDevice(const Device& device) override { installationRequests.push_back(device); }
    std::shared_ptr<void> observeDeviceCount(std::function<void()> onChange) override {
        auto holder = std::make_shared<std::function<void()>>(std::move(onChange));
        observer_ = holder;
        return holder;
    }
    void publish(std::vector<Device> devices) {
        detected = std::move(devices);
        if (auto o = observer_.lock()) (*o)();
    }

private:
    std::weak_ptr<std::function<void()>> observer_;
};

// A started receiver manager fed by `facade`, on settings of its own; it starts no SDK.
inline std::shared_ptr<DMRManager> makeTestReceiverManager(const std::shared_ptr<FakeDevicesAndMedia>& facade) {
    // Whoever holds the manager holds its settings, which go after it.
    struct Held {
        ScratchSettings settings;
        std::shared_ptr<DMRManager> manager;
    };
    auto held = std::make_shared<Held>();
    DMRManager::Dependencies deps;
    deps.center = &platform::NotificationCenter::defaultCenter();
    deps.devicesAndMedia = facade;
    deps.isHWAcceleratedEncoderAvailable = [] { return false; };
    deps.userDefaults = held->settings.get();
    held->manager = DMRManager::create(std::move(deps));
    held->manager->start();
    return std::shared_ptr<DMRManager>(held, held->manager.get());
}

}  // namespace orv::fakes
