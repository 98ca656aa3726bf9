/*
 * Tests DisplayList's queries against a private Xvfb server from fakes::XvfbFixture, whose client_
 * creates windows and sets properties on a separate connection before each query. Monitors are
 * checked for the main one's size and its id 0 alias. Windows are checked for the choice between a
 * window manager's client list and mapped top-level windows, and window details for owner, layer
 * and icon. EDID parsing is checked directly, on blocks built by edidWith and textDescriptor, and
 * through an EDID property set on a RandR output.
 */
#include <gtest/gtest.h>
#include <xcb/randr.h>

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
    // Id 0 resolves to the main display's real id, and an unknown id yields nothing.
    EXPECT_EQ(DisplayList::display(*conn, 0)->displayID, main->displayID);
    EXPECT_FALSE(DisplayList::display(*conn, 0xDEAD));
}

TEST_F(DisplayListOnXvfb, WindowsComeFromTheClientListOrTheMappedTopLevels) {
    auto conn = connect();
    const xcb_window_t alpha = client_->createWindow(10, 10, 100, 50, kRed, "Alpha");
    const xcb_window_t beta = client_->createWindow(200, 10, 120, 60, kGreen, "Beta");
    // Hidden is never mapped and Child's parent is Alpha, so neither is a mapped top-level window.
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
    // Once a client list exists it alone is used, even though Alpha is still mapped.
    auto withManager = DisplayList::windows(*conn);
    ASSERT_EQ(withManager.size(), 1u);
    EXPECT_EQ(withManager[0].title, "Beta");
    EXPECT_EQ(withManager[0].windowNumber, int64_t(beta));
    EXPECT_EQ(withManager[0].x, 200);
    EXPECT_EQ(withManager[0].width, 120);
}


// A 128-byte EDID block whose descriptors are the given 18-byte blocks (padded with
// dummy descriptors).
std::vector<uint8_t> edidWith(const std::vector<std::vector<uint8_t>>& descriptors) {
    // Descriptors sit at offsets 54, 72, 90 and 108, 18 bytes each, ending at byte 126. Slots
    // beyond the given descriptors get a dummy with tag 0x10.
    std::vector<uint8_t> edid(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    for (size_t i = 0; i < 4; ++i) {
        std::vector<uint8_t> d = i < descriptors.size() ? descriptors[i] : std::vector<uint8_t>{0, 0, 0, 0x10};
        d.resize(18, 0);
        std::copy(d.begin(), d.end(), edid.begin() + 54 + long(i) * 18);
    }
    return edid;
}

std::vector<uint8_t> textDescriptor(uint8_t tag, const std::string& text) {
    // Five prefix bytes carry the tag at index 3; then come the text, a line feed only if room
    // remains, and spaces up to 18 bytes, so 13 characters fill the block exactly and leave no
    // line feed.
    std::vector<uint8_t> d = {0, 0, 0, tag, 0};
    for (char c : text) d.push_back(uint8_t(c));
    if (d.size() < 18) d.push_back(0x0A);
    while (d.size() < 18) d.push_back(' ');
    return d;
}

TEST(DisplayListEDID, MonitorNameComesFromTheNameDescriptor) {
    struct Case {
        const char* name;
        std::vector<uint8_t> edid;
        std::optional<std::string> expected;
    };
    const std::vector<uint8_t> serial = textDescriptor(0xFF, "SN12345");
    // A serial descriptor before the name must be skipped, while a blank name, a block shorter
    // than 128 bytes and a block without the header all yield no name.
    const Case cases[] = {
        {"name after a serial", edidWith({serial, textDescriptor(0xFC, "DELL U2720Q")}), "DELL U2720Q"},
        {"thirteen characters, no line feed", edidWith({textDescriptor(0xFC, "LG ULTRAFINE1")}), "LG ULTRAFINE1"},
        {"no name descriptor", edidWith({serial}), std::nullopt},
        {"blank name", edidWith({textDescriptor(0xFC, "  ")}), std::nullopt},
        {"short block", std::vector<uint8_t>(64, 0), std::nullopt},
        {"not an EDID", std::vector<uint8_t>(128, 0xFF), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayList::monitorNameFromEDID(c.edid), c.expected);
    }
}

TEST_F(DisplayListOnXvfb, ProductNameComesFromTheOutputsEDID) {
    auto conn = connect();
    auto main = DisplayList::mainDisplay(*conn);
    ASSERT_TRUE(main);
    // Before any EDID is set, the name is an empty string, not a failure.
    EXPECT_EQ(DisplayList::productName(*conn, main->displayID), "");
    // Put an EDID on the monitor's output, as a real monitor's driver does.
    xcb_connection_t* c = client_->connection();
    // xcb allocates the reply, and it is freed with free once the first output id has been copied
    // out.
    auto* monitors = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, client_->root(), 1), nullptr);
    ASSERT_TRUE(monitors);
    auto it = xcb_randr_get_monitors_monitors_iterator(monitors);
    ASSERT_GT(xcb_randr_monitor_info_outputs_length(it.data), 0) << "Xvfb lists no output for its monitor";
    const xcb_randr_output_t output = xcb_randr_monitor_info_outputs(it.data)[0];
    free(monitors);
    const auto edid = edidWith({textDescriptor(0xFC, "Studio 27")});
    xcb_randr_change_output_property(c, output, client_->atom("EDID"), XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                     uint32_t(edid.size()), edid.data());
    // The sync makes sure the property change has reached the server before DisplayList reads it
    // on its own connection.
    client_->sync();
    EXPECT_EQ(DisplayList::productName(*conn, main->displayID), "Studio 27");
}

