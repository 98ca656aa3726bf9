#include <gtest/gtest.h>

#include "OVLModel/OVLReceiverKinds.h"

using namespace orv;

// An alias finds its own row before a prefix row, a prefix row covers its family, and an
// unknown or missing alias gets the empty row that changes nothing.
TEST(OVLReceiverKinds, LookupPrefersTheOwnRowThenThePrefixThenNothing) {
    struct Case {
        std::optional<std::string> alias;
        const char* row;
        bool samsungNativeApp;
    };
    const Case kCases[] = {
        {"ZUZSamsung", "ZUZSamsung", true},
        {"ZUZRoku", "ZUZ", false},
        {"ZUZ", "ZUZ", false},
        {"SamsungTVNative", "SamsungTVNative", true},
        {"SamsungTVNativeX", "", false},  // exact aliases are no prefixes
        {"xZUZ", "", false},
        {"", "", false},
        {std::nullopt, "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.alias.value_or("(none)"));
        const auto& kind = OVLReceiverKinds::kind(c.alias);
        EXPECT_STREQ(kind.alias, c.row);
        EXPECT_EQ(kind.samsungNativeApp, c.samsungNativeApp);
    }
    const auto& none = OVLReceiverKinds::kind("NoSuchTV");
    EXPECT_EQ(none.stream.margin, OVLReceiverKinds::Margin::Keep);
    EXPECT_FALSE(none.stream.maxBytesPerSecond);
    EXPECT_EQ(none.stream.maxBytesNumerator, none.stream.maxBytesDenominator);
    EXPECT_EQ(none.stream.initialTier, 2u);
}

// Aliases the codec rules tell apart: Samsung's codecs are not the Samsung receiver app's.
TEST(OVLReceiverKinds, FamiliesAreTheirOwnSets) {
    EXPECT_TRUE(OVLReceiverKinds::kind("SamsungTV").samsungCodecs);
    EXPECT_FALSE(OVLReceiverKinds::kind("SamsungTV").samsungNativeApp);
    EXPECT_FALSE(OVLReceiverKinds::kind("ZUZSamsung").samsungCodecs);
    EXPECT_TRUE(OVLReceiverKinds::kind("LGTVNative").lgCodecs);
    EXPECT_FALSE(OVLReceiverKinds::kind("OONCMAFLG").lgCodecs);
    EXPECT_TRUE(OVLReceiverKinds::kind("ARCELIK").rejectsMPEG4);
    EXPECT_FALSE(OVLReceiverKinds::kind("ARCELIK").rejectsAC3);
    EXPECT_TRUE(OVLReceiverKinds::kind("ROKU").hasNativePlayer);
    EXPECT_FALSE(OVLReceiverKinds::kind("ROKU_Manual").hasNativePlayer);
}

// Callers that always compared aliases without case keep doing so; the others do not.
TEST(OVLReceiverKinds, LookupIgnoringCaseIsItsOwnCall) {
    EXPECT_EQ(OVLReceiverKinds::kindIgnoringCase("lgtvnative").receiverApp,
              OVLReceiverKinds::ReceiverApp::LG);
    EXPECT_EQ(OVLReceiverKinds::kind("lgtvnative").receiverApp, OVLReceiverKinds::ReceiverApp::None);
    EXPECT_TRUE(OVLReceiverKinds::kindIgnoringCase("FIRETVFLING").ignoresStopRequests);
    EXPECT_TRUE(OVLReceiverKinds::kindIgnoringCase("firetv").playsNativeHLS);
    EXPECT_STREQ(OVLReceiverKinds::kindIgnoringCase("zuzRoku").alias, "ZUZ");
    EXPECT_STREQ(OVLReceiverKinds::kindIgnoringCase("Fire").alias, "");
}
