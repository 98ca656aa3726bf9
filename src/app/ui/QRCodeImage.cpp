/*
 * Encodes text with libqrencode at error-correction level M in 8-bit mode, then paints each dark
 * module as a square of black pixels on a white image framed by the quiet zone.
 */
#include "app/ui/QRCodeImage.h"

#include <qrencode.h>

#include <memory>

namespace orv {

namespace {
constexpr int kQuietZone = 4;
}

QImage QRCodeImage::imageForText(const std::string& text, int pixelsPerModule) {
    if (text.empty() || pixelsPerModule < 1) return {};
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                     QRcode_free);
    if (!code) return {};
    // For a 21-module code at the default six pixels per module, modules is 21 + 8 = 29, so the
    // image is 174 pixels square.
    const int modules = code->width + 2 * kQuietZone;
    QImage image(modules * pixelsPerModule, modules * pixelsPerModule, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte is the module's colour; the other bits describe its role.
            if (!(code->data[y * code->width + x] & 1)) continue;
            for (int dy = 0; dy < pixelsPerModule; ++dy) {
                // Format_RGB32 stores one QRgb per pixel, so each scanline can be filled as an
                // array of QRgb.
                auto* row = reinterpret_cast<QRgb*>(image.scanLine((y + kQuietZone) * pixelsPerModule + dy));
                std::fill_n(row + (x + kQuietZone) * pixelsPerModule, pixelsPerModule, qRgb(0, 0, 0));
            }
        }
    }
    return image;
}

}  // namespace orv
