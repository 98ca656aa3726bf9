/*
 * Encodes bytes to Base64 text and decodes it back, using a 256-entry reverse table built at
 * compile time from the alphabet. Encoding packs three bytes into a 24-bit group and emits four
 * 6-bit characters. Decoding strips the trailing fill, maps each character back to its 6-bit value
 * and unpacks the groups, refusing any length or character the table rejects.
 */
#include "OVLCommon/OVLBase64.h"

#include <algorithm>
#include <array>

namespace orv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A full byte-indexed table: every byte outside the alphabet maps to -1 and is refused.
constexpr std::array<int8_t, 256> makeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    // The cast stops characters above 0x7f from indexing with a negative value.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kTable = makeTable();

}  // namespace

std::string OVLBase64::encode(const std::vector<uint8_t>& data) {
    return encode(data.data(), static_cast<int64_t>(data.size()));
}

std::string OVLBase64::encode(const uint8_t* bytes, int64_t length) {
    // Null or empty input encodes to an empty string.
    if (!bytes || length <= 0) return {};
    std::string out;
    // Four characters for each started group of three bytes, so 5 bytes reserve 8.
    out.reserve(static_cast<size_t>((length + 2) / 3 * 4));
    for (int64_t i = 0; i < length; i += 3) {
        const int64_t n = std::min<int64_t>(3, length - i);
        const uint32_t b0 = bytes[i], b1 = n > 1 ? bytes[i + 1] : 0, b2 = n > 2 ? bytes[i + 2] : 0;
        // Example "Ma": the group is 0x4D6100, which gives T, W, E and one "=", so "TWE=".
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        out.push_back(kAlphabet[(group >> 18) & 0x3f]);
        out.push_back(kAlphabet[(group >> 12) & 0x3f]);
        out.push_back(n > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=');
        out.push_back(n > 2 ? kAlphabet[group & 0x3f] : '=');
    }
    return out;
}

std::optional<std::vector<uint8_t>> OVLBase64::decode(std::string_view text) {
    return decode(text.data(), static_cast<int64_t>(text.size()));
}

std::optional<std::vector<uint8_t>> OVLBase64::decode(const char* characters, int64_t length) {
    // The length test counts the fill, so "TWE=" passes while "TWE" is refused; an empty text
    // decodes to an empty vector, not to nothing.
    if (!characters || length < 0 || length % 4 != 0) return std::nullopt;
    int64_t remaining = length;
    while (remaining > 0 && characters[remaining - 1] == '=') --remaining;
    // Three bytes per four significant characters, rounded down: "TWE=" keeps 3 characters and
    // yields 2 bytes.
    std::vector<uint8_t> out(static_cast<size_t>(remaining * 3 / 4));
    size_t written = 0;
    for (int64_t i = 0; i < remaining; i += 4) {
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            int8_t v = 0;  // a character missing at the end counts as "A"
            if (i + k < remaining) {
                v = kTable[static_cast<unsigned char>(characters[i + k])];
                if (v < 0) return std::nullopt;
            }
            group = (group << 6) | static_cast<uint32_t>(v);
        }
        // The size bound drops the zero bits that stand in for stripped fill, so a short last
        // group writes only 1 or 2 bytes.
        for (int k = 2; k >= 0 && written < out.size(); --k) out[written++] = static_cast<uint8_t>(group >> (8 * k));
    }
    return out;
}

}  // namespace orv
