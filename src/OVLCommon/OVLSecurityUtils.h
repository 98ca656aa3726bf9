#pragma once

#include <string>

namespace orv {

// Digests of a string's UTF-8 bytes as lower-case hexadecimal text.
class OVLSecurityUtils {
public:
    static std::string stringToSha1(const std::string& text);  // 40 characters
    static std::string stringToMD5(const std::string& text);   // 32 characters
};

}  // namespace orv
