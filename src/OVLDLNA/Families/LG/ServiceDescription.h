#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Value.h"

namespace orv {

// One LG second-screen service found by SSDP: where it answered from and what its
// description says.
class ServiceDescription {
public:
    ServiceDescription() = default;
    // lastDetection = now
    ServiceDescription(std::string address, std::string uuid);

    // "serviceId", "address", "port", "UUID", "type", "version", the five names, "commandURL".
    static ServiceDescription initWithJSONObject(const platform::ValueDictionary& json);
    platform::ValueDictionary toJSONObject() const;
    static double nowSeconds();
    // A copy detected now.
    ServiceDescription copy() const;
    bool isEqualToServiceDescription(const ServiceDescription& other) const;

    std::optional<std::string> address;
    std::optional<std::string> serviceId;
    uint64_t port = 0;
    std::optional<std::string> UUID;
    std::optional<std::string> type;
    std::optional<std::string> version;
    std::optional<std::string> friendlyName;
    std::optional<std::string> manufacturer;
    std::optional<std::string> modelName;
    std::optional<std::string> modelDescription;
    std::optional<std::string> modelNumber;
    std::optional<std::string> commandURL;
    std::optional<std::string> locationXML;
    platform::ValueArray serviceList;
    std::vector<std::pair<std::string, std::string>> locationResponseHeaders;
    double lastDetection = 0;  // seconds since 1970
};

}  // namespace orv
