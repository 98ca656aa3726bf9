#pragma once

#include <optional>
#include <string>

#include "platform/Value.h"

namespace orv::platform {

// Value <-> property list, in the XML and the binary form, through libplist.
class PropertyList {
public:
    enum class Format { Xml, Binary };

    // Fails on a null value anywhere in the tree: property lists have no null.
    static std::optional<Bytes> dataWithPropertyList(const Value& value, Format format,
                                                     std::string* error = nullptr);
    // Reads either form. Damaged or foreign data gives nullopt and a reason, never a crash.
    static std::optional<Value> propertyListWithData(const Bytes& data, std::string* error = nullptr);
    static std::optional<Value> propertyListWithData(std::string_view data, std::string* error = nullptr);
};

}  // namespace orv::platform
