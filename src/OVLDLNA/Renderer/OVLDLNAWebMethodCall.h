#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLCommon/OVLWebMethodCall.h"

namespace orv {

class OVLRendererDeviceDescription;

// The calls of the maker's web service. Its address comes from the settings
// (kWebServiceURLKey, HTTPS only); empty by default, which leaves the calls off: they end
// at once with status 4 and are not sent.
class OVLDLNAWebMethodCall : public OVLWebMethodCall {
public:
    static constexpr const char* kWebServiceURLKey = "OVLWebServiceURL";

    static std::shared_ptr<OVLDLNAWebMethodCall> addDeviceSDK(const OVLRendererDeviceDescription& device);
    static std::shared_ptr<OVLDLNAWebMethodCall> getRendererCapabilities();
    static std::shared_ptr<OVLDLNAWebMethodCall> getTestURL(const std::string& url);
    static std::shared_ptr<OVLDLNAWebMethodCall> sendLog(const std::string& unused);

    std::optional<std::string> webServiceURL() const override;

private:
    explicit OVLDLNAWebMethodCall(std::string methodName) : OVLWebMethodCall(std::move(methodName)) {}
    static std::shared_ptr<OVLDLNAWebMethodCall> make(const std::string& methodName,
                                                      ResponseParserClass parserClass);
};

}  // namespace orv
