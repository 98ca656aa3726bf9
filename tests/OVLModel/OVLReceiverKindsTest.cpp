#include <gtest/gtest.h>

#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"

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

// Rules the renderer and its playback task spelled as alias names: each row answers exactly as
// the names did, with case and prefixes counting.
TEST(OVLReceiverKinds, RendererRulesMatchTheirAliasesExactly) {
    struct Case {
        const char* alias;
        bool skipsFailedActions, anyDLNAProfile, readsFromStart;
    };
    const Case kCases[] = {
        {"LGDLNATV", true, false, true},     {"lgdlnatv", false, false, false},
        {"LGTVNative", false, false, false}, {"LGDLNATVx", false, false, false},
        {"PanasonicTV", false, false, true}, {"SonyTV", false, false, true},
        {"WDTV", false, true, false},        {"wdtv", false, false, false},
        {"SamsungTV", false, false, false},  {"", false, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.alias);
        const auto& kind = OVLReceiverKinds::kind(c.alias);
        EXPECT_EQ(kind.skipsFailedActions, c.skipsFailedActions);
        EXPECT_EQ(kind.anyDLNAProfile, c.anyDLNAProfile);
        EXPECT_EQ(kind.readsStreamFromStartPerConnection, c.readsFromStart);
    }
}

// The proxy rule matches a name anywhere in the alias without case, so free aliases from a
// downloaded list keep the answer of the maker they name; Fire TV names win over the others.
TEST(OVLReceiverKinds, ProxyRuleCoversEveryAliasHoldingTheName) {
    struct Case {
        const char* alias;
        std::optional<bool> proxied;
    };
    const Case kCases[] = {
        {"SamsungTV", true},         {"SamsungTVNative_Manual", true}, {"ZUZSamsung", true},
        {"MySAMSUNGbox", true},      {"\xC5\xBF" "amsungTV", true},  // a long s folds to "s"
        {"PanasonicTV", true},       {"IPIMediaRenderer", true},       {"sharptv", true},
        {"ToshibaTV", true},         {"TCLTV2", true},                 {"xSONYTV", true},
        {"LGDLNATV", true},          {"FireTV", false},                {"FireTVOVL", false},
        {"FireTVFlingNoIP", false},  {"FIRETVDIAL", false},            {"firetvSamsung", false},
        {"Sony", std::nullopt},      {"LGTVNative", std::nullopt},     {"CAST", std::nullopt},
        {"ROKU", std::nullopt},      {"ZUZRoku", std::nullopt},        {"WDTV", std::nullopt},
        {"Fire", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(OVLReceiverKinds::proxiedByName(c.alias), c.proxied);
        // The renderer asks its record only when the name says nothing.
        for (bool recorded : {false, true}) {
            OVLRendererDevice device;
            device.setAlias(std::string(c.alias));
            device.setNeedsProxy(recorded);
            EXPECT_EQ(device.needsProxy(), c.proxied.value_or(recorded));
        }
    }
}

// The file tab's rules: the Samsung file set also takes any part of the Samsung app's alias
// (never its manual twin), the LG sets take LG's own containers too.
TEST(OVLReceiverKinds, FileTabRulesByAlias) {
    using Files = OVLReceiverKinds::PlainFiles;
    using Controls = OVLReceiverKinds::FileControls;
    struct Case {
        const char* alias;
        Files files;
        bool remoteSeeking, pausesBetweenFiles;
        Controls controls;
    };
    const Case kCases[] = {
        {"SamsungTV", Files::Common, false, false, Controls::Full},
        {"SamsungTVNative", Files::Common, false, false, Controls::Full},
        {"TVNative", Files::Common, false, false, Controls::Full},
        {"S", Files::Common, false, false, Controls::Full},
        {"SamsungTVNative_Manual", Files::MP4Only, false, false, Controls::Full},
        {"SamsungTVNativeX", Files::MP4Only, false, false, Controls::Full},
        {"ZUZSamsung", Files::MP4Only, false, false, Controls::Full},
        {"LGDLNATV", Files::CommonAndLG, false, false, Controls::Full},
        {"LGTVNative", Files::CommonAndLG, false, false, Controls::Full},
        {"OONCMAFLG", Files::MP4Only, false, false, Controls::Full},
        {"PhilipsTV", Files::MP4Only, true, false, Controls::Full},
        {"TCLTV", Files::MP4Only, true, false, Controls::RemoteOnly},
        {"ToshibaTV", Files::MP4Only, true, false, Controls::StopOnly},
        {"toshibatv", Files::MP4Only, false, false, Controls::Full},
        {"CAST", Files::MP4Only, false, true, Controls::Full},
        {"CASTGoogle", Files::MP4Only, false, true, Controls::Full},
        {"", Files::MP4Only, false, false, Controls::Full},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(OVLReceiverKinds::plainFiles(c.alias), c.files);
        const auto& kind = OVLReceiverKinds::kind(c.alias);
        EXPECT_EQ(kind.seeksFilesByRemoteOnly, c.remoteSeeking);
        EXPECT_EQ(kind.pausesBetweenFiles, c.pausesBetweenFiles);
        EXPECT_EQ(kind.fileControls, c.controls);
    }
}

// The application's alias lists keep their order: the registry prefers earlier aliases.
TEST(OVLReceiverKinds, AliasListsKeepTheirOrder) {
    using List = std::vector<std::string>;
    EXPECT_EQ(OVLReceiverKinds::mirroringTargets(), (List{"CASTGoogle", "CAST"}));
    EXPECT_EQ(OVLReceiverKinds::supportedAliases(),
              (List{"CAST", "CASTGoogle", "SamsungTV", "SonyTV", "PhilipsTV", "FireTV", "FireTVFling", "PanasonicTV",
                    "LGDLNATV", "ROKU", "ARCELIK", "FIRETVDIAL", "ToshibaTV", "TCLTV", "HisenseTV", "SharpTV"}));
    EXPECT_EQ(OVLReceiverKinds::fastSearchAliases(),
              (List{"LGTVNative", "LGDLNATV", "FireTV", "SamsungTVNative", "SamsungTV", "CAST", "PanasonicTV",
                    "IPIMediaRenderer", "SharpTV", "ToshibaTV", "TCLTV", "SonyTV", "ZUZSamsung", "ZUZRoku",
                    "OONCMAFLG", "OONTSLG", "OONTS"}));
}
