// A Cast receiver's device description, read and logged as JSON as the record does.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "OVLDLNA/Cast/ChromecastDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = orv::ChromecastDevice::dictionaryFromXML(text))
        (void)orv::platform::Value(*parsed).toJson().dump();
    return 0;
}
