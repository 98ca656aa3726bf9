/*
 * Image, base64 and host clock helpers: bitmaps come back as Qt images over new buffers, pixel
 * copies as byte vectors, and clock ticks as nanoseconds or timevals through a fixed timebase. No
 * helper keeps state between calls.
 */
#include "app/ui/OVLToolFunctions.h"

#include <QPainter>
#include <limits>

#include "OVLCommon/OVLBase64.h"

namespace orv {

namespace {

// The timebase of the host clock: its ticks already are nanoseconds.
constexpr uint64_t kTimebaseNumerator = 1;
constexpr uint64_t kTimebaseDenominator = 1;

}  // namespace

QImage createRGBBitmapContext(uint64_t width, uint64_t height, bool hasAlpha) {
    // Capping each side at a quarter of the int range keeps width x 4 bytes within an int.
    constexpr uint64_t kMaxSide = std::numeric_limits<int>::max() / 4;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return {};
    QImage context(static_cast<int>(width), static_cast<int>(height),
                   hasAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (context.isNull()) return {};
    context.fill(Qt::transparent);
    return context;
}

std::optional<std::vector<uint8_t>> copyImageBitmapData(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    QImage context = createRGBBitmapContext(image.width(), image.height(), image.hasAlphaChannel());
    if (context.isNull()) return std::nullopt;
    {
        // The painter must end, closing this scope, before the pixels are read.
        QPainter painter(&context);
        painter.drawImage(context.rect(), image);
    }
    // Rows are copied one by one into a tightly packed buffer of width x 4 bytes.
    const size_t rowBytes = static_cast<size_t>(context.width()) * 4;
    std::vector<uint8_t> pixels(rowBytes * context.height());
    for (int y = 0; y < context.height(); ++y)
        std::copy_n(context.constScanLine(y), rowBytes, pixels.data() + rowBytes * y);
    return pixels;
}

std::optional<std::string> base64EncodeBytes(const uint8_t* bytes, uint32_t length) {
    if (!bytes) return std::nullopt;
    return OVLBase64::encode(bytes, length);
}

uint64_t machTimeToNanoseconds(uint64_t ticks) { return ticks * kTimebaseNumerator / kTimebaseDenominator; }

timeval machTimeToTimeval(uint64_t ticks) {
    const uint64_t n = machTimeToNanoseconds(ticks);
    timeval value{};
    // Example: 1,500,000,000 ns gives 1 s and 500,000 us.
    value.tv_sec = static_cast<time_t>(n / 1'000'000'000);
    value.tv_usec = static_cast<suseconds_t>((n % 1'000'000'000) / 1000);
    return value;
}

int64_t timevalAddMicroseconds(timeval* value, int64_t microseconds) {
    const int64_t sum = static_cast<int64_t>(value->tv_usec) + microseconds;
    value->tv_sec += sum / 1'000'000;
    int64_t rest = sum % 1'000'000;
    // Division truncates toward zero: 100,000 us plus -300,000 gives -200,000, so one second is
    // borrowed and 800,000 us is left.
    if (rest < 0) {
        value->tv_sec -= 1;
        rest += 1'000'000;
    }
    value->tv_usec = static_cast<suseconds_t>(rest);
    return rest;
}

int64_t timevalDiffMicroseconds(const timeval& a, const timeval& b) {
    // Example: 2 s 100,000 us minus 1 s 900,000 us is 200,000 us.
    return (static_cast<int64_t>(a.tv_sec) - b.tv_sec) * 1'000'000 + a.tv_usec - b.tv_usec;
}

}  // namespace orv
