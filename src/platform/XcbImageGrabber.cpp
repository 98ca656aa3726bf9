/*
 * Copies a rectangle of a drawable into process memory as 32-bit pixels. MIT-SHM is tried first,
 * with one System V segment attached to both this process and the server, grown on demand and
 * reused between grabs. If the segment cannot be made or attached, the grabber switches
 * permanently to GetImage replies copied into a vector. Each result points into memory the next
 * grab overwrites.
 */
#include "platform/XcbImageGrabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstdlib>
#include <cstring>

#include "platform/XcbConnection.h"

namespace orv::platform {

XcbImageGrabber::XcbImageGrabber(XcbConnection& connection)
    : connection_(connection), shmUsable_(connection.hasShm()) {}

XcbImageGrabber::~XcbImageGrabber() { releaseSharedMemory(); }

bool XcbImageGrabber::ensureSharedMemory(size_t bytes) {
    // The segment only grows: a smaller request reuses the current one, and a larger one replaces
    // it.
    if (shmSegment_ && shmSize_ >= bytes) return true;
    releaseSharedMemory();
    xcb_connection_t* c = connection_.get();
    // Mode 0600 limits the segment to this process's user.
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    // Waiting on the checked attach makes a refusal show up here, so grab can fall back before any
    // image request uses the segment.
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0));
    // Marked for removal now: the segment disappears once both sides detach, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        // A server on another host cannot see our memory.
        free(error);
        shmdt(addr);
        return false;
    }
    shmSegment_ = seg;
    shmId_ = id;
    shmAddress_ = static_cast<uint8_t*>(addr);
    shmSize_ = bytes;
    return true;
}

void XcbImageGrabber::releaseSharedMemory() {
    // Nothing is attached when shmSegment_ is 0, which also makes a second call harmless.
    if (!shmSegment_) return;
    if (!connection_.hasError()) {
        xcb_shm_detach(connection_.get(), shmSegment_);
        xcb_flush(connection_.get());
    }
    // The local mapping is always dropped, even when the server could not be told to detach.
    shmdt(shmAddress_);
    shmSegment_ = 0;
    shmId_ = -1;
    shmAddress_ = nullptr;
    shmSize_ = 0;
}

std::shared_ptr<PixelBuffer> XcbImageGrabber::grab(xcb_drawable_t drawable, int x, int y, int width, int height) {
    // X requests carry width and height in 16 bits and coordinates as signed 16-bit values, so
    // sizes above 0x7FFF are refused.
    if (width <= 0 || height <= 0 || width > 0x7FFF || height > 0x7FFF) return nullptr;
    xcb_connection_t* c = connection_.get();
    // Four bytes per pixel with no row padding, e.g. 1920x1080 gives a stride of 7680 and 8294400
    // bytes.
    const int bytesPerRow = width * 4;
    const size_t bytes = size_t(bytesPerRow) * height;

    // A failed segment setup falls through to the line below, which turns MIT-SHM off for the rest
    // of this grabber's life.
    if (shmUsable_ && ensureSharedMemory(bytes)) {
        auto* reply = xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment_, 0),
            nullptr);
        // A failed SHM read answers null rather than retrying with GetImage.
        if (!reply) return nullptr;
        const uint8_t depth = reply->depth;
        const uint32_t size = reply->size;
        free(reply);
        // reply->size is the byte count the server wrote; a 24-bit-depth image still qualifies
        // when its format stores 32 bits per pixel.
        if (connection_.bitsPerPixelForDepth(depth) != 32 || size < bytes) return nullptr;
        return PixelBuffer::wrapBGRA(shmAddress_, width, height, bytesPerRow);
    }
    shmUsable_ = false;

    auto* reply = xcb_get_image_reply(c,
                                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y),
                                                    uint16_t(width), uint16_t(height), ~0u),
                                      nullptr);
    if (!reply) return nullptr;
    const bool usable = connection_.bitsPerPixelForDepth(reply->depth) == 32 &&
                        size_t(xcb_get_image_data_length(reply)) >= bytes;
    // The data lives inside the reply, which is freed next, so the pixels are copied into copy_
    // first.
    if (usable) copy_.assign(xcb_get_image_data(reply), xcb_get_image_data(reply) + bytes);
    free(reply);
    if (!usable) return nullptr;
    return PixelBuffer::wrapBGRA(copy_.data(), width, height, bytesPerRow);
}

}  // namespace orv::platform
