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
        {"ZUZRoku", "ZUZRoku", false},
        {"ZUZOther", "ZUZ", false},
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
    EXPECT_STREQ(OVLReceiverKinds::kindIgnoringCase("zuzOther").alias, "ZUZ");
    EXPECT_STREQ(OVLReceiverKinds::kindIgnoringCase("Fire").alias, "");
}

// The relay's own Roku row keeps the relay's rate cap while naming its maker.
TEST(OVLReceiverKinds, TheRelayRokuRowKeepsTheRelayRules) {
    EXPECT_EQ(OVLReceiverKinds::kind("ZUZRoku").stream.maxBytesPerSecond,
              OVLReceiverKinds::kind("ZUZOther").stream.maxBytesPerSecond);
    EXPECT_STREQ(OVLReceiverKinds::kind("ZUZRoku").brand, "Roku");
    EXPECT_EQ(OVLReceiverKinds::kind("ZUZOther").brand, nullptr);
}

// Rules that were lists of aliases in the engine and the tabs: each alias is in exactly the
// sets it was, and the two stop lists stay different.
TEST(OVLReceiverKinds, ListedRulesCoverTheirAliasesOnly) {
    struct Case {
        const char* alias;
        bool readsOnAfterStopped, reportsStopBetweenPieces, asksToAllowNewSender;
    };
    const Case kCases[] = {
        {"SonyTV", true, true, false},        {"ROKU", true, true, false},
        {"ROKU_Manual", true, false, false},  {"FireTVOON", true, false, false},
        {"CAST", false, true, false},         {"CASTGoogle", false, true, false},
        {"LGTVNative", true, true, false},    {"SamsungTV", false, false, true},
        {"SamsungTVNative", false, false, true}, {"SamsungTVNative_Manual", false, false, false},
        {"PhilipsTV", false, false, false},   {"NoSuchTV", false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.alias);
        const auto& kind = OVLReceiverKinds::kind(c.alias);
        EXPECT_EQ(kind.readsOnAfterStopped, c.readsOnAfterStopped);
        EXPECT_EQ(kind.reportsStopBetweenPieces, c.reportsStopBetweenPieces);
        EXPECT_EQ(kind.asksToAllowNewSender, c.asksToAllowNewSender);
    }
}

// Only the Samsung receiver app kinds have numbered presets; CMAF always gets its own one.
TEST(OVLReceiverKinds, QualityPresetsByTierAndRoad) {
    const auto best = OVLReceiverKinds::qualityPreset("SamsungTVNative", 1, false);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->height, 1080u);
    EXPECT_EQ(best->maxBytesPerSecond, 1'500'000u);
    const auto lowest = OVLReceiverKinds::qualityPreset("ZUZSamsung", 4, false);
    ASSERT_TRUE(lowest);
    EXPECT_EQ(lowest->height, 720u);
    EXPECT_FALSE(lowest->maxKeyFrameInterval);
    const auto cmaf = OVLReceiverKinds::qualityPreset("SamsungTVNative_Manual", 4, true);
    ASSERT_TRUE(cmaf);
    EXPECT_EQ(cmaf->height, 1080u);
    EXPECT_EQ(cmaf->maxKeyFrameInterval, 15u);
    for (uint32_t tier : {0u, 5u}) EXPECT_FALSE(OVLReceiverKinds::qualityPreset("SamsungTVNative", tier, true));
    EXPECT_FALSE(OVLReceiverKinds::qualityPreset("SamsungTV", 1, false));
}

// Rules that were one alias spelled out at their caller: only that row has them.
TEST(OVLReceiverKinds, SingleKindRulesBelongToTheirRowOnly) {
    using Guide = OVLReceiverKinds::PlayerInstallGuide;
    struct Case {
        const char* alias;
        bool approvesSenderOverDLNA, sendsURIThenPlay, takesHLSAsMPEG4;
        Guide guide;
        bool yearRules;
    };
    const Case kCases[] = {
        {"SamsungTV", true, false, true, Guide::Generic, true},
        {"SamsungTVNative", false, false, false, Guide::Generic, false},
        {"FireTV", false, true, false, Guide::FireTVApp, false},
        {"FIRETVDIAL", false, false, false, Guide::FireTVApp, false},
        {"FireTVOON", false, false, false, Guide::Generic, false},
        {"ANDROIDTV", false, true, false, Guide::Generic, false},
        {"ROKU", false, false, false, Guide::RokuChannel, false},
        {"ROKU_Manual", false, false, false, Guide::Generic, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.alias);
        const auto& kind = OVLReceiverKinds::kind(c.alias);
        EXPECT_EQ(kind.approvesSenderOverDLNA, c.approvesSenderOverDLNA);
        EXPECT_EQ(kind.sendsURIThenPlay, c.sendsURIThenPlay);
        EXPECT_EQ(kind.takesHLSAsMPEG4, c.takesHLSAsMPEG4);
        EXPECT_EQ(kind.playerInstallGuide, c.guide);
        EXPECT_EQ(kind.slowStartProductCap != nullptr, c.yearRules);
        EXPECT_EQ(kind.playerInstalledByHandProductCap != nullptr, c.yearRules);
    }
    EXPECT_STREQ(OVLReceiverKinds::kind("SamsungTV").slowStartProductCap, "Y2013");
    EXPECT_STREQ(OVLReceiverKinds::kind("SamsungTV").playerInstalledByHandProductCap, "Y2018");
    // The receiver-app rules of the mirroring tab: the discovered app kinds only, not the manual ones.
    EXPECT_EQ(OVLReceiverKinds::kind("SamsungTVNative").receiverApp, OVLReceiverKinds::ReceiverApp::Samsung);
    EXPECT_EQ(OVLReceiverKinds::kind("SamsungTVNative_Manual").receiverApp, OVLReceiverKinds::ReceiverApp::None);
    EXPECT_EQ(OVLReceiverKinds::kind("OONCMAFLG").receiverApp, OVLReceiverKinds::ReceiverApp::None);
}
