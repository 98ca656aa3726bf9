#pragma once

#include <sys/time.h>

#include <QImage>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// A bitmap over a new buffer, cleared to transparent: premultiplied ARGB with alpha, else
// 32-bit RGB with the first byte unused. Null when it cannot be made.
QImage createRGBBitmapContext(uint64_t width, uint64_t height, bool hasAlpha);
// The image's pixels as 32-bit RGB, width x 4 bytes per row; none for a null image.
std::optional<std::vector<uint8_t>> copyImageBitmapData(const QImage& image);
// Base64 text of the bytes; none for null bytes.
std::optional<std::string> base64EncodeBytes(const uint8_t* bytes, uint32_t length);

// Host clock ticks are CLOCK_MONOTONIC nanoseconds (platform::Clock::nowNanos).
uint64_t machTimeToNanoseconds(uint64_t ticks);
timeval machTimeToTimeval(uint64_t ticks);
// Adds and normalises in place (microseconds 0 to 999,999); answers the new microseconds.
int64_t timevalAddMicroseconds(timeval* value, int64_t microseconds);
int64_t timevalDiffMicroseconds(const timeval& a, const timeval& b);

}  // namespace orv
