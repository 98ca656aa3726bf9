/*
 * Checks that WindowImage reads a window's own pixels, its child included, even when another
 * window covers it, and that it returns nothing for a destroyed window or for id 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fakes/XvfbFixture.h"
#include "platform/SerialQueue.h"
#include "platform/WindowImage.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using fakes::colourAt;
using fakes::FrameCollector;
using fakes::kBlue;
using fakes::kGreen;
using fakes::kMagenta;
using fakes::kRed;
using fakes::kWhite;
using fakes::near;
using fakes::rgbFromHex;

using WindowImageOnXvfb = fakes::XvfbFixture;

TEST_F(WindowImageOnXvfb, ReadsTheWindowsOwnContentsEvenWhenCovered) {
    const xcb_window_t window = client_->createWindow(100, 100, 200, 100, kRed, "Captured");
    // The child starts at x 100 of the 200-wide window, so x 180 reads green and x 20 reads red.
    client_->createWindow(100, 0, 100, 100, kGreen, {}, window);  // child in the right half
    // The cover, at 50,50 and 400 x 300, lies over the whole captured window.
    client_->createWindow(50, 50, 400, 300, kBlue, "Cover");
    auto conn = connect();
    WindowImage images(*conn);
    auto image = images.createImage(window);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 200);
    EXPECT_EQ(image->height(), 100);
    EXPECT_TRUE(near(colourAt(*image, 20, 50), rgbFromHex(kRed))) << colourAt(*image, 20, 50);
    EXPECT_TRUE(near(colourAt(*image, 180, 50), rgbFromHex(kGreen))) << colourAt(*image, 180, 50);

    client_->destroyWindow(window);
    EXPECT_FALSE(images.createImage(window));
    EXPECT_FALSE(images.createImage(0));
}

}  // namespace
}  // namespace orv::platform
