#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fakes/XvfbFixture.h"
#include "platform/DisplayList.h"
#include "platform/SerialQueue.h"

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

using DisplayListOnXvfb = fakes::XvfbFixture;

TEST_F(DisplayListOnXvfb, ListsMonitorsWithTheMainOneForIdZero) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto all = DisplayList::displays(*conn);
    ASSERT_FALSE(all.empty());
    auto main = DisplayList::mainDisplay(*conn);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->width, 1280);
    EXPECT_EQ(main->height, 720);
    EXPECT_EQ(DisplayList::display(*conn, 0)->displayID, main->displayID);
    EXPECT_FALSE(DisplayList::display(*conn, 0xDEAD));
}

TEST_F(DisplayListOnXvfb, WindowsComeFromTheClientListOrTheMappedTopLevels) {
    auto conn = connect();
    const xcb_window_t alpha = client_->createWindow(10, 10, 100, 50, kRed, "Alpha");
    const xcb_window_t beta = client_->createWindow(200, 10, 120, 60, kGreen, "Beta");
    client_->createWindow(400, 10, 100, 50, kBlue, "Hidden", 0, /*map=*/false);
    client_->createWindow(5, 5, 20, 20, kBlue, "Child", alpha);

    auto titles = [&] {
        std::vector<std::string> t;
        for (const auto& w : DisplayList::windows(*conn)) t.push_back(w.title);
        return t;
    };
    // No window manager: mapped top-level windows only.
    auto without = titles();
    EXPECT_NE(std::find(without.begin(), without.end(), "Alpha"), without.end());
    EXPECT_NE(std::find(without.begin(), without.end(), "Beta"), without.end());
    EXPECT_EQ(std::find(without.begin(), without.end(), "Hidden"), without.end());
    EXPECT_EQ(std::find(without.begin(), without.end(), "Child"), without.end());

    // A window manager's list wins.
    client_->setClientList({beta});
    auto withManager = DisplayList::windows(*conn);
    ASSERT_EQ(withManager.size(), 1u);
    EXPECT_EQ(withManager[0].title, "Beta");
    EXPECT_EQ(withManager[0].windowNumber, int64_t(beta));
    EXPECT_EQ(withManager[0].x, 200);
    EXPECT_EQ(withManager[0].width, 120);
}

}  // namespace
}  // namespace orv::platform
