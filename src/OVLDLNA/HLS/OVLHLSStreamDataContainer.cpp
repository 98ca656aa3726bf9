/*
 * Builds the stored live segments. Each one is stamped at creation with the wall-clock time and a
 * fresh random key from uuidString.
 */
#include "OVLDLNA/HLS/OVLHLSStreamDataContainer.h"

#include <openssl/rand.h>

#include <array>
#include <fmt/format.h>

namespace orv {

OVLHLSStreamDataContainer::OVLHLSStreamDataContainer(platform::Bytes data, double duration, bool initial)
    : initial_(initial),
      theData_(std::move(data)),
      duration_(duration),
      key_(uuidString()),
      createDate_(std::chrono::system_clock::now()) {}

std::string OVLHLSStreamDataContainer::uuidString() {
    // Keys name segments in URLs: they must not be guessable.
    std::array<uint8_t, 16> b{};
    // If the random source fails, the process ends, so no key is ever made from unset bytes.
    if (RAND_bytes(b.data(), int(b.size())) != 1) std::abort();
    // Bytes 6 and 8 get the version-4 and RFC 4122 variant bits. Hyphens before bytes 4, 6, 8 and
    // 10 then give the 8-4-4-4-12 hex-digit form.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    std::string text;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02X}", b[i]);
    }
    return text;
}

}  // namespace orv
