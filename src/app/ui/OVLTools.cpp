#include "app/ui/OVLTools.h"

#include <QPainter>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "app/engine/AppDelegate.h"

namespace orv {

void OVLTools::log(const std::string& text) { OVLLogMessage(nullptr, fmt::format("{}", text)); }

FrameRect OVLTools::fitAndCenter(const FrameRect& rect, const FrameRect& box, bool allowUpscale) {
    return fitAndCenterRect(allowUpscale, rect, box);
}

std::optional<std::string> OVLTools::macOSVersion() { return AppDelegate::macOSVersion(); }

std::string OVLTools::systemProfileInfo() { return AppDelegate::systemProfileInfo(); }

std::shared_ptr<platform::PixelBuffer> OVLTools::createPixelBufferWithImage(const QImage& image) {
    if (image.isNull()) return nullptr;
    // Sized in points, like the image itself; a fraction of a point is dropped.
    const QSizeF points = image.deviceIndependentSize();
    auto buffer = platform::PixelBuffer::create(platform::PixelFormat::kBGRA, static_cast<int>(points.width()),
                                                static_cast<int>(points.height()));
    if (!buffer) return nullptr;
    // Premultiplied ARGB32 is B G R A in memory on little-endian machines: the buffer's layout.
    QImage target(buffer->baseAddressOfPlane(0), buffer->width(), buffer->height(), buffer->bytesPerRowOfPlane(0),
                  QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);
    QPainter painter(&target);
    painter.drawImage(QRect(0, 0, buffer->width(), buffer->height()), image);
    return buffer;
}

}  // namespace orv
