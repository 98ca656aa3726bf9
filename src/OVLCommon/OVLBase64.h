#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Base64 with the standard alphabet of RFC 4648 and "=" as fill.
class OVLBase64 {
public:
    static std::string encode(const std::vector<uint8_t>& data);
    static std::string encode(const uint8_t* bytes, int64_t length);
    // Empty for a length that is not a multiple of 4 and for any character outside the
    // alphabet (trailing "=" excepted).
    static std::optional<std::vector<uint8_t>> decode(std::string_view text);
    static std::optional<std::vector<uint8_t>> decode(const char* characters, int64_t length);
};

}  // namespace orv
