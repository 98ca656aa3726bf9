#pragma once

#include <strings.h>

#include <string>
#include <string_view>

// The small text helpers every layer needs, kept in one place so they answer alike.
namespace orv::platform {

inline constexpr std::string_view kWhitespace = " \t\r\n\f\v";

// `text` without the characters of `strip` at both ends.
inline std::string_view trimmed(std::string_view text, std::string_view strip = kWhitespace) {
    const auto first = text.find_first_not_of(strip);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(strip);
    return text.substr(first, last - first + 1);
}

// ASCII case only: for protocol tokens and header names, never for user text.
inline bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one hexadecimal digit, -1 for any other character.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Path rules of the original platform: trailing slashes do not count, "/" stays "/".
inline std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "YES" or "NO", as the original's log lines print a flag.
inline const char* yesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace orv::platform
