#pragma once

#include <QImage>
#include <string>

namespace orv {

// QR codes drawn with libqrencode: black modules on white with the standard four-module
// quiet zone.
class QRCodeImage {
public:
    // Null when the text cannot be encoded (empty, or too long for a QR code).
    static QImage imageForText(const std::string& text, int pixelsPerModule = 6);
};

}  // namespace orv
