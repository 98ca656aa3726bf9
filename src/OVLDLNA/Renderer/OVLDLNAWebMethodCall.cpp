#include "OVLDLNA/Renderer/OVLDLNAWebMethodCall.h"

#include <fmt/format.h>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLPairResponseParser.h"
#include "OVLCommon/WebMethodResponseParser.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceDescription.h"
#include "platform/UserDefaults.h"

namespace orv {

std::shared_ptr<OVLDLNAWebMethodCall> OVLDLNAWebMethodCall::make(const std::string& methodName,
                                                                 ResponseParserClass parserClass) {
    // The constructor is private, so the call is made with new and not with make_shared.
    std::shared_ptr<OVLDLNAWebMethodCall> call(new OVLDLNAWebMethodCall(methodName));
    call->setResponseParserClass(std::move(parserClass));
    return call;
}

std::shared_ptr<OVLDLNAWebMethodCall> OVLDLNAWebMethodCall::addDeviceSDK(const OVLRendererDeviceDescription& device) {
    auto call = make("DeviceDirectory/addDeviceSDK", parserClass<OVLPairResponseParser>());
    call->setHTTPMethod("POST");
    call->addParameterWithName("name", device.modelName());
    call->addParameterWithName("version", device.getModelNumber());
    call->addParameterWithName("type", device.deviceType());
    call->addParameterWithName("mfc", device.manufacturer());
    call->addParameterWithName("url", device.modelURL());
    call->addParameterWithName("desc", device.modelDescription());
    std::string caps;
    // Formats are joined with commas: {"mp4","mp3"} gives "mp4,mp3", and an empty list sends an
    // empty caps.
    for (const auto& format : device.supportedFormats()) {
        if (!caps.empty()) caps += ',';
        caps += format;
    }
    call->addParameterWithName("caps", caps);
    // "srvcs" is added once per service, so the parameter name repeats.
    for (const auto& service : device.services()) call->addParameterWithName("srvcs", service);
    call->addParameterWithName("udn", device.uuid());
    return call;
}

std::shared_ptr<OVLDLNAWebMethodCall> OVLDLNAWebMethodCall::getRendererCapabilities() {
    auto call = make("UserDirectory/getPlistByVersion", parserClass<WebMethodResponseParser>());
    call->addParameterWithName("version", "9999");
    return call;
}

std::shared_ptr<OVLDLNAWebMethodCall> OVLDLNAWebMethodCall::getTestURL(const std::string& url) {
    auto call = make("DeveloperDirectory/getTestUrl", parserClass<WebMethodResponseParser>());
    call->addParameterWithName("url", url);
    return call;
}

std::shared_ptr<OVLDLNAWebMethodCall> OVLDLNAWebMethodCall::sendLog(const std::string&) { return make("", nullptr); }

std::optional<std::string> OVLDLNAWebMethodCall::webServiceURL() const {
    // Missing settings or a missing key both give an empty string, and so no URL.
    const std::string url = settings_ ? settings_->stringForKey(kWebServiceURLKey).value_or("") : "";
    if (url.empty()) return std::nullopt;
    // The service carries device details: never over plain HTTP.
    if (url.rfind("https://", 0) != 0) {
        OVLLogMessage(this, fmt::format("WebMethodCall({}): the web service address {} is not HTTPS; the call is not sent",
                                        methodName(), OVLCommon::URLForLog(url)));
        return std::nullopt;
    }
    return url;
}

}  // namespace orv
