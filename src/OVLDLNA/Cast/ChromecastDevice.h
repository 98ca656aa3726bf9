#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OVLModel/OVLRendererDevice.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

class ChromecastController;
class OCDevice;

// The renderer record of one Cast receiver: names, model and identity come from the
// receiver's device description on port 8008, and a heartbeat on the same document tells
// the controller when the receiver stops answering.
class ChromecastDevice : public OVLRendererDevice, public std::enable_shared_from_this<ChromecastDevice> {
public:
    static constexpr const char* kDescriptionPath = "/ssdp/device-desc.xml";
    static constexpr auto kHeartBeatTimeout = std::chrono::milliseconds(1500);
    static constexpr auto kHeartBeatInterval = std::chrono::seconds(1);
    static constexpr size_t kMaxDescriptionBytes = 256 * 1024;
    // A description read ends by then, so that a server that never answers holds no
    // connection past the controller's turn for it.
    static constexpr auto kDescriptionTimeout = std::chrono::seconds(15);

    // Where the record's requests go and where its steps run.
    struct Environment {
        std::shared_ptr<platform::HttpClient> http;  // required: the description fetches and probes
        uint16_t descriptionPort = 8008;
        platform::RunLoop* loop = nullptr;  // required: where the steps run
    };

    // (device, failed)
    using DetailsCompletion = std::function<void(const std::shared_ptr<ChromecastDevice>&, bool)>;

    static std::shared_ptr<ChromecastDevice> initWithDevice(std::shared_ptr<OCDevice> device,
                                                            std::weak_ptr<ChromecastController> controller,
                                                            Environment environment);

    // Fetches the description and fills the record; the completion runs on the loop. It is
    // not called when the record has no address or the description's device element holds
    // at most one entry.
    void fetchPlayerDetails(DetailsCompletion completion);
    // Starts the probe chain: one probe a second until two in a row get no answer, then the
    // controller is told the receiver went offline.
    void heartBeat();
    // Ends the probe chain (the controller no longer lists the record).
    void stopHeartBeat();

    std::optional<std::string> extractFriendlyName() const;
    std::optional<std::string> extractModelName() const;
    std::optional<std::string> extractManufacturer() const;
    std::optional<std::string> extractUUID() const;
    // JSON text without pretty-printing, or null after logging the error.
    std::optional<std::string> toJSon(const platform::ValueDictionary& dictionary) const;

    // OVLPlayerPresentation / OVLRendererDevice answers of the Cast family.
    bool sendAppInformationUpdate(const platform::ValueDictionary& information) override;
    bool doesNativePlayerSupportAds(BoolCompletion completion) override;
    std::optional<bool> doesNativePlayerHandleStreamOrientation() const override { return false; }
    bool supportsNativeHLS() const override { return true; }
    OVLRendererKind mrType() const override { return OVLRendererKind::Chromecast; }
    bool canControlVolume() const override { return true; }
    bool canMute() const override { return true; }
    std::optional<std::string> iconURL() const override { return std::nullopt; }
    std::optional<std::string> host() const override;
    std::optional<std::string> ipAddress() const { return host(); }
    bool isIOSDevice() const override { return gckDevice_ == nullptr; }
    bool isEqual(const OVLRendererDevice& other) const override;

    const std::shared_ptr<OCDevice>& gckDevice() const { return gckDevice_; }
    std::shared_ptr<ChromecastController> controller() const { return controller_.lock(); }
    platform::ValueDictionary dlnaDictionary() const;
    int64_t heartBeatFailureCount() const { return heartBeatFailureCount_; }

    // The XML reader: every element becomes an entry under its name, its text under "text".
    static std::optional<platform::ValueDictionary> dictionaryFromXML(const std::string& xml);
    // Where the description of the receiver at `address` is read.
    static std::string descriptionURL(const std::string& address, uint16_t port);
    // The uuid a description names (its UDN), or none when `xml` describes no device.
    static std::optional<std::string> describedUUID(const std::string& xml);

private:
    ChromecastDevice(std::shared_ptr<OCDevice> device, std::weak_ptr<ChromecastController> controller,
                     Environment environment);
    std::string descriptionURL() const;
    void probe();
    void probeAnswered(const platform::HttpResponse& response);

    const std::shared_ptr<OCDevice> gckDevice_;
    const std::weak_ptr<ChromecastController> controller_;
    Environment environment_;
    platform::ValueDictionary dlnaDictionary_;  // guarded by mutex_
    // Touched only by the record's probe chain, one probe at a time.
    std::atomic<int64_t> heartBeatFailureCount_{0};
    std::atomic<bool> heartBeatStopped_{false};
};

}  // namespace orv
