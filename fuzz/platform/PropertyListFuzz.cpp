// Property lists as a capability download brings them: either form, any bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto value = orv::platform::PropertyList::propertyListWithData(bytes)) {
        (void)value->toJson().dump();
        (void)orv::platform::PropertyList::dataWithPropertyList(*value,
                                                                orv::platform::PropertyList::Format::Binary);
    }
    return 0;
}
