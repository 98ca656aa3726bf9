/*
 * Tests the per-device tables one at a time, each built straight from a ValueDictionary or
 * ValueArray row without the manager. Capability lists turn comma-separated control words into bit
 * flags per media type. Response timeouts read whole seconds per action name and fall back to
 * per-action defaults. Sequences pick a named step list from the current type, the player state
 * and the requested type, resolving the name through a shared descriptions dictionary. Workarounds
 * check names against an array.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererCapabilityList.h"
#include "OVLModel/OVLRendererResponseTimeouts.h"
#include "OVLModel/OVLRendererSequences.h"
#include "OVLModel/OVLRendererUPnPActions.h"
#include "OVLModel/OVLRendererWorkarounds.h"

namespace orv {
namespace {

using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;
using Steps = std::vector<std::string>;

// Media-type codes and player states as these classes take them; the stream types are separate
// codes that the sequence lookups fold into their media.
constexpr int kVideo = 1, kAudio = 2, kPhoto = 4, kContainer = 8, kVideoStream = 257, kAudioStream = 258;
constexpr int kPlaying = 0, kPaused = 1, kStopped = 3;

// One row, the media type asked about and the flags expected.
struct CapabilityCase {
    const char* name;
    ValueDictionary row;
    int mediaType;
    int flags;
};

TEST(OVLRendererCapabilityList, ReadsEachRowForm) {
    // The word values follow from the cases: VOLUME is 1, MUTE is 64, PAUSE is 16 and SEEK is 14,
    // the sum of its three parts. SHOW_POSITION is what is left of 127, which is 32. Words are
    // split on commas only, so " PAUSE" with its blank counts nothing and "VOLUME, PAUSE" gives
    // just 1.
    const CapabilityCase cases[] = {
        {"two words beside a non-type key", {{"Video", "VOLUME,MUTE"}, {"MaxVolume", "40"}}, kVideo, 65},
        {"key order does not matter", {{"MaxVolume", "40"}, {"Video", "VOLUME,MUTE"}}, kVideo, 65},
        {"SEEK stands for the three seek flags", {{"Audio", "SEEK"}}, kAudio, 14},
        {"the three seek words add up to SEEK",
         {{"Audio", "SEEK_PLAYING,SEEK_PAUSED,SEEK_TRANS"}},
         kAudio,
         14},
        {"every word", {{"Video", "VOLUME,SEEK,PAUSE,SHOW_POSITION,MUTE"}}, kVideo, 127},
        {"blanks are not trimmed", {{"Video", "VOLUME, PAUSE"}}, kVideo, 1},
        {"unknown and empty words count nothing", {{"Video", "FOO,,MUTE,"}}, kVideo, 64},
        {"words are case-sensitive", {{"Video", "volume,Mute"}}, kVideo, 0},
        {"empty value means no control", {{"Photo", ""}}, kPhoto, 0},
        {"a number is no word list", {{"Video", 5}}, kVideo, 0},
        {"an array is no word list", {{"Video", ValueArray{"VOLUME"}}}, kVideo, 0},
        {"streams have keys of their own",
         {{"Video", "VOLUME"}, {"AudioStream", "VOLUME,MUTE"}},
         kAudioStream,
         65},
        {"no VideoStream row though Video has flags", {{"Video", "VOLUME,MUTE"}}, kVideoStream, 0},
        {"type names are exact", {{"video", "VOLUME"}, {"Image", "PAUSE"}}, kVideo, 0},
        {"Image is no capability key", {{"Image", "PAUSE"}}, kPhoto, 0},
    };
    // A non-string value, a lowercase key or the Image key each give 0, the same as a type with no
    // row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OVLRendererCapabilityList(c.row).getCapabilitiesForMediaType(c.mediaType), c.flags);
    }
}

TEST(OVLRendererCapabilityList, KeepsOnlyMediaTypeKeys) {
    // actionsList keeps only keys that name media types, including Photo with an empty value as 0,
    // and drops every other key whatever its value.
    OVLRendererCapabilityList list(ValueDictionary{
        {"Video", "PAUSE"}, {"locale", "**"}, {"PiP_pref", "**"}, {"Photo", ""}, {"MaxVolume", "100"}});
    EXPECT_EQ(list.actionsList(), (std::map<int, int>{{kVideo, 16}, {kPhoto, 0}}));
}

TEST(OVLRendererResponseTimeouts, ReadsWholeSecondsAndFallsBackToDefaults) {
    OVLRendererResponseTimeouts timeouts(ValueDictionary{
        {"ActionPlay", 0},                  // zero: default
        {"ActionStop", 7.9},                // whole seconds
        {"ActionPause", "20"},              // numeric text counts
        {"ActionGetMute", ValueArray{30}},  // not a number: default
        {"ActionSetAVTransportURI", 60},
        {"actionseek", 99},  // keys are exact
    });
    // Action 0 takes the row's 60; action 1 falls back to 10 because its value is zero; action 2
    // truncates 7.9 to 7; action 3 reads the text "20"; action 4 keeps its 15 default because the
    // lowercase key does not match. Unnamed numbers such as 42 and -2 get 10, while -1 gets 15.
    struct {
        int action;
        double seconds;
    } const expected[] = {
        {0, 60.0},  {1, 10.0},  {2, 7.0},   {3, 20.0},  {4, 15.0},  {5, 10.0},
        {12, 10.0}, {13, 10.0}, {14, 10.0}, {42, 10.0}, {-1, 15.0}, {-2, 10.0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.action);
        EXPECT_DOUBLE_EQ(timeouts.timeoutForAction(e.action), e.seconds);
    }
    // The unknown and seek timeouts keep 15 because the row has no usable entry for either.
    EXPECT_DOUBLE_EQ(timeouts.unknownResponseTimeout(), 15.0);
    EXPECT_DOUBLE_EQ(timeouts.seekResponseTimeout(), 15.0);
}

TEST(OVLRendererResponseTimeouts, EmptyRowGivesEveryDefault) {
    OVLRendererResponseTimeouts timeouts(ValueDictionary{});
    // Walks from ActionUnknown at -1 to ActionGetProtocolInfo at 13, expecting each action to
    // equal its default.
    for (int action = -1; action <= 13; ++action) {
        SCOPED_TRACE(action);
        EXPECT_DOUBLE_EQ(timeouts.timeoutForAction(action),
                         OVLRendererUPnPActions::defaultTimeoutForAction(action));
    }
}

TEST(OVLRendererUPnPActions, NamesAndDefaultTimeouts) {
    // nameForAction appends any info after a colon. Numbers with no name, here 14 and -7, give
    // nullopt and a 10-second default.
    struct {
        int action;
        std::optional<std::string> info;
        std::optional<std::string> name;
        double timeout;
    } const cases[] = {
        {0, {}, "ActionSetAVTransportURI", 15.0},
        {1, {}, "ActionPlay", 10.0},
        {2, "now playing", "ActionStop:now playing", 10.0},
        {4, {}, "ActionSeek", 15.0},
        {13, {}, "ActionGetProtocolInfo", 10.0},
        {-1, {}, "ActionUnknown", 15.0},
        {14, "info", std::nullopt, 10.0},
        {-7, {}, std::nullopt, 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(OVLRendererUPnPActions::nameForAction(c.action, c.info), c.name);
        EXPECT_DOUBLE_EQ(OVLRendererUPnPActions::defaultTimeoutForAction(c.action), c.timeout);
    }
}

class OVLRendererSequencesTest : public ::testing::Test {
protected:
    // Maps sequence names to step arrays; Odd holds a number between its steps, which the lookups
    // drop.
    std::shared_ptr<const ValueDictionary> descriptions_ =
        std::make_shared<const ValueDictionary>(ValueDictionary{
            {"Stop", ValueArray{"Stop", "SetURI"}},
            {"Standard", ValueArray{"SetURI"}},
            {"Reset", ValueArray{"Stop", "Reset", "SetURI"}},
            {"Odd", ValueArray{"SetURI", 7, "Play"}},
        });
    // Row keys are a state prefix plus a type name, each holding a dictionary from requested type
    // name to sequence name, and Default names the fallback. PlayingImage holds a plain string,
    // not a dictionary.
    OVLRendererSequences row_{ValueDictionary{
                                  {"Default", "Stop"},
                                  {"PausedAudio", ValueDictionary{{"Video", "Standard"}}},
                                  {"PlayingAudio", ValueDictionary{{"Audio", "Odd"}}},
                                  {"PlayingVideo", ValueDictionary{{"Image", "Missing"}, {"Audio", "Reset"}}},
                                  {"PlayingImage", "Standard"},
                                  {"Playing", ValueDictionary{{"Video", "Standard"}}},
                              },
                              descriptions_};
};

TEST_F(OVLRendererSequencesTest, ChoosesByStateAndTypes) {
    // Trace: paused audio then video builds the key PausedAudio, finds Video there, gets the name
    // Standard and yields SetURI. Any miss falls back to Default, which gives Stop then SetURI: an
    // absent key, a non-dictionary entry, a name missing from descriptions, or an empty requested
    // type name. Type 0 or a container has no name, so the key is the bare prefix Playing, whose
    // Video entry exists.
    struct {
        const char* name;
        int from, state, to;
        Steps steps;
    } const cases[] = {
        {"paused audio then video", kAudio, kPaused, kVideo, {"SetURI"}},
        {"playing audio has no video entry", kAudio, kPlaying, kVideo, {"Stop", "SetURI"}},
        {"stopped counts as playing", kAudio, kStopped, kAudio, {"SetURI", "Play"}},
        {"streams count as their media", kVideoStream, kPlaying, kAudioStream, {"Stop", "Reset", "SetURI"}},
        {"a named sequence missing from the descriptions", kVideo, kPlaying, kPhoto, {"Stop", "SetURI"}},
        {"a state entry that is no dictionary", kPhoto, kPlaying, kVideo, {"Stop", "SetURI"}},
        {"no current item gives the bare prefix", 0, kPlaying, kVideo, {"SetURI"}},
        {"a container has no type name", kContainer, kPlaying, kVideo, {"SetURI"}},
        {"a container while paused finds nothing", kContainer, kPaused, kVideo, {"Stop", "SetURI"}},
        {"a requested container finds nothing", kAudio, kPaused, kContainer, {"Stop", "SetURI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row_.sequenceForTransition(c.from, c.state, c.to), std::optional<Steps>(c.steps));
    }
}

// The renderer asks with the items themselves; a missing item has no type.
TEST_F(OVLRendererSequencesTest, ChoosesByTheItemsTypes) {
    // Builds an item of one media type for the item-based overload.
    auto item = [](OVLMediaType type) {
        auto made = OVLMediaItem::init();
        made->setMediaType(type);
        return made;
    };
    struct {
        const char* name;
        std::shared_ptr<OVLMediaItem> current;
        int state;
        std::shared_ptr<OVLMediaItem> requested;
        Steps steps;
    } const cases[] = {
        {"paused audio then video",
         item(OVLMediaType::Audio),
         kPaused,
         item(OVLMediaType::Video),
         {"SetURI"}},
        {"playing video then audio",
         item(OVLMediaType::Video),
         kPlaying,
         item(OVLMediaType::Audio),
         {"Stop", "Reset", "SetURI"}},
        {"stream items count as their media",
         item(OVLMediaType::AudioStream),
         kPaused,
         item(OVLMediaType::VideoStream),
         {"SetURI"}},
        {"nothing shown yet", nullptr, kPlaying, item(OVLMediaType::Video), {"SetURI"}},
        {"nothing shown yet while paused", nullptr, kPaused, item(OVLMediaType::Video), {"Stop", "SetURI"}},
        {"no requested item", item(OVLMediaType::Audio), kPaused, nullptr, {"Stop", "SetURI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null current item acts like type 0 and keys on the bare state prefix. A null requested
        // item finds no entry and falls back to the default.
        EXPECT_EQ(row_.sequenceForTransitionFromMediaItem(c.current, c.state, c.requested),
                  std::optional<Steps>(c.steps));
    }
}

TEST_F(OVLRendererSequencesTest, DefaultAndResetSequences) {
    EXPECT_EQ(row_.defaultSequence(), std::optional<Steps>({"Stop", "SetURI"}));
    // With no Reset entry, the reset sequence equals the default.
    EXPECT_EQ(row_.resetSequence(), row_.defaultSequence());  // no "Reset" entry

    OVLRendererSequences withReset(ValueDictionary{{"Default", "Standard"}, {"Reset", "Reset"}},
                                   descriptions_);
    EXPECT_EQ(withReset.resetSequence(), std::optional<Steps>({"Stop", "Reset", "SetURI"}));

    OVLRendererSequences brokenReset(ValueDictionary{{"Default", "Standard"}, {"Reset", "Nowhere"}},
                                     descriptions_);
    // A Reset entry naming a sequence absent from the descriptions gives nullopt rather than the
    // default.
    EXPECT_EQ(brokenReset.resetSequence(), std::nullopt);

    OVLRendererSequences noDefault(ValueDictionary{{"PlayingVideo", ValueDictionary{{"Video", "Standard"}}}},
                                   descriptions_);
    EXPECT_EQ(noDefault.defaultSequence(), std::nullopt);
    // With no Default entry a miss gives nullopt, while a hit still resolves.
    EXPECT_EQ(noDefault.sequenceForTransition(kAudio, kPlaying, kVideo), std::nullopt);
    EXPECT_EQ(noDefault.sequenceForTransition(kVideo, kPlaying, kVideo), std::optional<Steps>({"SetURI"}));

    // Without descriptions no name can resolve, so even the default is nullopt.
    OVLRendererSequences withoutDescriptions(ValueDictionary{{"Default", "Stop"}}, nullptr);
    EXPECT_EQ(withoutDescriptions.defaultSequence(), std::nullopt);
}

TEST(OVLRendererSequences, TypeNamesAndStatePrefixes) {
    // The one-argument form gives the bare type name. The two-argument form adds the prefix Paused
    // for kPaused and Playing for the other states tried here, 0, 4 and 5.
    struct {
        int mediaType, state;
        const char* type;
        const char* keyed;
    } const cases[] = {
        {kVideo, kPlaying, "Video", "PlayingVideo"},
        {kVideoStream, kPaused, "Video", "PausedVideo"},
        {kAudio, 4, "Audio", "PlayingAudio"},
        {kAudioStream, kPaused, "Audio", "PausedAudio"},
        {kPhoto, 5, "Image", "PlayingImage"},
        {kContainer, kPaused, "", "Paused"},
        {0, kPlaying, "", "Playing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyed);
        EXPECT_EQ(OVLRendererSequences::_stringRepresentationOfMediaType(c.mediaType), c.type);
        EXPECT_EQ(OVLRendererSequences::_stringRepresentationOfMediaType(c.mediaType, c.state), c.keyed);
    }
}

TEST(OVLRendererWorkarounds, ComparesNamesExactly) {
    // All four mixed entries are kept, as workarounds().size() shows. Only string entries match,
    // by exact case and without trimming, so the integer 24 and the nested array never count.
    OVLRendererWorkarounds row(
        ValueArray{"NoHTTPS", 24, "ToshibaSpecificContentFeatures", ValueArray{"ShortenURL"}});
    EXPECT_TRUE(row.isWorkaroundEnabled(OVLRendererWorkaroundNames::kNoHTTPS));
    EXPECT_TRUE(row.isWorkaroundEnabled("ToshibaSpecificContentFeatures"));
    EXPECT_FALSE(row.isWorkaroundEnabled("noHTTPS"));
    EXPECT_FALSE(row.isWorkaroundEnabled("NoHTTPS "));
    EXPECT_FALSE(row.isWorkaroundEnabled("24"));
    EXPECT_FALSE(row.isWorkaroundEnabled(OVLRendererWorkaroundNames::kShortenURL));
    EXPECT_EQ(row.workarounds().size(), 4u);
}

}  // namespace
}  // namespace orv
