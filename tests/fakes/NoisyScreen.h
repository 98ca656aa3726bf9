/*
 * Keeps an X window busy with changing content. The constructor connects through `TestXClient`,
 * creates a black window and a graphics context, and starts a thread. Roughly every 15 ms, that
 * thread fills the whole window with new random pixels and sends them as one image. The destructor
 * raises `stop_` and joins, so it can block for up to one frame. `client_` is declared first and
 * so destroyed last, after the thread has stopped using it.
 */
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fakes/TestXClient.h"

namespace orv::fakes {

// A screen that changes faster than the relay carries: a block of fresh noise every frame.
class NoisyScreen {
public:
    NoisyScreen(const std::string& display, int x, int y, int width, int height)
        : client_(display), width_(width), height_(height) {
        window_ = client_.createWindow(x, y, width, height, 0x000000);
        gc_ = xcb_generate_id(client_.connection());
        xcb_create_gc(client_.connection(), gc_, window_, 0, nullptr);
        // Started last, after the window and context exist, because `run` draws into both at once.
        thread_ = std::thread([this] { run(); });
    }
    ~NoisyScreen() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::vector<uint32_t> pixels(size_t(width_) * size_t(height_));
        uint32_t seed = 2463534242u;
        // The image must use the root window's depth, read once before the loop.
        const uint8_t depth = xcb_setup_roots_iterator(xcb_get_setup(client_.connection())).data->root_depth;
        while (!stop_) {
            for (auto& p : pixels) {
                // A xorshift generator: three shift-and-xor steps per pixel give fast noise that
                // is never the same from frame to frame.
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                // Only the low 24 bits carry colour. The top byte of each 4-byte pixel stays zero.
                p = seed & 0xFFFFFF;
            }
            // The whole window is replaced at offset (0,0) each frame. The byte length is 4 per
            // pixel, so a 100x50 window sends 20000 bytes.
            xcb_put_image(client_.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, uint16_t(width_),
                          uint16_t(height_), 0, 0, 0, depth, uint32_t(pixels.size() * 4),
                          reinterpret_cast<const uint8_t*>(pixels.data()));
            client_.sync();
            // The 15 ms pause caps the rate at about 66 frames a second, less the time spent
            // drawing.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    }

    TestXClient client_;
    const int width_;
    const int height_;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orv::fakes
