/*
 * Fetches UPnP device and service description documents over HTTP and parses them into device,
 * service and state-variable records. fetch pins each request to the IP address in its URL, turns
 * off redirects, caps size and time, and always finishes through a post to the loop, never inside
 * fetch itself. parseDeviceDescription checks the root element and base URL, then parseDevice
 * walks the device tree recursively down to kMaxDeviceDepth. Every URL found in the document must
 * resolve onto the host that served it. Every text field passes through text(), which makes it
 * valid UTF-8.
 */
#include "OVLDLNA/UPnP/UPnPDescriptionClient.h"

#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "OVLDLNA/UPnP/UPnPXml.h"
#include "platform/PeerInput.h"
#include "platform/RunLoop.h"
#include "platform/URLResolution.h"

namespace orv {

namespace {

using upnpxml::child;
using upnpxml::localName;

// Every field of a description is read here, and made UTF-8 before it reaches settings or logs.
std::string text(const pugi::xml_node& parent, const char* name) {
    return platform::validUTF8(child(parent, name).text().as_string());
}

// Cut at a character boundary, not inside a UTF-8 sequence.
std::string cut(std::string value, size_t limit) {
    // Example: with limit 4 and "abc" followed by a two-byte é, byte 4 is a continuation byte
    // (10xxxxxx), so end steps back to 3 and the result is "abc".
    if (value.size() <= limit) return value;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    value.resize(end);
    return value;
}

bool loadDocument(pugi::xml_document& doc, std::string_view body) {
    // Bodies over the cap are refused before pugixml sees them, adding to the cap on the response
    // size set in fetch.
    if (body.size() > UPnPDescriptionClient::kMaxBodyBytes) return false;
    // Default parsing knows only the five predefined entities and character references;
    // a DOCTYPE with its entities is skipped, never expanded.
    const auto result = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
    return static_cast<bool>(result);
}

// `reference` resolved against `base`, or empty when it lands anywhere but the address that
// served the description.
std::string resolveOnHost(const std::string& base, const std::string& reference, const std::string& host) {
    std::string url = UPnPDescriptionClient::resolveURL(base, reference);
    // An empty result means the reference was missing, did not resolve, or points at another host;
    // callers drop such entries.
    if (url.empty() || !platform::isURLOnAddress(url, host)) return {};
    return url;
}

std::shared_ptr<UPnPDeviceData> parseDevice(const pugi::xml_node& node, const std::string& base,
                                            const std::string& host, int depth) {
    auto device = std::make_shared<UPnPDeviceData>();
    device->deviceType = text(node, "deviceType");
    std::string udn = text(node, "UDN");
    // The "uuid:" prefix is stripped so uuids compare equal to those taken from SSDP USNs.
    if (udn.rfind("uuid:", 0) == 0) udn.erase(0, 5);
    device->uuid = udn;
    // A device without a type or UDN yields null; when nested, parseDevice's loop skips it without
    // failing its parent.
    if (device->deviceType.empty() || device->uuid.empty()) return nullptr;
    device->friendlyName = text(node, "friendlyName");
    device->manufacturer = text(node, "manufacturer");
    device->manufacturerURL = text(node, "manufacturerURL");
    device->modelDescription = text(node, "modelDescription");
    device->modelName = text(node, "modelName");
    device->modelURL = text(node, "modelURL");
    device->modelNumber = text(node, "modelNumber");
    device->serialNumber = text(node, "serialNumber");
    device->presentationURL = text(node, "presentationURL");
    // Vendor fields are cut to kMaxVendorFieldLength on a character boundary.
    device->screenResolution =
        cut(text(node, "X_ScreenResolution"), UPnPDescriptionClient::kMaxVendorFieldLength);
    device->productCap = cut(text(node, "ProductCap"), UPnPDescriptionClient::kMaxVendorFieldLength);
    device->urlBase = base;

    for (auto icon : child(node, "iconList").children()) {
        if (std::strcmp(localName(icon), "icon") != 0) continue;
        UPnPIcon entry;
        entry.mimeType = text(icon, "mimetype");
        entry.width = child(icon, "width").text().as_int();
        entry.height = child(icon, "height").text().as_int();
        entry.depth = child(icon, "depth").text().as_int();
        entry.url = resolveOnHost(base, text(icon, "url"), host);
        // Icons whose URL is missing or points at another host are left out.
        if (!entry.url.empty()) device->icons.push_back(std::move(entry));
    }
    for (auto serviceNode : child(node, "serviceList").children()) {
        if (std::strcmp(localName(serviceNode), "service") != 0) continue;
        auto service = std::make_shared<UPnPService>();
        service->serviceType = text(serviceNode, "serviceType");
        service->serviceId = text(serviceNode, "serviceId");
        service->scpdURL = resolveOnHost(base, text(serviceNode, "SCPDURL"), host);
        service->controlURL = resolveOnHost(base, text(serviceNode, "controlURL"), host);
        service->eventSubURL = resolveOnHost(base, text(serviceNode, "eventSubURL"), host);
        // A service we could neither describe nor control is left out, and so is one that
        // sends us to another host.
        if (service->serviceType.empty() || service->scpdURL.empty() || service->controlURL.empty()) continue;
        device->services.push_back(std::move(service));
    }
    // The root has depth 0, so devices are read only down to depth kMaxDeviceDepth and deeper
    // device lists are ignored.
    if (depth < UPnPDescriptionClient::kMaxDeviceDepth) {
        for (auto embedded : child(node, "deviceList").children()) {
            if (std::strcmp(localName(embedded), "device") != 0) continue;
            if (auto nested = parseDevice(embedded, base, host, depth + 1))
                device->embeddedDevices.push_back(std::move(nested));
        }
    }
    return device;
}

}  // namespace

UPnPDescriptionClient::UPnPDescriptionClient(std::shared_ptr<platform::HttpClient> http,
                                             platform::RunLoop& loop, std::string userAgent)
    : http_(std::move(http)),
      loop_(loop),
      userAgent_(std::move(userAgent)),
      target_(loop) {}

void UPnPDescriptionClient::fetch(const std::string& url, Completion completion) {
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", userAgent_}};
    // The connect timeout is never more than 5 seconds, and never more than the whole request
    // timeout.
    request.connectTimeout = std::min(timeout, std::chrono::milliseconds(5000));
    request.timeout = timeout;
    request.followRedirects = false;
    request.maxResponseBytes = kMaxBodyBytes;
    // Descriptions come only from the address the URL names, never from a name it holds.
    const bool pinned = platform::pinToURLAddress(request);
    if (!http_ || !pinned) {
        platform::HttpResponse failed;
        failed.error = http_ ? "Not a URL on an IP address" : "No HTTP client";
        loop_.post([completion = std::move(completion), failed]() mutable { completion(std::move(failed)); });
        return;
    }
    http_->send(std::move(request),
                [target = target_.target(), completion = std::move(completion)](platform::HttpResponse response) {
                    // The HTTP client's callback may run on another thread; the response is handed
                    // back through target_, built on the loop, so completions run there.
                    target->post([completion, response = std::move(response)]() mutable {
                        completion(std::move(response));
                    });
                });
}

std::shared_ptr<UPnPDeviceData> UPnPDescriptionClient::parseDeviceDescription(
    std::string_view body, const std::string& descriptionURL) {
    pugi::xml_document doc;
    // On an oversized or malformed document, the wrong root element, or a URL without an address,
    // the result is null and nothing is partly built.
    if (!loadDocument(doc, body)) return nullptr;
    const auto root = doc.document_element();
    if (std::strcmp(localName(root), "root") != 0) return nullptr;
    const std::string host = platform::addressOfURL(descriptionURL).value_or("");
    if (host.empty()) return nullptr;
    std::string base = descriptionURL;
    // URLBase replaces the description URL as base only when it resolves on the same host;
    // otherwise it is silently ignored.
    if (const std::string urlBase = text(root, "URLBase"); !urlBase.empty()) {
        if (std::string resolved = resolveOnHost(descriptionURL, urlBase, host); !resolved.empty())
            base = resolved;
    }
    const auto deviceNode = child(root, "device");
    if (!deviceNode) return nullptr;
    auto device = parseDevice(deviceNode, base, host, 0);
    // Only the root device gets descriptionURL; embedded devices keep it empty.
    if (device) device->descriptionURL = descriptionURL;
    return device;
}

bool UPnPDescriptionClient::parseServiceDescription(std::string_view body, UPnPService& service) {
    pugi::xml_document doc;
    if (!loadDocument(doc, body)) return false;
    const auto root = doc.document_element();
    if (std::strcmp(localName(root), "scpd") != 0) return false;
    std::vector<UPnPStateVariable> variables;
    for (auto node : child(root, "serviceStateTable").children()) {
        if (std::strcmp(localName(node), "stateVariable") != 0) continue;
        UPnPStateVariable variable;
        variable.name = text(node, "name");
        variable.dataType = text(node, "dataType");
        if (const auto range = child(node, "allowedValueRange")) {
            // The whole text must be a number: "10px" or an empty element gives no bound, while
            // "10" gives 10.0.
            const auto numberIn = [&](const char* name) -> std::optional<double> {
                const std::string value = text(range, name);
                char* end = nullptr;
                const double number = std::strtod(value.c_str(), &end);
                if (value.empty() || end == value.c_str() || *end != '\0') return std::nullopt;
                return number;
            };
            variable.minimum = numberIn("minimum");
            variable.maximum = numberIn("maximum");
        }
        // Unnamed variables are skipped, and the service's list is replaced in one step, so an
        // empty table leaves it empty but still counts as parsed.
        if (!variable.name.empty()) variables.push_back(std::move(variable));
    }
    service.stateVariables = std::move(variables);
    return true;
}

std::string UPnPDescriptionClient::resolveURL(const std::string& base, const std::string& reference) {
    // An empty reference gives an empty URL instead of resolving to the base itself.
    if (reference.empty()) return {};
    return platform::resolveWebURL(base, reference).value_or(std::string());
}

}  // namespace orv
