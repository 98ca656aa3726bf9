/*
 * Sends UPnP SOAP actions over the platform HTTP client and turns their answers into
 * UPnPActionResult. invoke builds the envelope and headers with envelope and pins the request to
 * the control URL's address. On the HTTP callback it reads the reply with readAnswer, then posts
 * the completion through target_ to the loop. A request that cannot be sent is reported on the
 * loop as well, never inline. envelope and readAnswer are static and keep no state.
 */
#include "OVLDLNA/UPnP/UPnPActionClient.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "OVLCommon/OVLStringAdditions.h"
#include "OVLDLNA/UPnP/UPnPXml.h"
#include "platform/PeerInput.h"
#include "platform/RunLoop.h"
#include "platform/URLResolution.h"

namespace orv {

namespace {

using upnpxml::child;
using upnpxml::localName;

}  // namespace

// Linear search; with duplicate names the first one is returned.
std::optional<std::string> UPnPActionResult::output(const std::string& name) const {
    for (const auto& [key, value] : outputs) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Overwrites the first output of that name, else appends, so the order of outputs is kept.
void UPnPActionResult::setOutput(const std::string& name, std::string value) {
    for (auto& [key, old] : outputs) {
        if (key == name) {
            old = std::move(value);
            return;
        }
    }
    outputs.emplace_back(name, std::move(value));
}

// Any code other than kSuccess and kTimeout, including unknown values, is named "FAILURE".
const char* UPnPActionResult::codeName(int code) {
    switch (code) {
        case kSuccess:
            return "SUCCESS";
        case kTimeout:
            return "ERROR_TIMEOUT";
        default:
            return "FAILURE";
    }
}

UPnPActionClient::UPnPActionClient(std::shared_ptr<platform::HttpClient> http, platform::RunLoop& loop,
                                   std::string userAgent)
    : http_(std::move(http)),
      loop_(loop),
      userAgent_(std::move(userAgent)),
      target_(loop) {}

std::string UPnPActionClient::envelope(const std::string& serviceType, const std::string& action,
                                       const UPnPArguments& arguments) {
    std::string args;
    // Arguments go in the order given, each value XML-escaped; ("InstanceID", "0") becomes
    // "<InstanceID>0</InstanceID>" inside "<u:Play xmlns:u=...>" for the action Play.
    for (const auto& [name, value] : arguments)
        args += fmt::format("<{0}>{1}</{0}>", name, OVLStringAdditions::stringByXMLEscaping(value));
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>\r\n",
        action, OVLStringAdditions::stringByXMLEscaping(serviceType), args);
}

UPnPActionResult UPnPActionClient::readAnswer(int httpStatus, std::string_view body,
                                              const std::string& action) {
    // The result stays kFailure on every path except a full 200 answer.
    UPnPActionResult result;
    result.code = UPnPActionResult::kFailure;
    if (body.size() > kMaxBodyBytes) return result;
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default)) return result;
    const auto envelope = doc.document_element();
    // Only the local name is compared, so any namespace prefix on Envelope is accepted.
    if (std::strcmp(localName(envelope), "Envelope") != 0) return result;
    const auto soapBody = child(envelope, "Body");
    if (httpStatus == 200) {
        // A 200 answer must hold "<action>Response" in the Body; each element child becomes an
        // output in document order, with its text as the value, and other nodes are skipped.
        const auto answer = child(soapBody, (action + "Response").c_str());
        if (!answer) return result;
        for (auto argument : answer.children()) {
            if (argument.type() != pugi::node_element) continue;
            result.outputs.emplace_back(platform::validUTF8(localName(argument)),
                                        platform::validUTF8(argument.text().as_string()));
        }
        result.code = UPnPActionResult::kSuccess;
        return result;
    }
    const auto error = child(child(child(soapBody, "Fault"), "detail"), "UPnPError");
    const std::string code = child(error, "errorCode").text().as_string();
    char* end = nullptr;
    const long long number = std::strtoll(code.c_str(), &end, 10);
    // Only a whole positive decimal counts: "401" gives errorCode 401 with its description, while
    // "", "40x", "0" or "-1" leave errorCode 0 and no description. The code is kFailure either
    // way.
    if (!code.empty() && *end == '\0' && number > 0) {
        result.errorCode = number;
        result.errorDescription = platform::validUTF8(child(error, "errorDescription").text().as_string());
    }
    return result;
}

void UPnPActionClient::invoke(const std::string& controlURL, const std::string& serviceType,
                              const std::string& action, const UPnPArguments& arguments,
                              Completion completion) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = controlURL;
    const std::string body = envelope(serviceType, action, arguments);
    request.body.assign(body.begin(), body.end());
    // SOAPACTION is the quoted "serviceType#action", e.g. "\"urn:x#Play\"".
    request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                       {"SOAPACTION", fmt::format("\"{}#{}\"", serviceType, action)},
                       {"User-Agent", userAgent_}};
    request.connectTimeout = connectTimeout;
    request.timeout = timeout;
    request.followRedirects = false;
    // The same cap as readAnswer's, so an over-long answer fails either at the client or at the
    // size check.
    request.maxResponseBytes = kMaxBodyBytes;
    // Actions go only to the address the control URL names, never to a name it holds.
    if (!http_ || !platform::pinToURLAddress(request)) {
        // Posting rather than calling keeps the completion on the loop and after invoke returns,
        // as on the sent path.
        loop_.post([completion = std::move(completion)] {
            UPnPActionResult failed;
            failed.code = UPnPActionResult::kFailure;
            completion(failed);
        });
        return;
    }
    // The callback captures the loop target, the action and the completion but not this.
    http_->send(std::move(request), [target = target_.target(), action,
                                     completion = std::move(completion)](platform::HttpResponse response) {
        UPnPActionResult result;
        if (!response.transportOk()) {
            // A transport failure with no HTTP answer is kTimeout when it timed out, else
            // kFailure; no body is read.
            result.code = response.failure == platform::HttpResponse::Failure::TimedOut
                              ? UPnPActionResult::kTimeout
                              : UPnPActionResult::kFailure;
        } else {
            // Any HTTP status other than 200 is read as a SOAP fault.
            result = readAnswer(
                response.status,
                std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()),
                action);
        }
        target->post([completion, result = std::move(result)]() mutable { completion(std::move(result)); });
    });
}

}  // namespace orv
