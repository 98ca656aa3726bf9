#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "platform/HttpClient.h"
#include "platform/LoopTarget.h"

namespace orv {

namespace platform {
class RunLoop;
}

// The description job of the control point: fetches device and service descriptions and
// reads them. XML is read without DTDs or entity expansion, and bodies are capped.
class UPnPDescriptionClient {
public:
    static constexpr size_t kMaxBodyBytes = 1u << 20;
    static constexpr size_t kMaxVendorFieldLength = 1024;
    static constexpr int kMaxDeviceDepth = 4;

    using Completion = std::function<void(platform::HttpResponse)>;

    UPnPDescriptionClient(std::shared_ptr<platform::HttpClient> http, platform::RunLoop& loop, std::string userAgent);
    virtual ~UPnPDescriptionClient() = default;

    // The completion runs on `loop`. Only a URL on an IP literal is fetched, and only from
    // that address.
    virtual void fetch(const std::string& url, Completion completion);

    // Null when the body is not a device description with a device type and a UDN, or when
    // `descriptionURL` is not on an IP literal. Every URL it gives must be on the address the
    // description came from: a URLBase elsewhere is ignored, services and icons elsewhere
    // are left out.
    static std::shared_ptr<UPnPDeviceData> parseDeviceDescription(std::string_view body,
                                                                  const std::string& descriptionURL);
    // Fills the service's state variables; false when the body is not a service description.
    static bool parseServiceDescription(std::string_view body, UPnPService& service);
    // `reference` made absolute against `base`; empty when either does not parse.
    static std::string resolveURL(const std::string& base, const std::string& reference);

    std::chrono::milliseconds timeout{10000};

private:
    std::shared_ptr<platform::HttpClient> http_;
    platform::RunLoop& loop_;
    std::string userAgent_;
    // An answer still on its way when the client (and the loop it was given) has gone is dropped.
    platform::LoopTargetOwner target_;
};

}  // namespace orv
