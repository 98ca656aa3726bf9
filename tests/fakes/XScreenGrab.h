#pragma once

// What an X server shows: its root window as an image, and whether a top-level window is
// mapped, for screenshots of the application as a person would see it.

#include <xcb/xcb.h>

#include <QImage>
#include <cstdlib>
#include <string>

namespace orv::fakes {

// Null image when the server cannot be reached or answers nothing.
inline QImage grabXScreen(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return {};
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    QImage image;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, screen->width_in_pixels,
                         screen->height_in_pixels, ~0u),
        nullptr);
    if (reply && reply->depth == 24) {
        const QImage view(xcb_get_image_data(reply), screen->width_in_pixels, screen->height_in_pixels,
                          QImage::Format_RGB32);
        image = view.copy();
    }
    free(reply);
    xcb_disconnect(c);
    return image;
}

// The number of mapped children of the root window at least `minSide` pixels wide and high.
inline int mappedTopLevelWindows(const std::string& display, int minSide) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return 0;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    int count = 0;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
            if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                geometry->width >= minSide && geometry->height >= minSide)
                ++count;
            free(attributes);
            free(geometry);
        }
        free(tree);
    }
    xcb_disconnect(c);
    return count;
}

}  // namespace orv::fakes
