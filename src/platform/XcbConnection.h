#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>

namespace orv::platform {

// One connection to the X server with the extensions screen capture uses. Not thread-safe:
// each capture thread opens its own.
class XcbConnection {
public:
    // `displayName` empty means $DISPLAY. Answers null when the server cannot be reached.
    static std::unique_ptr<XcbConnection> open(const std::string& displayName = {});
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    int fileDescriptor() const;
    // The server is gone or the connection broke.
    bool hasError() const;

    bool hasShm() const { return hasShm_; }
    bool hasMonitors() const { return hasMonitors_; }  // RandR 1.5
    bool hasXfixes() const { return hasXfixes_; }      // cursor image (4.0)
    bool hasComposite() const { return hasComposite_; }  // named window pixmaps (0.2)
    bool hasDamage() const { return hasDamage_; }
    uint8_t damageEventBase() const { return damageEventBase_; }
    uint8_t xfixesEventBase() const { return xfixesEventBase_; }

    // Bits per pixel of ZPixmap images at `depth` (0 when the server has no such format).
    int bitsPerPixelForDepth(uint8_t depth) const;
    xcb_atom_t atom(const char* name) const;
    std::string atomName(xcb_atom_t atom) const;

private:
    XcbConnection() = default;
    void queryExtensions();

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    bool hasShm_ = false;
    bool hasMonitors_ = false;
    bool hasXfixes_ = false;
    bool hasComposite_ = false;
    bool hasDamage_ = false;
    uint8_t damageEventBase_ = 0;
    uint8_t xfixesEventBase_ = 0;
};

}  // namespace orv::platform
