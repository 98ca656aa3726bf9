/*
 * Grabs the pixels of one top-level window by number. The window's size comes from GetGeometry,
 * and the pixels are read through the shared XcbImageGrabber. Without Composite it reads the
 * window drawable directly. With Composite it redirects the window, names its off-screen pixmap
 * and reads that instead. At most one window stays redirected at a time; the destructor undoes
 * that redirection.
 */
#include "platform/WindowImage.h"

#include <xcb/composite.h>

#include <cstdlib>

#include "platform/XcbConnection.h"
#include "platform/XcbImageGrabber.h"

namespace orv::platform {

WindowImage::WindowImage(XcbConnection& connection)
    : connection_(connection), grabber_(std::make_unique<XcbImageGrabber>(connection)) {}

WindowImage::~WindowImage() {
    // A broken connection cannot carry the request, so the unredirect is skipped then; the flush
    // sends it before teardown since no later request would.
    if (redirectedWindow_ && !connection_.hasError()) {
        xcb_composite_unredirect_window(connection_.get(), redirectedWindow_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(connection_.get());
    }
}

std::shared_ptr<PixelBuffer> WindowImage::createImage(int64_t windowNumber) {
    // X window ids are 32-bit, so numbers outside 1..0xFFFFFFFF cannot name a window and answer
    // null before any request is sent.
    if (windowNumber <= 0 || windowNumber > 0xFFFFFFFFll || connection_.hasError()) return nullptr;
    xcb_connection_t* c = connection_.get();
    const auto window = xcb_window_t(windowNumber);
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry) return nullptr;
    const int width = geometry->width;
    const int height = geometry->height;
    free(geometry);

    // Reading the window itself shows whatever lies on top of it on screen.
    if (!connection_.hasComposite()) return grabber_->grab(window, 0, 0, width, height);

    // Redirection persists across calls, so it is only switched when the window number changes;
    // the previously redirected window is released first.
    if (redirectedWindow_ != window) {
        if (redirectedWindow_) xcb_composite_unredirect_window(c, redirectedWindow_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // Automatic redirection keeps the contents off-screen as well; it is compatible
        // with a compositing manager's own redirection.
        xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirectedWindow_ = window;
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    // The checked form is waited on so that a refused name surfaces here, before any read from the
    // pixmap id.
    xcb_generic_error_t* error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap));
    if (error) {
        // Unmapped windows have no pixmap.
        free(error);
        return nullptr;
    }
    auto image = grabber_->grab(pixmap, 0, 0, width, height);
    // The pixmap is freed straight after the read, so each call names a fresh one that reflects
    // current contents.
    xcb_free_pixmap(c, pixmap);
    xcb_flush(c);
    return image;
}

}  // namespace orv::platform
