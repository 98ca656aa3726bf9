#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLCommon/OVLWebMethodCall.h"

namespace orv {

class OVLRendererDeviceDescription;

namespace platform {
class UserDefaults;
}

// The calls of the maker's web service. Its address comes from the settings the call is
// given (kWebServiceURLKey, HTTPS only); empty by default or without settings, which leaves
// the calls off: they end at once with status 4 and are not sent.
class OVLDLNAWebMethodCall : public OVLWebMethodCall {
public:
    static constexpr const char* kWebServiceURLKey = "OVLWebServiceURL";

    static std::shared_ptr<OVLDLNAWebMethodCall> addDeviceSDK(const OVLRendererDeviceDescription& device);
    static std::shared_ptr<OVLDLNAWebMethodCall> getRendererCapabilities();
    static std::shared_ptr<OVLDLNAWebMethodCall> getTestURL(const std::string& url);
    static std::shared_ptr<OVLDLNAWebMethodCall> sendLog(const std::string& unused);

    std::optional<std::string> webServiceURL() const override;
    // Where the address is read; they outlive the call.
    void setSettings(platform::UserDefaults* settings) { settings_ = settings; }

private:
    explicit OVLDLNAWebMethodCall(std::string methodName) : OVLWebMethodCall(std::move(methodName)) {}
    static std::shared_ptr<OVLDLNAWebMethodCall> make(const std::string& methodName,
                                                      ResponseParserClass parserClass);

    platform::UserDefaults* settings_ = nullptr;
};

}  // namespace orv
