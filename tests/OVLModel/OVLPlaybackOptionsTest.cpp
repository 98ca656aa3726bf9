/*
 * Checks that the default options have every flag false and no forced values, and that the
 * constructor takes disableProxy, disableRedirectFollower, forceNativeHLS, forcedContentType and
 * forcedDLNAFlags in that order.
 */
#include "OVLModel/OVLPlaybackOptions.h"

#include <gtest/gtest.h>

using namespace orv;

TEST(OVLPlaybackOptions, DefaultsAndGivenValues) {
    auto defaults = OVLPlaybackOptions::defaultOptions();
    EXPECT_FALSE(defaults->disableProxy());
    EXPECT_FALSE(defaults->disableRedirectFollower());
    EXPECT_FALSE(defaults->forceNativeHLS());
    EXPECT_FALSE(defaults->forcedContentType());
    EXPECT_FALSE(defaults->forcedDLNAFlags());

    OVLPlaybackOptions options(true, false, true, "video/mp4", "DLNA.ORG_OP=01");
    EXPECT_TRUE(options.disableProxy());
    EXPECT_FALSE(options.disableRedirectFollower());
    EXPECT_TRUE(options.forceNativeHLS());
    EXPECT_EQ(options.forcedContentType(), "video/mp4");
    EXPECT_EQ(options.forcedDLNAFlags(), "DLNA.ORG_OP=01");
}
