/*
 * Checks the capabilities manager end to end against the two built-in device lists and small
 * hand-written lists. A fixture from fakes builds the manager, either empty through create() or
 * loaded with the standard list through createWithStandardList(). Each test then builds TestDevice
 * values from a few identity fields and asks the manager for aliases, model names, per-device
 * tables, mapped paths, content types and settings. Most tests compare what a known device gets
 * with what an unknown one gets. The later tests load lists through setDevicesListFromData and
 * check that a good load replaces the tables while a rejected load leaves them as they were.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/CapabilitiesTestSupport.h"
#include "fakes/SourceTree.h"

namespace orv {
namespace {

using platform::Value;
using platform::ValueDictionary;
using Steps = std::vector<std::string>;
namespace fs = std::filesystem;

// Media-type codes and player states as the manager takes them; kAudioStream is the separate code
// for audio streams.
constexpr int kVideo = 1, kAudio = 2, kPhoto = 4, kAudioStream = 258;
constexpr int kPlaying = 0, kPaused = 1;

// Top keys and alias rows of a list, read with libplist directly (not through our reader).
struct ListShape {
    uint32_t topKeys = 0;
    uint32_t aliases = 0;
    bool hasVersion = false;
};

// Parses the text with plist_from_memory. When nothing parses, root stays null and a zeroed shape
// comes back, so a bad list shows up as count mismatches rather than a crash. The root is freed
// before returning.
ListShape shapeOf(std::string_view text) {
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    ListShape shape;
    if (!root) return shape;
    shape.topKeys = plist_dict_get_size(root);
    if (plist_t aliases = plist_dict_get_item(root, "Aliases")) shape.aliases = plist_dict_get_size(aliases);
    shape.hasVersion = plist_dict_get_item(root, "version") != nullptr;
    plist_free(root);
    return shape;
}

// These counts pin down the shipped lists, so adding a table or an alias row to either list means
// updating the numbers here.
TEST(OVLBuiltInCapabilities, ListsHaveTheirTablesAndAliasRows) {
    const ListShape standard = shapeOf(OVLStandardCapabilitiesText());
    EXPECT_EQ(standard.topKeys, 10u);
    EXPECT_EQ(standard.aliases, 67u);
    EXPECT_FALSE(standard.hasVersion);
    const ListShape embedded = shapeOf(OVLEmbeddedCapabilitiesData());
    EXPECT_EQ(embedded.topKeys, 7u);
    EXPECT_EQ(embedded.aliases, 24u);
    EXPECT_FALSE(embedded.hasVersion);
}

// The compiled-in strings must match the resource files byte for byte, so editing one without the
// other fails here.
TEST(OVLBuiltInCapabilities, CompiledTextIsTheResourceFile) {
    const fs::path dir = fakes::sourceResourcesDir() / "capabilities";
    EXPECT_EQ(fakes::readText(dir / "StandardCapabilities.plist"), OVLStandardCapabilitiesText());
    EXPECT_EQ(fakes::readText(dir / "EmbeddedCapabilities.plist"), OVLEmbeddedCapabilitiesData());
}

// Adds nothing to the fixture, which owns manager_ and the create helpers; it only gives these
// tests a shared suite name.
class OVLRendererCapabilitiesLookups : public fakes::CapabilitiesManagerFixture {};

// A friendly name alone is enough to resolve the Philips rows, giving both a model name and an
// alias.
TEST_F(OVLRendererCapabilitiesLookups, PhilipsRowsOfTheStandardList) {
    createWithStandardList();
    fakes::TestDevice philips({.friendlyName = "Philips 42PFL"});
    EXPECT_EQ(manager_->modelNameForRendererDevice(philips), "NMR");
    EXPECT_EQ(manager_->aliasForRendererDevice(philips), "PhilipsTV");

    auto capabilities = manager_->getCapabilitiesForDevice(philips);
    ASSERT_TRUE(capabilities);
    // The video flags are VOLUME, MUTE, PAUSE and SHOW_POSITION, worth 1, 64, 16 and 32 as the
    // capability-list tests show. Photo has no controls, so it gives 0.
    EXPECT_EQ(capabilities->getCapabilitiesForMediaType(kVideo), 1 | 64 | 16 | 32);
    EXPECT_EQ(capabilities->getCapabilitiesForMediaType(kPhoto), 0);

    auto timeouts = manager_->getResponseTimeoutsForDevice(philips);
    ASSERT_TRUE(timeouts);
    // The row raises action 1 from its 10-second default and action 0 from its 15-second default,
    // both to 60 seconds. Action 4 stays at 15, the ActionSeek default.
    EXPECT_DOUBLE_EQ(timeouts->timeoutForAction(1), 60.0);
    EXPECT_DOUBLE_EQ(timeouts->timeoutForAction(0), 60.0);
    EXPECT_DOUBLE_EQ(timeouts->timeoutForAction(4), 15.0);

    auto workarounds = manager_->getWorkaroundsForDevice(philips);
    ASSERT_TRUE(workarounds);
    // Workaround names are compared exactly, so only names listed in the row count.
    EXPECT_TRUE(workarounds->isWorkaroundEnabled("BrokenRelCountPhilipsTV"));
    EXPECT_FALSE(workarounds->isWorkaroundEnabled("NoPNGSupport"));
}

TEST_F(OVLRendererCapabilitiesLookups, SequencesOfTheStandardList) {
    createWithStandardList();
    // Each case gives the device field its row is matched on, the type shown before, the player
    // state, the requested type and the expected steps.
    struct {
        const char* name;
        fakes::DeviceFields device;
        int from, state, to;
        Steps steps;
    } const cases[] = {
        {"LG: video then photo",
         {.manufacturer = "LG Electronics"},
         kVideo,
         kPlaying,
         kPhoto,
         {"Stop", "SetURI"}},
        {"XBMC: image then image",
         {.modelName = "XBMC"},
         kPhoto,
         kPlaying,
         kPhoto,
         {"Stop", "Reset", "SetURI"}},
        {"XBMC: video then image", {.modelName = "XBMC"}, kVideo, kPaused, kPhoto, {"SetURI"}},
        {"XBMC: from nothing takes its default",
         {.modelName = "XBMC"},
         0,
         kPlaying,
         kVideo,
         {"Stop", "Reset", "SetURI"}},
        {"Proximus: video then audio",
         {.modelName = "Proximus Media Player"},
         kVideo,
         kPlaying,
         kAudio,
         {"SetURI", "Play"}},
        {"Proximus: paused audio then image",
         {.modelName = "Proximus Media Player"},
         kAudio,
         kPaused,
         kPhoto,
         {"SetURI", "Play"}},
        {"Rygel has only its default", {.modelName = "Rygel"}, kAudio, kPaused, kAudio, {"Stop", "SetURI"}},
        {"Philips takes its default", {.friendlyName = "Philips"}, 0, kPlaying, kVideo, {"SetURI"}},
    };
    // SCOPED_TRACE labels any failure with the case name, since all cases share one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::TestDevice device(c.device);
        auto sequences = manager_->getSequencesForDevice(device);
        ASSERT_TRUE(sequences);
        // Wrapping the expected steps in an optional makes a missing sequence fail the comparison
        // instead of matching an empty list.
        EXPECT_EQ(sequences->sequenceForTransition(c.from, c.state, c.to), std::optional<Steps>(c.steps));
    }
    fakes::TestDevice lg({.manufacturer = "LG Electronics"});
    // The LG reset sequence is Stop then SetURI, the same steps as its video-to-photo transition.
    EXPECT_EQ(manager_->getSequencesForDevice(lg)->resetSequence(), std::optional<Steps>({"Stop", "SetURI"}));
}

TEST_F(OVLRendererCapabilitiesLookups, ModelNameRowWinsOverAliasRow) {
    createWithStandardList();
    fakes::TestDevice hub({.modelName = "WD TV Live Hub"});
    fakes::TestDevice live({.modelName = "WD TV Live"});
    // The hub reports the WDTV alias yet gets 65 for audio streams, while the plain WD TV Live
    // gets 1. So a row keyed by the exact model name wins over the row reached through the alias.
    EXPECT_EQ(manager_->aliasForRendererDevice(hub), "WDTV");
    // The two rows differ in their sound-stream controls.
    EXPECT_EQ(manager_->getCapabilitiesForDevice(hub)->getCapabilitiesForMediaType(kAudioStream), 65);
    EXPECT_EQ(manager_->getCapabilitiesForDevice(live)->getCapabilitiesForMediaType(kAudioStream), 1);

    fakes::TestDevice unknown({.modelName = "Gizmo"});
    // A device that matches no alias or model row gets null from every table getter rather than an
    // empty object.
    EXPECT_EQ(manager_->getCapabilitiesForDevice(unknown), nullptr);
    EXPECT_EQ(manager_->getSequencesForDevice(unknown), nullptr);
    EXPECT_EQ(manager_->getWorkaroundsForDevice(unknown), nullptr);
    EXPECT_EQ(manager_->getResponseTimeoutsForDevice(unknown), nullptr);
    // Resolved with a row of its alias but none of its own kind.
    fakes::TestDevice wmp({.modelName = "Windows Media Player"});
    // Windows Media Player's alias has a sequences row but no capabilities row. Each kind of table
    // is looked up on its own, so a missing kind gives null without hiding the others.
    EXPECT_EQ(manager_->getCapabilitiesForDevice(wmp), nullptr);
    EXPECT_NE(manager_->getSequencesForDevice(wmp), nullptr);
}

// Extension mappings append the new extension to the whole path instead of replacing the old one,
// so A.PNG becomes A.PNG.jpg even though the extension is uppercase. A path with no extension, an
// extension the table lacks, an alias without mappings or an unmatched device leaves the path
// unchanged.
TEST_F(OVLRendererCapabilitiesLookups, PathAndContentTypeMappings) {
    createWithStandardList();
    struct {
        const char* name;
        fakes::DeviceFields device;
        const char* path;
        const char* mapped;
    } const paths[] = {
        {"Samsung png", {.modelName = "UE55ES8000"}, "/media/A.PNG", "/media/A.PNG.jpg"},
        {"Samsung mov", {.modelName = "UE55ES8000"}, "/media/clip.mov", "/media/clip.mov.mp4"},
        {"Samsung has no mp4 mapping", {.modelName = "UE55ES8000"}, "/media/movie.mp4", "/media/movie.mp4"},
        {"no extension", {.modelName = "UE55ES8000"}, "/media/README", "/media/README"},
        {"IPI renderer mp4", {.modelName = "NFLC SDK v1.5"}, "a.mp4", "a.mp4.avi"},
        {"an alias without mappings", {.modelName = "Rygel"}, "a.png", "a.png"},
        {"no alias", {.modelName = "Gizmo"}, "a.png", "a.png"},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.name);
        fakes::TestDevice device(c.device);
        EXPECT_EQ(manager_->mappedPath(c.path, device), c.mapped);
    }

    fakes::TestDevice samsung({.modelName = "UE55ES8000"});
    // Only source types in the table map. video/mp4 is a target, so it passes through and
    // isContentTypeMapped is false for it. The Sony model has no table and keeps every type.
    EXPECT_EQ(manager_->mappedContentType("video/quicktime", samsung), "video/mp4");
    EXPECT_EQ(manager_->mappedContentType("video/mkv", samsung), "video/x-matroska");
    EXPECT_EQ(manager_->mappedContentType("video/mp4", samsung), "video/mp4");
    EXPECT_TRUE(manager_->isContentTypeMapped("video/h264", samsung));
    EXPECT_FALSE(manager_->isContentTypeMapped("video/mp4", samsung));
    fakes::TestDevice sony({.modelName = "KDL-40W605B"});
    EXPECT_EQ(manager_->mappedContentType("video/quicktime", sony), "video/quicktime");
    EXPECT_FALSE(manager_->isContentTypeMapped("video/quicktime", sony));
}

// Each case gives the source type, the expected mapped type, and the feature string, empty or
// absent.
TEST_F(OVLRendererCapabilitiesLookups, SharpContentFeatures) {
    createWithStandardList();
    struct {
        const char* type;
        const char* mapped;
        std::optional<std::string> features;
    } const cases[] = {
        {"video/x-msvideo", "video/avi", "DLNA.ORG_OP=01"},
        {"video/quicktime", "video/mp4",
         "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
         "01700000000000000000000000000000"},
        {"audio/mp4a-latm", "audio/mp4", ""},
        {"audio/mpeg", "audio/mpeg",
         "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
        {"image/jpeg", "image/jpeg",
         "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000"},
        {"text/plain", "text/plain", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The Sharp device is matched only by its manufacturer and model URLs.
        fakes::TestDevice sharp({.manufacturerURL = "www.mstarsemi.com", .modelURL = "www.mstarsemi.com"});
        // Both outputs start as a sentinel so the check can tell an overwritten value from one
        // left alone.
        std::string type = "unchanged";
        std::optional<std::string> features = "unchanged";
        // Writes the mapped type and feature string through the pointers. An empty string, as for
        // audio/mp4a-latm, differs from no entry at all: text/plain keeps its type but gets
        // nullopt features.
        manager_->getContentType(&type, &features, c.type, sharp);
        EXPECT_EQ(type, c.mapped);
        EXPECT_EQ(features, c.features);
    }

    fakes::TestDevice samsung({.modelName = "UE55ES8000"});
    std::string type = "caller's";
    std::optional<std::string> features = "caller's";
    // A device without content-feature rows leaves both outputs exactly as the caller set them,
    // type included, even though Samsung has content-type mappings for other calls.
    manager_->getContentType(&type, &features, "video/x-msvideo", samsung);
    EXPECT_EQ(type, "caller's");
    EXPECT_EQ(features, "caller's");
}

TEST_F(OVLRendererCapabilitiesLookups, KeyValueSettingsByAlias) {
    createWithStandardList();
    fakes::TestDevice lg({.manufacturer = "LG Electronics"});
    // Settings come back as the alias's dictionary with value types kept. A device whose alias has
    // no settings gets nullopt rather than an empty dictionary.
    EXPECT_EQ(manager_->keyValueSettingsForDevice(lg), (ValueDictionary{{"DelayAfterStoppingImage", 3}}));
    fakes::TestDevice panasonic({.manufacturer = "Panasonic"});
    EXPECT_EQ(manager_->keyValueSettingsForDevice(panasonic), (ValueDictionary{{"UseProxy", 0}}));
    fakes::TestDevice samsung({.modelName = "UE55ES8000"});
    EXPECT_EQ(manager_->keyValueSettingsForDevice(samsung), std::nullopt);
}

TEST_F(OVLRendererCapabilitiesLookups, NothingAppliedAnswersNothing) {
    // create() loads no list, so every lookup passes its input through or answers nothing, and the
    // alias table is empty.
    create();
    fakes::TestDevice samsung({.modelName = "UE55ES8000"});
    EXPECT_EQ(manager_->getCapabilitiesForDevice(samsung), nullptr);
    EXPECT_EQ(manager_->mappedPath("a.png", samsung), "a.png");
    EXPECT_EQ(manager_->mappedContentType("video/quicktime", samsung), "video/quicktime");
    EXPECT_EQ(manager_->keyValueSettingsForDevice(samsung), std::nullopt);
    EXPECT_TRUE(manager_->aliases().empty());
}

TEST_F(OVLRendererCapabilitiesLookups, EmbeddedListIsReplacedWhole) {
    create();
    // Loading the embedded list makes Onkyo resolvable; its row exists but its video flags read 0.
    ASSERT_TRUE(manager_->setDevicesListFromData(OVLEmbeddedCapabilitiesData()));
    fakes::TestDevice onkyo({.modelName = "TX-NR636"});
    EXPECT_EQ(manager_->aliasForRendererDevice(onkyo), "Onkyo");
    ASSERT_TRUE(manager_->getCapabilitiesForDevice(onkyo));
    EXPECT_EQ(manager_->getCapabilitiesForDevice(onkyo)->getCapabilitiesForMediaType(kVideo), 0);
    fakes::TestDevice samsung({.modelName = "UE55ES8000"});
    EXPECT_EQ(manager_->mappedContentType("video/quicktime", samsung),
              "video/quicktime");  // no such table yet

    // Loading the standard list afterwards drops the Onkyo alias and adds Samsung's content-type
    // table, so a load replaces the tables whole rather than merging into them.
    ASSERT_TRUE(manager_->setDevicesListFromData(OVLStandardCapabilitiesText()));
    EXPECT_EQ(manager_->aliasForRendererDevice(onkyo), std::nullopt);
    EXPECT_EQ(manager_->mappedContentType("video/quicktime", samsung), "video/mp4");
}

TEST_F(OVLRendererCapabilitiesLookups, MalformedRowsGetNoObject) {
    create();
    // Each GadgetTV row has the wrong value type for its table: a string for capabilities and
    // workarounds, an array for timeouts, an integer for sequences. The load still succeeds and
    // the alias resolves, but each getter gives null.
    ASSERT_TRUE(manager_->setDevicesListFromData(R"(<plist version="1.0"><dict>
        <key>Aliases</key><dict><key>^Gadget</key><string>GadgetTV</string></dict>
        <key>RendererCapabilities</key><dict>
          <key>GadgetTV</key><string>VOLUME</string>
          <key>Gadget 2</key><dict><key>Video</key><string>MUTE</string></dict>
        </dict>
        <key>RendererWorkarounds</key><dict><key>GadgetTV</key><string>NoHTTPS</string></dict>
        <key>ActionResponseTimeouts</key><dict><key>GadgetTV</key><array/></dict>
        <key>RendererSequences</key><dict><key>GadgetTV</key><integer>3</integer></dict>
      </dict></plist>)"));
    fakes::TestDevice gadget({.modelName = "Gadget"});
    EXPECT_EQ(manager_->getCapabilitiesForDevice(gadget), nullptr);
    EXPECT_EQ(manager_->getWorkaroundsForDevice(gadget), nullptr);
    EXPECT_EQ(manager_->getResponseTimeoutsForDevice(gadget), nullptr);
    EXPECT_EQ(manager_->getSequencesForDevice(gadget), nullptr);
    // Gadget 2 matches its own well-formed model-name row, so it gets an object whose video flags
    // are MUTE, worth 64.
    fakes::TestDevice gadget2({.modelName = "Gadget 2"});
    ASSERT_TRUE(manager_->getCapabilitiesForDevice(gadget2));
    EXPECT_EQ(manager_->getCapabilitiesForDevice(gadget2)->getCapabilitiesForMediaType(kVideo), 64);
}

TEST_F(OVLRendererCapabilitiesLookups, UnusableDataLeavesTheTablesAlone) {
    createWithStandardList();
    // Covers empty text, non-plist text, a cut-short document, a non-dictionary root, a missing or
    // mistyped Aliases table, a mistyped ExtensionMappings table, and a binary header followed by
    // junk.
    const char* bad[] = {
        "",
        "not a property list",
        "<plist version=\"1.0\"><dict><key>Aliases</key><dict>",             // cut short
        "<plist version=\"1.0\"><array><string>x</string></array></plist>",  // not a dictionary
        "<plist version=\"1.0\"><dict><key>RendererCapabilities</key><dict/></dict></plist>",  // no Aliases
        "<plist version=\"1.0\"><dict><key>Aliases</key><array/><key>RendererCapabilities</key><dict/>"
        "</dict></plist>",  // Aliases not a dictionary
        "<plist version=\"1.0\"><dict><key>Aliases</key><dict/><key>RendererCapabilities</key><dict/>"
        "<key>ExtensionMappings</key><string>x</string></dict></plist>",
        "bplist00\x01\x02\x03garbage",
    };
    // After each rejected load, the standard list loaded first must still resolve Samsung, so a
    // failed load never leaves the tables half replaced.
    for (const char* data : bad) {
        SCOPED_TRACE(data);
        EXPECT_FALSE(manager_->setDevicesListFromData(data));
        fakes::TestDevice samsung({.modelName = "UE55ES8000"});
        EXPECT_EQ(manager_->aliasForRendererDevice(samsung), "SamsungTV");
    }
}

}  // namespace
}  // namespace orv
