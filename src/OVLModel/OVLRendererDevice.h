#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLModel/OVLPlayerDevice.h"
#include "OVLModel/OVLPlayerPresentation.h"
#include "platform/Observable.h"
#include "platform/Value.h"

namespace orv {

// The record of one receiver of any family. UPnP discovery uses it as it is; every other
// family derives from it and overrides a few getters (family code, names, alias, ...).
// Fields are guarded, as finders, the registry and the pipeline read them from several
// threads.
class OVLRendererDevice : public OVLPlayerDevice, public OVLPlayerPresentation {
public:
    static constexpr const char* kLocalDeviceUUID = "iOS";
    static constexpr int32_t kDefaultMaxDLNAURLLength = 5000;
    static constexpr int32_t kTizenMaxDLNAURLLength = 255;

    OVLRendererDevice();
    ~OVLRendererDevice() override = default;
    OVLRendererDevice(const OVLRendererDevice&) = delete;
    OVLRendererDevice& operator=(const OVLRendererDevice&) = delete;

    static std::shared_ptr<OVLRendererDevice> initWithFriendlyName(std::optional<std::string> friendlyName,
                                                                   std::optional<std::string> modelName,
                                                                   std::optional<std::string> modelNumber,
                                                                   std::optional<std::string> location,
                                                                   std::optional<std::string> uuid,
                                                                   std::optional<std::string> iconURL);
    // The base keeps nothing of the dictionary; families read their own keys.
    virtual void initWithProperties(const platform::ValueDictionary& properties);

    static std::string nullToString(const std::optional<std::string>& value);
    static std::optional<std::string> nilOrString(const std::optional<std::string>& value);

    // Identity unless a family defines its own equality.
    virtual bool isEqual(const OVLRendererDevice& other) const { return this == &other; }

    // OVLPlayerDevice
    std::optional<std::string> name() const override { return friendlyName(); }
    std::optional<std::string> uuid() const override;
    std::vector<const OVLCodec*> supportedCodecs() const override;
    std::vector<std::string> supportedContainers() const override;
    std::vector<std::string> supportedProtocols() const override;
    OVLPlayerDeviceType deviceType() const override { return OVLPlayerDeviceType::Renderer; }
    std::optional<std::string> protocolInfo() const override;
    std::string description() const override;

    // OVLPlayerPresentation
    std::optional<std::string> friendlyName() const override;
    void setFriendlyName(std::optional<std::string> friendlyName) override;
    std::optional<std::string> modelName() const override;
    void setModelName(std::optional<std::string> modelName) override;
    std::optional<std::string> modelDescription() const override;
    void setModelDescription(std::optional<std::string> modelDescription) override;
    void setUuid(std::optional<std::string> uuid) override;
    std::optional<std::string> manufacturer() const override;
    void setManufacturer(std::optional<std::string> manufacturer) override;
    bool canControlVolume() const override;
    void setCanControlVolume(bool canControlVolume) override;
    bool canMute() const override;
    void setCanMute(bool canMute) override;
    std::optional<std::string> alias() const override;
    void setAlias(std::optional<std::string> alias) override;
    std::optional<std::string> host() const override;
    void setHost(std::optional<std::string> host) override;
    // 0 for the local machine (uuid "iOS"), otherwise 1; families answer their own code.
    OVLRendererKind mrType() const override;
    void setMrType(OVLRendererKind mrType) override;
    bool isActive() const override { return true; }
    void setIsActive(bool isActive) override;
    std::optional<std::string> resolution() const override;
    void setResolution(std::optional<std::string> resolution) override;
    std::optional<std::string> productCap() const override;
    void setProductCap(std::optional<std::string> productCap) override;
    bool supportsNativePlayer() const override { return false; }
    void setSupportsNativePlayer(bool) override {}
    bool isCurrentDevice() const override;
    void setIsCurrentDevice(bool isCurrentDevice) override;
    bool supportsNativeHLS() const override;
    void setSupportsNativeHLS(bool supportsNativeHLS) override;
    std::optional<std::string> location() const override;
    // Also sets `host` from the URL (null when it does not parse or has no host).
    void setLocation(std::optional<std::string> location) override;
    double playbackAccelerationMarginSec() const override;
    void setPlaybackAccelerationMarginSec(double seconds) override;
    OVLConnectionPermissionState connectionPermissionState() const override;
    // Every assignment is reported to the observers, as the original's observers saw it.
    void setConnectionPermissionState(OVLConnectionPermissionState state) override;
    platform::Observable<OVLConnectionPermissionState>& connectionPermissionStateObservable() {
        return connectionPermissionState_;
    }
    bool isIOSDevice() const override;
    bool matchesUUID(const std::optional<std::string>& uuid) const override;
    std::optional<std::string> iconURL() const override;
    void setIconURL(std::optional<std::string> iconURL) override;
    std::optional<std::string> applicationURL() const override;
    void setApplicationURL(std::optional<std::string> applicationURL) override;

