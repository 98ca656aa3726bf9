/*
 * Checks SessionConfig::settle, which turns a receiver alias, a CMAF flag, a display ID, a window
 * number, a stream height, a settings snapshot and a screen size into one config whose frame sizes
 * and fragment limits are fixed at that moment. A second check moves a settled config to another
 * receiver with setReceiver and expects the road to follow while the captured window is kept.
 */
#include "app/pipeline/SessionConfig.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// A session's config is settled once from the receiver, the captured source, the user's
// settings and the display's size; every stage reads these values instead of asking again.
TEST(SessionConfigSettle, DerivesFrameSizesAndFragmentLimitsOnce) {
    // Each row gives the settle inputs and the expected results; e.g. a 1440x900 screen at stream
    // height 1080 keeps its shape as 1080 * 1440 / 900 = 1728 wide, while filling the screen or
    // using the software size gives 1920x1080.
    struct Case {
        const char* name;
        const char* alias;
        bool cmaf;
        int64_t window;
        bool fill;
        FrameSize screen;
        uint32_t streamHeight;
        FrameSize raw, softwareRaw;
        CMAFFragmentLimits limits;
    };
    const Case cases[] = {
        {"16:10 display keeps its shape", "CAST", true, -1, false, {1440, 900}, 1080, {1728, 1080}, {1920, 1080},
         {200, 150}},
        {"filled", "CAST", true, -1, true, {1440, 900}, 1080, {1920, 1080}, {1920, 1080}, {200, 150}},
        {"4K: the software encoder is capped", "LGTVNative", true, -1, false, {3840, 2160}, 2160, {3840, 2160},
         {1920, 1080}, {1000, 0}},
        {"a window of an LG receiver app", "LGTVNative", true, 7, false, {}, 1080, {1920, 1080}, {1920, 1080},
         {2000, 0}},
        {"unknown display", "SamsungTVNative", false, -1, false, {}, 720, {1280, 720}, {1280, 720}, {2000, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The display ID 3 and the snapshot's second field are the same in every row; the ID is
        // expected back unchanged.
        const auto config = SessionConfig::settle(c.alias, c.cmaf, 3, c.window, c.streamHeight,
                                                  MirroringSettingsSnapshot{c.fill, true}, c.screen);
        EXPECT_STREQ(config.kind.alias, OVLReceiverKinds::kind(c.alias).alias);
        EXPECT_EQ(config.isCMAF(), c.cmaf);
        EXPECT_EQ(config.displayID, 3u);
        EXPECT_EQ(config.windowNumber, c.window);
        EXPECT_EQ(config.fillScreen, c.fill);
        EXPECT_EQ(config.rawFrameSize, c.raw);
        EXPECT_EQ(config.softwareRawFrameSize, c.softwareRaw);
        EXPECT_EQ(config.rawFrameSizeFor(true), c.softwareRaw);
        EXPECT_EQ(config.fragmentLimits, c.limits);
    }
}

// A receiver moved to another road keeps its window's fragment rules.
TEST(SessionConfigSettle, AnotherRoadKeepsTheCapturedSource) {
    // A config for captured window 9 on a CMAF road; the move below names a non-CMAF alias, so the
    // road must become TS.
    auto config = SessionConfig::settle("LGTVNative", true, 0, 9, 1080, {}, {1920, 1080});
    config.setReceiver("LGDLNATV", false);
    EXPECT_STREQ(config.kind.alias, "LGDLNATV");
    EXPECT_EQ(config.road, SessionConfig::Road::TS);
    EXPECT_EQ(config.windowNumber, 9);
    EXPECT_EQ(config.fragmentLimits, SessionConfig::fragmentLimitsFor(config.kind, true));
}

}  // namespace
}  // namespace orv
