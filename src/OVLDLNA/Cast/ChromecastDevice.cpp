/*
 * Wraps one discovered Cast device as a renderer record: it reads the receiver's UPnP description
 * over HTTP and turns the XML into a ValueDictionary, from which the friendly name, model,
 * manufacturer and uuid are taken. Every HTTP answer is posted back to the environment's loop, so
 * record state changes there. A successful read starts a heartbeat that re-reads the description
 * every kHeartBeatInterval and, after two missed answers in a row, reports the device offline to
 * the controller. The controller is held weakly, so its loss only silences those reports and app
 * updates.
 */
#include "OVLDLNA/Cast/ChromecastDevice.h"

#include <fmt/format.h>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "platform/PeerInput.h"

namespace orv {

using platform::Value;
using platform::ValueDictionary;

namespace {

// Returns empty when the string is all blanks; "  TV \n" becomes "TV".
std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Both arguments are copies, lowered byte by byte before a plain substring search.
bool containsNoCase(std::string haystack, std::string needle) {
    auto lower = [](std::string& s) {
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    };
    lower(haystack);
    lower(needle);
    return haystack.find(needle) != std::string::npos;
}

// None when the elements nest deeper than platform::kMaxNestingDepth.
std::optional<Value> elementValue(const pugi::xml_node& node, int depth) {
    // A single subtree that is too deep fails the whole parse, not just that branch.
    if (depth >= platform::kMaxNestingDepth) return std::nullopt;
    ValueDictionary dict;
    std::string text;
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_element) {
            auto value = elementValue(child, depth + 1);
            if (!value) return std::nullopt;
            dict.set(platform::validUTF8(child.name()), std::move(*value));
        } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            // Text pieces are joined even when child elements split them.
            text += child.value();
        }
    }
    // A TV's name may come in Latin-1: made UTF-8 here, before it reaches JSON or the logs.
    if (!trim(text).empty()) dict.set("text", Value(platform::validUTF8(text)));
    return Value(std::move(dict));
}

// Only an element with non-blank text of its own has a "text" entry, so an element holding only
// children gives none here.
std::optional<std::string> textOf(const ValueDictionary& dict, const char* key) {
    const Value* element = dict.find(key);
    if (!element) return std::nullopt;
    const std::string* text = (*element)["text"].string();
    if (!text) return std::nullopt;
    return *text;
}

std::string uuidOfUDN(std::string text) {
    // Every "uuid:" is cut, wherever it stands, searching from the start each time: " uuid:abc-1 "
    // gives "abc-1".
    for (auto pos = text.find("uuid:"); pos != std::string::npos; pos = text.find("uuid:")) text.erase(pos, 5);
    return trim(text);
}

}  // namespace

// Built only through a shared_ptr, because the HTTP callbacks rely on weak_from_this.
std::shared_ptr<ChromecastDevice> ChromecastDevice::initWithDevice(std::shared_ptr<OCDevice> device,
                                                                   std::weak_ptr<ChromecastController> controller,
                                                                   Environment environment) {
    return std::shared_ptr<ChromecastDevice>(
        new ChromecastDevice(std::move(device), std::move(controller), std::move(environment)));
}

ChromecastDevice::ChromecastDevice(std::shared_ptr<OCDevice> device, std::weak_ptr<ChromecastController> controller,
                                   Environment environment)
    : gckDevice_(std::move(device)), controller_(std::move(controller)), environment_(std::move(environment)) {
    // A missing HTTP client is only logged; fetches and probes then give up later, but a missing
    // loop throws, since every answer is posted to it.
    if (!environment_.http) OVLLogMessage(this, "ERROR: made without an HTTP client; its description cannot be fetched");
    if (!environment_.loop) throw std::invalid_argument("ChromecastDevice needs Environment::loop");
    setAlias("CAST");
}

std::optional<std::string> ChromecastDevice::host() const {
    if (!gckDevice_) return std::nullopt;
    return gckDevice_->ipAddress();
}

bool ChromecastDevice::isEqual(const OVLRendererDevice& other) const {
    if (this == &other) return true;
    const auto* cast = dynamic_cast<const ChromecastDevice*>(&other);
    return cast && gckDevice_ && gckDevice_ == cast->gckDevice_;
}