    // Further fields.
    std::optional<std::string> modelNumber() const;
    void setModelNumber(std::optional<std::string> modelNumber);
    std::optional<std::string> manufacturerURL() const;
    void setManufacturerURL(std::optional<std::string> manufacturerURL);
    std::optional<std::string> modelURL() const;
    void setModelURL(std::optional<std::string> modelURL);
    // Takes the other record's name, model and maker fields (what a device description says).
    void copyDescriptionOf(const OVLRendererDevice& other);
    // First white-space-separated word of the friendly name.
    std::optional<std::string> shortName() const;
    uint64_t priority() const;
    void setPriority(uint64_t priority);
    // Whether media for this receiver goes through the local media relay.
    virtual bool needsProxy() const;
    void setNeedsProxy(bool needsProxy);
    void setSupportedCodecs(std::vector<const OVLCodec*> codecs);
    void setSupportedContainers(std::vector<std::string> containers);
    void setSupportedProtocols(std::vector<std::string> protocols);
    bool useRenderingControlService() const;
    void setUseRenderingControlService(bool use);
    bool hasReceivedServicesData() const;
    void setHasReceivedServicesData(bool received);
    void setProtocolInfo(std::optional<std::string> protocolInfo);
    virtual int32_t maxDLNAURLLength() const;
    void setMaxDLNAURLLength(int32_t length);

    // 21 string entries; families start from it (nested under "super") and add their own.
    virtual platform::ValueDictionary descriptionDict() const;
    // Every uuid the UPnP kit may know this record by, each once: its own, then the renderer it
    // stands for (`getDLNAUUID`); a family whose record stands for more devices adds theirs.
    virtual std::vector<std::string> uuidsKnownToUPnP() const;

protected:
    // The values the setters stored, for families whose getters answer differently.
    OVLRendererKind storedMrType() const;
    bool storedIsActive() const;

    template <class T>
    T locked(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <class T, class V>
    void store(T& field, V&& value) {
        std::lock_guard lock(mutex_);
        field = std::forward<V>(value);
    }

    mutable std::mutex mutex_;

private:
    std::optional<std::string> iconURL_;
    std::optional<std::string> location_;
    std::optional<std::string> friendlyName_;
    std::optional<std::string> modelName_;
    std::optional<std::string> modelNumber_;
    std::optional<std::string> alias_;
    std::optional<std::string> uuid_;
    std::optional<std::string> manufacturer_;
    std::optional<std::string> manufacturerURL_;
    std::optional<std::string> modelURL_;
    std::optional<std::string> modelDescription_;
    std::optional<std::string> productCap_;
    std::optional<std::string> applicationURL_;
    std::optional<std::string> shortName_;
    std::optional<std::string> host_;
    uint64_t priority_ = 0;
    bool needsProxy_ = false;
    std::vector<const OVLCodec*> supportedCodecs_;
    std::vector<std::string> supportedContainers_;
    std::vector<std::string> supportedProtocols_;
    bool useRenderingControlService_ = false;
    bool canMute_ = false;
    bool canControlVolume_ = false;
    bool hasReceivedServicesData_ = false;
    std::optional<std::string> protocolInfo_;
    std::optional<std::string> resolution_ = std::string();
    bool supportsNativeHLS_ = false;
    bool isCurrentDevice_ = false;
    bool isActive_ = false;
    OVLRendererKind mrType_ = OVLRendererKind::LocalDevice;
    int32_t maxDLNAURLLength_ = kDefaultMaxDLNAURLLength;
    platform::Observable<OVLConnectionPermissionState> connectionPermissionState_{
        OVLConnectionPermissionState::NoAnswer};
    double playbackAccelerationMarginSec_ = 0.0;
};

}  // namespace orv
