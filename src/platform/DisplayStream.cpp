/*
 * Captures one display on a thread of its own and hands the frames to a handler on a RunLoop.
 * create opens a private XCB connection, resolves the display, and builds two objects: a Worker
 * (connection, grabber and scaling target) used by that thread, and a Shared block (handler,
 * queue, flags and an eventfd) used across threads. start sets up XDamage and XFixes, then runs a
 * loop that polls the X socket and the eventfd and marks the picture dirty on damage, other events
 * or cursor changes. The loop grabs, draws the cursor and scales when the picture is dirty, no
 * frame is in flight and the minimum frame time has passed. Each frame is posted with both objects
 * kept alive; afterwards the posted task clears frameInFlight and wakes the thread. stop sets a
 * flag and wakes the thread, which posts kStopped once and exits; the destructor joins it.
 */
#include "platform/DisplayStream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/AlternateSignalStack.h"
#include "platform/DisplayList.h"
#include "platform/PixelTransfer.h"
#include "platform/RunLoop.h"
#include "platform/XcbConnection.h"
#include "platform/XcbImageGrabber.h"

namespace orv::platform {

namespace {

// How often the pointer position is looked at while nothing else happens; pointer moves do
// not damage the screen.
constexpr std::chrono::milliseconds kIdlePollInterval(16);

// The cursor with its top-left already placed, the hot spot offsets, the shape serial XFixes
// reports, and width*height pixels.
struct CursorImage {
    int x = 0;  // top-left corner in root coordinates
    int y = 0;
    int width = 0;
    int height = 0;
    int xhot = 0;
    int yhot = 0;
    uint32_t serial = 0;
    std::vector<uint32_t> pixels;  // premultiplied ARGB
};

// Premultiplied "over" of the cursor onto a BGRA image whose top-left is (originX, originY).
void drawCursor(const CursorImage& cursor, PixelBuffer& image, int originX, int originY) {
    const int left = cursor.x - originX;
    const int top = cursor.y - originY;
    // Rows and columns outside the image are clipped on both sides. The alpha byte d[3] is left as
    // it was.
    for (int row = std::max(0, -top); row < cursor.height && top + row < image.height(); ++row) {
        uint8_t* line = image.baseAddressOfPlane(0) + size_t(top + row) * image.bytesPerRowOfPlane(0);
        for (int col = std::max(0, -left); col < cursor.width && left + col < image.width(); ++col) {
            const uint32_t p = cursor.pixels[size_t(row) * cursor.width + col];
            const uint32_t alpha = p >> 24;
            // Example for one channel: destination 200, cursor 100, alpha 128. keep is 127,
            // (200*127+127)/255 is 100, and the result is 200. The min clamps sums above 255.
            if (alpha == 0) continue;
            uint8_t* d = line + size_t(left + col) * 4;
            const uint32_t keep = 255 - alpha;
            d[0] = uint8_t(std::min<uint32_t>(255, (p & 0xFF) + (d[0] * keep + 127) / 255));
            d[1] = uint8_t(std::min<uint32_t>(255, ((p >> 8) & 0xFF) + (d[1] * keep + 127) / 255));
            d[2] = uint8_t(std::min<uint32_t>(255, ((p >> 16) & 0xFF) + (d[2] * keep + 127) / 255));
        }
    }
}
}  // namespace

// State used by the capture thread, the owning stream and posted frame tasks. The last owner
// closes the eventfd.
struct DisplayStream::Shared {
    Handler handler;
    RunLoop* queue = nullptr;
    std::atomic<bool> frameInFlight{false};
    std::atomic<bool> stopRequested{false};
    int wakeFd = -1;

