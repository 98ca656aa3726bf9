/*
 * Converts an LG service record to and from a dictionary of optional strings and a port, stamps
 * the time it was seen, and compares records field by field. initWithJSONObject and toJSONObject
 * use the same keys, so a record read back from its own dictionary keeps those fields.
 * locationXML, serviceList, the response headers and lastDetection are not carried by either.
 */
#include "OVLDLNA/Families/LG/ServiceDescription.h"

#include <chrono>

namespace orv {

double ServiceDescription::nowSeconds() {
    // Wall-clock seconds since 1970 with a fractional part, the unit lastDetection holds.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ServiceDescription::ServiceDescription(std::string address_, std::string uuid)
    : address(std::move(address_)), UUID(std::move(uuid)), lastDetection(nowSeconds()) {}

ServiceDescription ServiceDescription::initWithJSONObject(const platform::ValueDictionary& json) {
    ServiceDescription d;
    // A missing key or a value that is not a string leaves the field empty, so a number under
    // "address" is dropped.
    auto text = [&](const char* key) -> std::optional<std::string> {
        const platform::Value* v = json.find(key);
        if (!v || !v->string()) return std::nullopt;
        return *v->string();
    };
    d.serviceId = text("serviceId");
    d.address = text("address");
    if (const platform::Value* port = json.find("port")) {
        const int64_t p = port->integerValue();
        // Only 1 to 65535 are kept: 70000 or -1 becomes 0, the same as an absent port.
        d.port = p > 0 && p <= 65535 ? uint64_t(p) : 0;
    }
    d.UUID = text("UUID");
    d.type = text("type");
    d.version = text("version");
    d.friendlyName = text("friendlyName");
    d.manufacturer = text("manufacturer");
    d.modelName = text("modelName");
    d.modelDescription = text("modelDescription");
    d.modelNumber = text("modelNumber");
    d.commandURL = text("commandURL");
    return d;
}

platform::ValueDictionary ServiceDescription::toJSONObject() const {
    platform::ValueDictionary json;
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) json.set(key, *value);
    };
    put("serviceId", serviceId);
    put("address", address);
    // Port 0 is written as no key, which reading turns back into 0.
    if (port) json.set("port", port);
    put("UUID", UUID);
    put("type", type);
    put("version", version);
    put("friendlyName", friendlyName);
    put("manufacturer", manufacturer);
    put("modelName", modelName);
    put("modelDescription", modelDescription);
    put("modelNumber", modelNumber);
    put("commandURL", commandURL);
    return json;
}

ServiceDescription ServiceDescription::copy() const {
    ServiceDescription c = *this;
    c.lastDetection = nowSeconds();
    return c;
}

// Every stored field except lastDetection is compared, so a copy() equals its source even though
// its time differs.
bool ServiceDescription::isEqualToServiceDescription(const ServiceDescription& o) const {
    return address == o.address && serviceId == o.serviceId && UUID == o.UUID && type == o.type &&
           version == o.version && friendlyName == o.friendlyName && manufacturer == o.manufacturer &&
           modelName == o.modelName && modelDescription == o.modelDescription && modelNumber == o.modelNumber &&
           locationXML == o.locationXML && port == o.port && commandURL == o.commandURL &&
           serviceList == o.serviceList && locationResponseHeaders == o.locationResponseHeaders;
}

}  // namespace orv