TEST_F(DisplayListOnXvfb, WindowDetailsGiveOwnerLayerAndIcon) {
    auto conn = connect();
    const xcb_window_t app = client_->createWindow(10, 10, 200, 100, kRed, "App");
    const xcb_window_t dock = client_->createWindow(10, 200, 200, 30, kGreen, "Dock");
    client_->setProperty32(app, "_NET_WM_PID", XCB_ATOM_CARDINAL, {4321});
    client_->setProperty32(app, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {client_->atom("_NET_WM_WINDOW_TYPE_NORMAL")});
    client_->setProperty32(dock, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {client_->atom("_NET_WM_WINDOW_TYPE_DOCK")});
    // Three sizes: 8, 32 and 16 pixels; the smallest of at least 16 is taken.
    std::vector<uint32_t> icons = {8, 8};
    // Each icon is a width, a height, then width times height pixels: 2+64, 2+1024 and 2+256
    // values, each size in its own colour so the choice shows.
    icons.insert(icons.end(), 64, 0xFF0000FF);
    icons.insert(icons.end(), {32, 32});
    icons.insert(icons.end(), 32 * 32, 0xFF00FF00);
    icons.insert(icons.end(), {16, 16});
    icons.insert(icons.end(), 16 * 16, 0xFFFF0000);
    client_->setProperty32(app, "_NET_WM_ICON", XCB_ATOM_CARDINAL, icons);

    const auto a = DisplayList::windowDetails(*conn, app);
    EXPECT_EQ(a.ownerPID, 4321);
    // A normal window is layer 0 and a dock is layer 1.
    EXPECT_EQ(a.layer, 0);
    ASSERT_EQ(a.iconWidth, 16);
    EXPECT_EQ(a.icon.size(), 256u);
    EXPECT_EQ(a.icon.front(), 0xFFFF0000u);

    const auto d = DisplayList::windowDetails(*conn, dock);
    // Dock has no _NET_WM_PID property, so ownerPID is empty.
    EXPECT_FALSE(d.ownerPID);
    EXPECT_EQ(d.layer, 1);
    EXPECT_TRUE(d.icon.empty());

    // A truncated icon list is not read past its end.
    client_->setProperty32(dock, "_NET_WM_ICON", XCB_ATOM_CARDINAL, {64, 64, 1, 2, 3});
    // The header claims 64 by 64, which is 4096 pixels, but only three follow, so no icon is
    // returned.
    EXPECT_TRUE(DisplayList::windowDetails(*conn, dock).icon.empty());
}

}  // namespace
}  // namespace orv::platform