    ~Shared() {
        if (wakeFd >= 0) close(wakeFd);
    }
    // Adds 1 to the eventfd counter so a blocked poll returns. The fd is non-blocking, so a failed
    // write is ignored rather than waited on.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    }
};

// Used only by the capture thread, apart from the buffers that posted frames point into.
class DisplayStream::Worker {
public:
    std::unique_ptr<XcbConnection> connection;
    std::unique_ptr<XcbImageGrabber> grabber;
    DisplayList::Display display;
    int outputWidth = 0;
    int outputHeight = 0;
    Properties properties;
    std::shared_ptr<PixelBuffer> output;  // scaled frames, reused: one frame is in flight at most
    PixelTransfer::Rect outputRect;
    // 0 when the server has no DAMAGE extension; the loop then treats each pass as a change.
    xcb_damage_damage_t damage = 0;

    // NON_EMPTY reporting sends one notify until the damage is subtracted. A scaling buffer exists
    // only when the output size differs from the display; otherwise output stays null and grab
    // hands out the captured frame. The buffer is blackened here once, not per frame.
    bool prepare() {
        xcb_connection_t* c = connection->get();
        if (connection->hasDamage()) {
            damage = xcb_generate_id(c);
            xcb_damage_create(c, damage, connection->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
        if (properties.showCursor && connection->hasXfixes()) {
            xcb_xfixes_select_cursor_input(c, connection->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        }
        xcb_flush(c);
        if (outputWidth != display.width || outputHeight != display.height) {
            output = PixelBuffer::create(PixelFormat::kBGRA, outputWidth, outputHeight);
            if (!output) return false;
            output->fillBlack();
            outputRect = properties.preserveAspectRatio
                             ? PixelTransfer::aspectFitRect(display.width, display.height, outputWidth, outputHeight)
                             : PixelTransfer::Rect{0, 0, outputWidth, outputHeight};
        }
        return !connection->hasError();
    }

    // The cursor as it is now. Its image is read (pixels and all) only when XFixes reported a
    // new shape; in between a pointer query, which carries no pixels, moves it.
    const CursorImage* cursor() {
        if (!properties.showCursor || !connection->hasXfixes()) return nullptr;
        xcb_connection_t* c = connection->get();
        // cursorShapeChanged starts true, so the first call fetches the image. If that fetch
        // fails, no cursor is drawn this time and the fetch is tried again.
        if (cursorShapeChanged || !cursorImage) {
            auto* r = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
            if (!r) return nullptr;
            CursorImage image;
            image.x = r->x - r->xhot;
            image.y = r->y - r->yhot;
            image.width = r->width;
            image.height = r->height;
            image.xhot = r->xhot;
            image.yhot = r->yhot;
            image.serial = r->cursor_serial;
            const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(r);
            image.pixels.assign(pixels, pixels + size_t(image.width) * image.height);
            free(r);
            cursorImage = std::move(image);
            cursorShapeChanged = false;
            return &*cursorImage;
        }
        auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, connection->root()), nullptr);
        // A failed pointer query keeps the last known position.
        if (!r) return &*cursorImage;
        cursorImage->x = r->root_x - cursorImage->xhot;
        cursorImage->y = r->root_y - cursorImage->yhot;
        free(r);
        return &*cursorImage;
    }

    // Reads the display and answers the frame to hand out, or null.
    const PixelBuffer* grab(const CursorImage* cursor) {
        // The cursor is drawn into the captured frame in display-relative terms before scaling, so
        // it scales with the picture. A failed scale returns null, and the loop retries at the
        // idle pace.
        auto frame = grabber->grab(connection->root(), display.x, display.y, display.width, display.height);
        if (!frame) return nullptr;
        current = frame;
        if (cursor) drawCursor(*cursor, *frame, display.x, display.y);
        if (!output) return frame.get();
        if (!PixelTransfer::scaleBGRA(*frame, *output, outputRect)) return nullptr;
        return output.get();
    }

    // Keeps the last grabbed frame alive, since without scaling the surface handed to the handler
    // is this buffer. No new grab starts while a frame is in flight, so the handler never sees it
    // change.
    std::shared_ptr<PixelBuffer> current;
    std::optional<CursorImage> cursorImage;
    bool cursorShapeChanged = true;
};

std::unique_ptr<DisplayStream> DisplayStream::create(uint32_t displayID, int outputWidth, int outputHeight,
                                                     const Properties& properties, RunLoop& queue, Handler handler,
                                                     const std::string& xDisplayName) {
    // Rejects empty output sizes and a missing handler before touching the server.
    if (outputWidth <= 0 || outputHeight <= 0 || !handler) return nullptr;
    auto connection = XcbConnection::open(xDisplayName);
    if (!connection) return nullptr;
    auto display = DisplayList::display(*connection, displayID);
    if (!display) return nullptr;

    std::unique_ptr<DisplayStream> stream(new DisplayStream());
    // Stores the resolved id, so a request for 0 reports the main display's real id.
    stream->displayID_ = display->displayID;
    stream->sourceWidth_ = display->width;
    stream->sourceHeight_ = display->height;
    stream->shared_ = std::make_shared<Shared>();
    stream->shared_->handler = std::move(handler);
    stream->shared_->queue = &queue;
    // A non-blocking eventfd keeps both wake() and the drain read in the loop from ever blocking.
    // On failure the stream is dropped, and Shared's destructor skips closing -1.
    stream->shared_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stream->shared_->wakeFd < 0) return nullptr;
    stream->worker_ = std::make_shared<Worker>();
    Worker& w = *stream->worker_;
    w.grabber = std::make_unique<XcbImageGrabber>(*connection);
    // Moving the unique_ptr leaves the connection object at the address the grabber was built
    // from.
    w.connection = std::move(connection);
    w.display = *display;
    w.outputWidth = outputWidth;
    w.outputHeight = outputHeight;
    w.properties = properties;
    return stream;
}

// The kStopped task may run on the queue after this returns; it holds its own reference to Shared.
DisplayStream::~DisplayStream() {
    stop();
    if (thread_.joinable()) thread_.join();
}

bool DisplayStream::start() {
    // Runs once. If prepare fails, started_ stays false, so a later call runs prepare again.
    if (started_ || !worker_->prepare()) return false;
    started_ = true;
    auto shared = shared_;
    std::shared_ptr<Worker> w = worker_;
    thread_ = std::thread([shared, w] {
        AlternateSignalStack signalStack;
        // Paced on the queue's clock, so that tests can move time instead of waiting for it.
        Clock& clock = shared->queue->clock();
        // Negative values clamp to 0. For example, 1/30 gives about 33.3 ms.
        const auto minFrameTime = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::max(0.0, w->properties.minimumFrameTime)));
        xcb_connection_t* c = w->connection->get();
        const uint8_t damageNotify = w->connection->damageEventBase() + XCB_DAMAGE_NOTIFY;
        const uint8_t cursorNotify = w->connection->xfixesEventBase() + XCB_XFIXES_CURSOR_NOTIFY;
        bool dirty = true;  // the first frame goes out at once
        std::optional<CursorImage> shownCursor;  // position and serial only: no pixels
        // The minimum value means nothing has been delivered yet, so no pacing applies.
        Clock::time_point lastDelivery = Clock::time_point::min();
        bool lastGrabFailed = false;

        while (!shared->stopRequested.load()) {
            const auto now = clock.now();
            // By default the loop idles 16 ms, which also paces a retry after a failed grab. When
            // dirty and free, it waits until the next frame is due, rounded up so it never wakes
            // early: with 33.3 ms and a delivery 10 ms ago, it waits 24 ms. A first frame goes at
            // once.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kIdlePollInterval);
            if (lastGrabFailed) {
                // Retry at the idle pace instead of spinning.
            } else if (dirty && !shared->frameInFlight.load() && lastDelivery != Clock::time_point::min()) {
                const auto due = lastDelivery + minFrameTime;
                if (due > now) {
                    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
                } else {
                    wait = std::chrono::milliseconds(0);
                }
            } else if (dirty && !shared->frameInFlight.load()) {
                wait = std::chrono::milliseconds(0);
            }
            pollfd fds[2] = {{w->connection->fileDescriptor(), POLLIN, 0}, {shared->wakeFd, POLLIN, 0}};
            poll(fds, 2, int(wait.count()));
            // Drains the counter so the next poll does not return straight away.
            if (fds[1].revents & POLLIN) {
                uint64_t drained;
                [[maybe_unused]] ssize_t n = read(shared->wakeFd, &drained, sizeof drained);
            }
            if (shared->stopRequested.load()) break;

            bool damaged = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                // The high bit of response_type only marks SendEvent events, so it is masked off.
                // Type 0 is an error reply and is ignored.
                const uint8_t type = event->response_type & 0x7F;
                if (w->damage && type == damageNotify) {
                    damaged = true;
                } else if (type != 0) {
                    dirty = true;  // cursor shape changes and the like
                    if (w->connection->hasXfixes() && type == cursorNotify) w->cursorShapeChanged = true;
                }
                free(event);
            }
            // A broken connection ends the loop, and the handler gets kStopped.
            if (w->connection->hasError()) break;
            if (damaged) {
                dirty = true;
                // Subtracting the whole damage lets the server send the next notify; without this,
                // NON_EMPTY reporting stays silent.
                xcb_damage_subtract(c, w->damage, XCB_NONE, XCB_NONE);
                xcb_flush(c);
            }
            if (!w->damage) dirty = true;  // no change reports: every frame time counts as a change

            // A frame is still in flight; the posted task's wake restarts the loop once it is
            // done.
            if (shared->frameInFlight.load()) continue;
            const CursorImage* cursor = w->cursor();
            // A moved pointer or a new shape serial counts as a change, even with no screen
            // damage.
            if (cursor && (!shownCursor || cursor->x != shownCursor->x || cursor->y != shownCursor->y ||
                           cursor->serial != shownCursor->serial)) {
                dirty = true;
            }
            if (!dirty) continue;
            const auto grabTime = clock.now();
            // Too early: the next pass works out the remaining wait from lastDelivery.
            if (lastDelivery != Clock::time_point::min() && grabTime < lastDelivery + minFrameTime) continue;

            const PixelBuffer* surface = w->grab(cursor);
            // dirty stays true after a failure, so the grab is tried again.
            lastGrabFailed = surface == nullptr;
            if (!surface) {
                if (w->connection->hasError()) break;
                continue;
            }
            dirty = false;
            // Keeps only the position and serial, for comparison on the next pass.
            if (cursor) shownCursor = CursorImage{cursor->x, cursor->y, 0, 0, 0, 0, cursor->serial, {}};
            else shownCursor.reset();
            lastDelivery = grabTime;
            shared->frameInFlight.store(true);
            // The frame keeps the worker, and with it the surface's memory, alive.
            const auto displayTime = uint64_t(
                std::chrono::duration_cast<std::chrono::nanoseconds>(grabTime.time_since_epoch()).count());
            // The handler is skipped once stop was requested, but the flag is still cleared and
            // the thread woken, so the loop does not wait on a frame that never finishes.
            shared->queue->post([shared, w, surface, displayTime] {
                if (!shared->stopRequested.load())
                    shared->handler(FrameStatus::kFrameComplete, displayTime, surface);
                shared->frameInFlight.store(false);
                shared->wake();
            });
        }
        // Posted once, whether the loop ended by stop or by a connection error.
        shared->queue->post([shared] { shared->handler(FrameStatus::kStopped, 0, nullptr); });
    });
    return true;
}

void DisplayStream::stop() {
    if (!shared_) return;
    // Called before start, this makes the later thread exit at once and post kStopped.
    shared_->stopRequested.store(true);
    shared_->wake();
}

}  // namespace orv::platform
