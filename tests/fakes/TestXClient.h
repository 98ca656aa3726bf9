/*
 * Wraps one xcb connection and the first screen of its setup. Each drawing call ends in sync(), a
 * round trip that returns only after the server has handled every earlier request, so a test that
 * captures the screen next sees the change. The destructor disconnects, which is why copying is
 * deleted.
 */
#pragma once

// An X client of the test's own that draws known patterns: solid windows, a solid cursor,
// a window manager's client list. Header-only so that bench/ can use it.

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::fakes {

class TestXClient {
public:
    explicit TestXClient(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        // Both a null and an error connection count as failure.
        if (!connection_ || xcb_connection_has_error(connection_)) throw std::runtime_error("no X server at " + display);
        // Always the setup's first screen, whatever screen the display string names.
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~TestXClient() { xcb_disconnect(connection_); }
    TestXClient(const TestXClient&) = delete;
    TestXClient& operator=(const TestXClient&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }

    // A top-level (or child) window filled with 0xRRGGBB by the server.
    xcb_window_t createWindow(int x, int y, int width, int height, uint32_t rgb, const std::string& title = {},
                              xcb_window_t parent = 0, bool map = true) {
        const xcb_window_t w = xcb_generate_id(connection_);
        // Values follow the mask bits in order: the background pixel (the rgb word as it is, which
        // is that colour on a 24-bit TrueColor visual), then override-redirect off.
        const uint32_t values[] = {rgb, 0};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, parent ? parent : screen_->root, int16_t(x),
                          int16_t(y), uint16_t(width), uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (!title.empty()) {
            // Format 8 with a byte count, so the title is stored without a terminator.
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                uint32_t(title.size()), title.data());
        }
        if (map) xcb_map_window(connection_, w);
        sync();
        return w;
    }

    void setColor(xcb_window_t w, uint32_t rgb) {
        xcb_change_window_attributes(connection_, w, XCB_CW_BACK_PIXEL, &rgb);
        // A new background does not repaint by itself; a clear with width and height 0 repaints
        // the whole window.
        xcb_clear_area(connection_, 0, w, 0, 0, 0, 0);
        sync();
    }

    void moveWindow(xcb_window_t w, int x, int y) {
        const uint32_t values[] = {uint32_t(x), uint32_t(y)};
        xcb_configure_window(connection_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        sync();
    }

    void destroyWindow(xcb_window_t w) {
        xcb_destroy_window(connection_, w);
        sync();
    }

    // What a window manager publishes: its managed windows.
    void setClientList(const std::vector<xcb_window_t>& windows) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen_->root, atom("_NET_CLIENT_LIST"),
                            XCB_ATOM_WINDOW, 32, uint32_t(windows.size()), windows.data());
        sync();
    }

    // A 32-bit property such as _NET_WM_PID, _NET_WM_WINDOW_TYPE or _NET_WM_ICON.
    void setProperty32(xcb_window_t w, const char* name, xcb_atom_t type, const std::vector<uint32_t>& values) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, atom(name), type, 32, uint32_t(values.size()),
                            values.data());
        sync();
    }

    // A size x size cursor of one colour, hot spot at its top-left, shown over `window`.
    void useSolidCursor(xcb_window_t window, uint32_t rgb, int size) {
        const xcb_pixmap_t bits = xcb_generate_id(connection_);
        // A depth-1 bitmap used as both the cursor's source and its mask.
        xcb_create_pixmap(connection_, 1, bits, screen_->root, uint16_t(size), uint16_t(size));
        const xcb_gcontext_t gc = xcb_generate_id(connection_);
        const uint32_t one = 1;
        // Foreground 1 sets every bit, so the cursor is opaque and all foreground.
        xcb_create_gc(connection_, gc, bits, XCB_GC_FOREGROUND, &one);
        const xcb_rectangle_t all{0, 0, uint16_t(size), uint16_t(size)};
        xcb_poly_fill_rectangle(connection_, bits, gc, 1, &all);
        const xcb_cursor_t cursor = xcb_generate_id(connection_);
        // X cursor colours have 16 bits per channel; multiplying by 257 maps 0xFF to 0xFFFF and
        // 0x80 to 0x8080.
        auto c16 = [](uint32_t v) { return uint16_t(v * 257); };
        xcb_create_cursor(connection_, cursor, bits, bits, c16((rgb >> 16) & 0xFF), c16((rgb >> 8) & 0xFF),
                          c16(rgb & 0xFF), 0, 0, 0, 0, 0);
        xcb_change_window_attributes(connection_, window, XCB_CW_CURSOR, &cursor);
        xcb_free_gc(connection_, gc);
        // The server keeps the cursor's image itself, so the bitmap can go at once.
        xcb_free_pixmap(connection_, bits);
        sync();
    }

    void warpPointer(int x, int y) {
        // Moves the pointer to absolute root coordinates, whatever the pointer's current position.
        xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
        sync();
    }

    xcb_atom_t atom(const char* name) const {
        // only_if_exists is 0, so the atom is created when it is missing; a failed reply gives
        // XCB_ATOM_NONE.
        auto* r = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name),
                                        nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    void sync() {
        // GetInputFocus is a cheap request that has a reply, so waiting for it flushes and waits
        // for the server.
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace orv::fakes