ValueDictionary ChromecastDevice::dlnaDictionary() const {
    std::lock_guard lock(mutex_);
    return dlnaDictionary_;
}

std::string ChromecastDevice::descriptionURL() const {
    return descriptionURL(gckDevice_->ipAddress(), environment_.descriptionPort);
}

std::string ChromecastDevice::descriptionURL(const std::string& address, uint16_t port) {
    // An IPv6 receiver is addressed in brackets, as URLs need.
    const std::string hostPart = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return fmt::format("http://{}:{}{}", hostPart, port, kDescriptionPath);
}

std::optional<ValueDictionary> ChromecastDevice::dictionaryFromXML(const std::string& xml) {
    pugi::xml_document doc;
    // No DTD, no entity expansion beyond XML's own five.
    const auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype);
    // Malformed XML or a document without a root element gives none.
    if (!result || !doc.document_element()) return std::nullopt;
    auto root = elementValue(doc.document_element(), 0);
    if (!root) return std::nullopt;
    ValueDictionary top;
    // The result is keyed by the root element's name, which is why readers index
    // ["root"]["device"].
    top.set(platform::validUTF8(doc.document_element().name()), std::move(*root));
    return top;
}

void ChromecastDevice::fetchPlayerDetails(DetailsCompletion completion) {
    // Without an address or HTTP client this returns without calling the completion.
    if (!gckDevice_ || gckDevice_->ipAddress().empty() || !environment_.http) return;
    platform::HttpRequest request;
    request.url = descriptionURL();
    request.maxResponseBytes = kMaxDescriptionBytes;
    request.timeout = kDescriptionTimeout;
    // Holding only a weak reference, an answer arriving after the record is gone is dropped and
    // the completion never runs.
    environment_.http->send(request, [weak = weak_from_this(), completion](platform::HttpResponse response) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<ValueDictionary> parsed;
        // Parsing happens on the HTTP callback's thread; only the results are applied on the loop.
        if (response.transportOk()) parsed = dictionaryFromXML(response.bodyText());
        self->environment_.loop->post([self, parsed, completion] {
            // A transport failure, bad XML or an empty parse reports failure with true.
            if (!parsed || parsed->empty()) {
                if (completion) completion(self, true);
                return;
            }
            const ValueDictionary* device = (*parsed)["root"]["device"].dictionary();
            // A device element with one entry or fewer neither updates the record nor calls the
            // completion; it is only logged.
            if (device && device->size() > 1) {
                {
                    std::lock_guard lock(self->mutex_);
                    // Stored before the extract calls, which read it back through dlnaDictionary
                    // under the same mutex.
                    self->dlnaDictionary_ = *device;
                }
                self->setFriendlyName(self->extractFriendlyName());
                self->setModelName(self->extractModelName());
                self->setManufacturer(self->extractManufacturer());
                self->setUuid(self->extractUUID());
                self->setHost(self->gckDevice_->ipAddress());
                // Each successful read restarts the heartbeat.
                self->heartBeat();
                if (completion) completion(self, false);
            }
            OVLLogMessage(self.get(), fmt::format("Dictionary : {}", Value(*parsed).toJson().dump()));
        });
    });
}

std::optional<std::string> ChromecastDevice::extractFriendlyName() const {
    auto name = textOf(dlnaDictionary(), "friendlyName");
    // A missing friendlyName falls back to "ChromeCast"; a present one is only trimmed.
    return name ? trim(*name) : std::string("ChromeCast");
}

std::optional<std::string> ChromecastDevice::extractModelName() const {
    auto name = textOf(dlnaDictionary(), "modelName");
    return name ? trim(*name) : std::string("ChromeCast");
}

std::optional<std::string> ChromecastDevice::extractManufacturer() const {
    auto name = textOf(dlnaDictionary(), "manufacturer");
    if (!name) return std::string("AndroidTV");
    const std::string trimmed = trim(*name);
    // A manufacturer naming neither Google nor ChromeCast, in any case, becomes "AndroidTV":
    // "Sony" gives "AndroidTV", " Google Inc. " gives "Google Inc.".
    if (!containsNoCase(trimmed, "Google") && !containsNoCase(trimmed, "ChromeCast")) return std::string("AndroidTV");
    return trimmed;
}

