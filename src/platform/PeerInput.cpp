/*
 * Checks and repairs data from peers: UTF-8 checking with Latin-1 repair, a bracket count over raw
 * JSON, a depth check over parsed Values, and a range check for epoch seconds. Each function
 * stands alone and shares no state.
 */
#include "platform/PeerInput.h"

#include <chrono>

namespace orv::platform {

bool isValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p++;
        if (c < 0x80) continue;
        int more = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                low = 0xA0;  // overlong
            else if (c == 0xED)
                high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                low = 0x90;  // overlong
            else if (c == 0xF4)
                high = 0x8F;  // past U+10FFFF
        } else {
            // Rejects stray continuation bytes 0x80 to 0xBF, C0 and C1 (overlong two-byte forms)
            // and F5 upward.
            return false;
        }
        // The length test comes first, so no byte past the end is read; only the second byte has a
        // lead-dependent range, e.g. E0 80 80 fails because 0x80 is below 0xA0.
        if (end - p < more || *p < low || *p > high) return false;
        for (int i = 1; i < more; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += more;
    }
    return true;
}

std::string validUTF8(std::string_view text) {
    // One invalid sequence makes the whole text read as Latin-1, valid multibyte parts included.
    if (isValidUTF8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // Latin-1 byte c is code point c: 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool jsonNestingWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skipping the escaped character keeps \" from ending the string; brackets inside
            // strings are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool nestsDeeperThan(const Value& value, int levels) {
    const ValueArray* items = value.array();
    const ValueDictionary* entries = value.dictionary();
    if (!items && !entries) return false;
    // The value is a container here; with no levels left it is too deep. [[1]] with 1: the inner
    // [1] is reached with 0 and answers true.
    if (levels <= 0) return true;
    if (items) {
        for (const auto& v : *items)
            if (nestsDeeperThan(v, levels - 1)) return true;
    } else {
        for (const auto& [key, v] : *entries)
            if (nestsDeeperThan(v, levels - 1)) return true;
    }
    return false;
}

std::optional<Date> dateFromSeconds(int64_t seconds) {
    constexpr int64_t kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count() - 1;
    // kLimit is the largest whole second count the duration holds, less one, so the cast below
    // cannot overflow; the range is symmetric.
    if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(seconds)));
}

}  // namespace orv::platform