std::optional<std::string> ChromecastDevice::extractUUID() const {
    auto udn = textOf(dlnaDictionary(), "UDN");
    if (!udn) return std::nullopt;
    return uuidOfUDN(*udn);
}

// Static, so the uuid of whatever answers at an address can be checked without a record.
std::optional<std::string> ChromecastDevice::describedUUID(const std::string& xml) {
    const auto parsed = dictionaryFromXML(xml);
    if (!parsed) return std::nullopt;
    const ValueDictionary* device = (*parsed)["root"]["device"].dictionary();
    if (!device) return std::nullopt;
    auto udn = textOf(*device, "UDN");
    if (!udn) return std::nullopt;
    return uuidOfUDN(*udn);
}

// Clears the stop flag and probes at once rather than after an interval.
void ChromecastDevice::heartBeat() {
    heartBeatStopped_ = false;
    probe();
}

void ChromecastDevice::stopHeartBeat() { heartBeatStopped_ = true; }

void ChromecastDevice::probe() {
    if (heartBeatStopped_) return;
    // No address or client counts as a missed answer through an empty response.
    if (!gckDevice_ || gckDevice_->ipAddress().empty() || !environment_.http) {
        probeAnswered(platform::HttpResponse{});
        return;
    }
    platform::HttpRequest request;
    request.url = descriptionURL();
    request.headers = {{"Cache-Control", "no-cache"}};
    request.connectTimeout = kHeartBeatTimeout;
    request.timeout = kHeartBeatTimeout;
    request.maxResponseBytes = kMaxDescriptionBytes;
    environment_.http->send(request, [weak = weak_from_this()](platform::HttpResponse response) {
        auto self = weak.lock();
        if (!self) return;
        self->environment_.loop->post([self, response = std::move(response)] { self->probeAnswered(response); });
    });
}

void ChromecastDevice::probeAnswered(const platform::HttpResponse& response) {
    if (heartBeatStopped_) return;
    // The miss count resets on any non-empty answer, even one that does not parse, so only two
    // probes in a row without a body take the device offline: miss one sets 1 and reschedules,
    // miss two sets 2 and stops.
    const bool answered = response.transportOk() && !response.body.empty();
    if (answered) heartBeatFailureCount_ = 0;
    else ++heartBeatFailureCount_;
    const bool parsed = answered && dictionaryFromXML(response.bodyText());
    if (!parsed && heartBeatFailureCount_ > 1) {
        heartBeatStopped_ = true;
        // The flag is set before notifying, so no later probe or answer runs for this record.
        if (auto controller = controller_.lock()) controller->deviceDidGoOffline(gckDevice_);
        return;
    }
    // A weak capture lets a destroyed record end the probe chain.
    environment_.loop->scheduleAfter(kHeartBeatInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->probe();
    });
}

std::optional<std::string> ChromecastDevice::toJSon(const ValueDictionary& dictionary) const {
    try {
        return Value(dictionary).toJson().dump();
    } catch (const std::exception& e) {
        OVLLogMessage(this, fmt::format("Got an error: {}", e.what()));
        return std::nullopt;
    }
}

bool ChromecastDevice::sendAppInformationUpdate(const ValueDictionary& information) {
    ValueDictionary update = information;
    update.set("action", Value("appupdate"));
    auto json = toJSon(update);
    // Reports true even when the update could not be serialized and nothing was sent.
    if (!json) return true;
    OVLLogMessage(this, fmt::format("Chromecast :: sendAppInformationUpdate : {}", *json));
    if (auto controller = controller_.lock()) controller->sendAppDetails(*json);
    return true;
}

// Always answers yes, calling the completion synchronously before returning.
bool ChromecastDevice::doesNativePlayerSupportAds(BoolCompletion completion) {
    if (completion) completion(true);
    return true;
}

}  // namespace orv
