/*
 * Checks how the manager resolves a renderer's alias from its description fields, comparing both
 * the answer and what is written back into the device. Each case builds a test device from
 * optional fields, where an absent field and an empty string are different inputs, and check()
 * compares the result of aliasForRendererDevice with the device's alias afterwards. Brand rules
 * write their alias into the device, while the pattern tables of the applied list only answer;
 * isMediaRendererSupported is what stores a table's answer. Lists come from the standard text,
 * from inline data, or are left out entirely.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/CapabilitiesTestSupport.h"

namespace orv {
namespace {

using Field = std::optional<std::string>;
// Shorthand for an expected absent alias, in either the answer or the stored value.
constexpr std::nullopt_t none = std::nullopt;

// A result with no stored alias marks an answer that came from a table rather than from a brand
// rule.
struct AliasCase {
    const char* name;
    fakes::DeviceFields device;
    Field result;  // what resolution answers
    Field stored;  // the device's alias afterwards
};

class OVLRendererAliasResolution : public fakes::CapabilitiesManagerFixture {
protected:
    // The answer is compared first and the stored alias only afterwards, because resolving is what
    // may write the alias into the device.
    void check(const AliasCase& c) {
        SCOPED_TRACE(c.name);
        fakes::TestDevice device(c.device);
        EXPECT_EQ(manager_->aliasForRendererDevice(device), c.result);
        EXPECT_EQ(device->alias(), c.stored);
    }
};

// In every case but one, the answer is also written into the device. The exception is a set that
// the tables name: there the brand rule steps aside and the answer comes from a table without
// being stored. Absent and empty fields differ, since two cases with the same friendly name
// resolve differently only because the other fields are empty strings in one of them. A device
// that already carries an alias gets it back unchanged.
TEST_F(OVLRendererAliasResolution, BrandRules) {
    createWithStandardList();
    const AliasCase cases[] = {
        {"ROKU is kept whatever else", {.alias = "ROKU", .manufacturer = "Sony Corporation"}, "ROKU", "ROKU"},
        {"Cast by Google", {.alias = "CAST", .manufacturer = "Google Inc."}, "CASTGoogle", "CASTGoogle"},
        {"Cast by another maker", {.alias = "CAST", .manufacturer = "Acme"}, "CAST", "CAST"},
        {"the maker's app", {.manufacturer = "Orvanelle BV"}, "ANDROIDTV", "ANDROIDTV"},
        {"the maker's Fire TV app",
         {.alias = "FireTVOON", .manufacturer = "Orvanelle BV"},
         "FireTVOON",
         "FireTVOON"},
        {"Hisense by model name", {.modelName = "HisenseRenderer"}, "HisenseTV", "HisenseTV"},
        {"Hisense by maker", {.manufacturer = "Hisense"}, "HisenseTV", "HisenseTV"},
        {"Hisense by friendly name", {.friendlyName = "Smart TV"}, "HisenseTV", "HisenseTV"},
        {"Hisense: present but empty fields",
         {.friendlyName = "Living Room TV", .manufacturer = "", .modelName = "", .modelNumber = ""},
         "HisenseTV",
         "HisenseTV"},
        {"Hisense: missing fields are not empty", {.friendlyName = "Living Room TV"}, none, none},
        {"TCL by maker", {.manufacturer = "Novatek"}, "TCLTV", "TCLTV"},
        {"TCL: ACCESS SDK",
         {.manufacturer = "ACCESS CO., LTD.", .modelName = "NFLC SDK v1.5"},
         "TCLTV",
         "TCLTV"},
        {"Toshiba by friendly name, any case", {.friendlyName = "Bedroom toshiba"}, "ToshibaTV", "ToshibaTV"},
        {"Toshiba: the ACCESS renderer",
         {.manufacturer = "ACCESS CO., LTD.",
          .manufacturerURL = "http://www.access-company.com/",
          .modelName = "-",
          .modelDescription = "IPI Media Renderer",
          .modelURL = "http://www.access-company.com/"},
         "ToshibaTV",
         "ToshibaTV"},
        {"Arcelik", {.modelName = "mediaCTRL", .modelURL = "http://www.awox.com"}, "ARCELIK", "ARCELIK"},
        {"Arcelik rule skips Philips sets",
         {.friendlyName = "Philips 55", .modelName = "mediaCTRL", .modelURL = "http://www.awox.com"},
         "PhilipsTV",
         none},
        {"Sharp by chip maker host",
         {.manufacturerURL = "www.mstarsemi.com", .modelURL = "www.mstarsemi.com"},
         "SharpTV",
         "SharpTV"},
        {"LG by maker", {.manufacturer = "LG Electronics"}, "LGDLNATV", "LGDLNATV"},
        {"LG by maker address", {.manufacturerURL = "http://www.lge.com"}, "LGDLNATV", "LGDLNATV"},
        {"LG by model address", {.modelURL = "http://www.lge.com/"}, "LGDLNATV", "LGDLNATV"},
        {"LG native app keeps its alias",
         {.alias = "LGTVNative", .manufacturer = "LG Electronics"},
         "LGTVNative",
         "LGTVNative"},
        {"a later rule overwrites an earlier one",
         {.manufacturer = "Sony Corporation", .modelName = "Renderer"},
         "SonyTV",
         "SonyTV"},
        {"Sony by address", {.manufacturerURL = "http://www.sony.net/"}, "SonyTV", "SonyTV"},
        {"Philips OLED", {.friendlyName = "55OLED803/12"}, "PhilipsTV", "PhilipsTV"},
        {"OLED found only case-insensitively", {.friendlyName = "55oled803/12"}, none, none},
        {"OLED without a slash after it", {.friendlyName = "/OLED TV"}, none, none},
        {"OLED rule needs no alias yet",
         {.friendlyName = "OLED 55/12", .manufacturer = "Hisense"},
         "HisenseTV",
         "HisenseTV"},
        {"a stored alias is answered again",
         {.alias = "SamsungTV", .modelName = "Rygel"},
         "SamsungTV",
         "SamsungTV"},
    };
    // Each case builds its own device, so a stored alias never carries over from one case to the
    // next.
    for (const auto& c : cases) check(c);
}

// No case here stores an alias, because every answer comes from the standard list's pattern
// tables. Unanchored patterns are searched anywhere in the field, while anchored ones must match
// from the start. Matching keeps letter case, so a lower-case model name finds nothing. The maker
// table is consulted before the plain alias table, which is why the same player model resolves by
// maker for one brand and falls through to the alias table for an unknown maker.
TEST_F(OVLRendererAliasResolution, PatternTablesOfTheStandardList) {
    createWithStandardList();
    const AliasCase cases[] = {
        {"Samsung model number", {.modelName = "UE55ES8000"}, "SamsungTV", none},
        {"Samsung QLED", {.modelName = "QE55Q7FAM"}, "SamsungTV", none},
        {"Samsung renderer name", {.modelName = "Samsung DTV DMR"}, "SamsungTV", none},
        {"Sony Bravia", {.modelName = "KD-55XE9005"}, "SonyTV", none},
        {"LG renderer", {.modelName = "LG TV"}, "LGDLNATV", none},
        {"WD model row beside its alias", {.modelName = "WD TV Live Hub"}, "WDTV", none},
        {"Xbox", {.modelName = "Xbox One"}, "Xbox360", none},
        {"an unanchored pattern is searched", {.modelName = "Rygel 0.40"}, "Rygel", none},
        {"an anchored pattern is not", {.modelName = "The Proximus Media Player"}, none, none},
        {"patterns are case-sensitive", {.modelName = "rygel"}, none, none},
        {"Sharp through its substitute model name",
         {.friendlyName = "SHARPTV 60", .modelName = "NFLC SDK v1.5"},
         "SharpTV",
         none},
        {"the same SDK without Sharp's name", {.modelName = "NFLC SDK v1.5"}, "IPIMediaRenderer", none},
        {"Philips by description", {.modelDescription = "Philips TV DMR"}, "PhilipsTV", none},
        {"philips in any case in the friendly name", {.friendlyName = "Salon pHiLiPs"}, "PhilipsTV", none},
        {"TP Vision", {.friendlyName = "TPVision 2k15"}, "PhilipsTV", none},
        {"Philips model code in the friendly name",
         {.friendlyName = "55pus7600/12 living"},
         "PhilipsTV",
         none},
        {"Philips TV without model name",
         {.friendlyName = "My Philips TV", .modelName = ""},
         "PhilipsTV",
         none},
        {"Panasonic by maker", {.manufacturer = "Panasonic", .modelName = "DMP-BDT"}, "PanasonicTV", none},
        {"Panasonic ACCESS renderer", {.manufacturer = "ACCESS CO.", .modelName = "-"}, "PanasonicTV", none},
        {"Panasonic on the chip maker's host",
         {.modelName = "SmartTV", .modelURL = "www.mstarsemi.com"},
         "PanasonicTV",
         none},
        {"Blu-ray player by Panasonic",
         {.manufacturer = "Panasonic", .modelName = "Blu-ray Disc Player"},
         "PanasonicTV",
         none},
        {"Blu-ray player by Sony through the maker table",
         {.manufacturer = "Sony", .modelName = "Blu-ray Disc Player"},
         "SonyTV",
         none},
        {"Blu-ray player by anyone else through the alias table",
         {.manufacturer = "Acme", .modelName = "Blu-ray Disc Player"},
         "SonyTV",
         none},
        {"Samsung fallback", {.manufacturer = "SAMSUNGTV Co", .modelName = "zz"}, "SamsungTV", none},
        {"Sony fallback", {.manufacturer = "Sony Europe", .modelName = "zz"}, "SonyTV", none},
        {"IPI fallback",
         {.modelName = "zz", .modelDescription = "IPI Media Renderer"},
         "IPIMediaRenderer",
         none},
        {"an unknown device",
         {.friendlyName = "Box", .manufacturer = "Acme", .modelName = "Gizmo 3000"},
         none,
         none},
        {"a device without fields", {}, none, none},
    };
    for (const auto& c : cases) check(c);
}

// With no list applied, a few maker and friendly-name fallbacks still answer without storing, and
// brand rules still store. A model that only the pattern tables would know resolves to nothing.
TEST_F(OVLRendererAliasResolution, FallbacksWithoutAnyList) {
    create();
    const AliasCase cases[] = {
        {"Panasonic by maker", {.manufacturer = "Panasonic Corp", .modelName = "x"}, "PanasonicTV", none},
        {"Panasonic by friendly name",
         {.friendlyName = "panasonic viera", .modelName = "x"},
         "PanasonicTV",
         none},
        {"brand rules need no list", {.manufacturer = "LG Electronics"}, "LGDLNATV", "LGDLNATV"},
        {"nothing else resolves", {.modelName = "UE55ES8000"}, none, none},
    };
    for (const auto& c : cases) check(c);
}

// Rows are tried in the order written, not sorted by key. For maker Acme and model 'Box 2', the
// first matching maker row '^Box' has an Acme entry and answers 'AcmeBox'. For maker Other, the
// search moves on to the alias table, where '^Box 2' is written first and so answers 'Second'.
TEST_F(OVLRendererAliasResolution, FirstMatchingKeyWinsInListOrder) {
    create();
    // The load must succeed even though the alias table holds a pattern that cannot compile; that
    // row is skipped instead of failing the whole list.
    ASSERT_TRUE(manager_->setDevicesListFromData(R"(<plist version="1.0"><dict>
        <key>AliasesByManufacturer</key><dict>
          <key>^Box</key><dict><key>Acme</key><string>AcmeBox</string></dict>
          <key>^Box 2</key><dict><key>Other</key><string>OtherBox</string></dict>
        </dict>
        <key>Aliases</key><dict>
          <key>^Box 2</key><string>Second</string>
          <key>^Box</key><string>First</string>
          <key>[unclosed</key><string>Broken</string>
        </dict>
        <key>RendererCapabilities</key><dict/>
      </dict></plist>)"));
    const AliasCase cases[] = {
        {"maker table row matches and names the maker",
         {.manufacturer = "Acme", .modelName = "Box 2"},
         "AcmeBox",
         none},
        // The first matching maker row decides; a later row for "Other" is not consulted.
        {"first maker row lacks the maker", {.manufacturer = "Other", .modelName = "Box 2"}, "Second", none},
        {"alias table keeps its own order", {.modelName = "Box 2"}, "Second", none},
        {"a broken pattern is skipped", {.modelName = "[unclosed"}, none, none},
    };
    for (const auto& c : cases) check(c);
}

// The same unanchored pattern is found at the start of a very long model name but not at its end,
// so long names are shortened before matching and a match past the cut is lost.
TEST_F(OVLRendererAliasResolution, LongNamesAreCutBeforeMatching) {
    createWithStandardList();
    fakes::TestDevice head({.modelName = "Rygel" + std::string(5000, 'x')});
    EXPECT_EQ(manager_->aliasForRendererDevice(head), "Rygel");
    fakes::TestDevice tail({.modelName = std::string(5000, 'x') + "Rygel"});
    EXPECT_EQ(manager_->aliasForRendererDevice(tail), std::nullopt);
}

TEST_F(OVLRendererAliasResolution, SupportCheckStoresTheAlias) {
    createWithStandardList();
    // Without supported aliases set, support is not limited.
    EXPECT_FALSE(manager_->isMediaRendererSupportLimited());

    fakes::TestDevice philips({.friendlyName = "Philips 42PFL"});
    EXPECT_TRUE(manager_->isMediaRendererSupported(philips));
    EXPECT_EQ(philips->alias(), "PhilipsTV");

    // An empty stored alias does not survive: the device is refused and afterwards reports no
    // alias at all.
    fakes::TestDevice unknown({.alias = "", .manufacturer = "Acme", .modelName = "Gizmo"});
    EXPECT_FALSE(manager_->isMediaRendererSupported(unknown));
    EXPECT_EQ(unknown->alias(), std::nullopt);
}

// A record as UPnP discovery builds it. The brand rule's alias goes into the record, and
// the record's alias is what later passes and the record's own answers go by; a table's
// answer is stored only by the support check, and is then kept across a new list.
TEST_F(OVLRendererAliasResolution, RecordKeepsItsAlias) {
    createWithStandardList();
    // The record is built the way discovery builds it, and the maker is set afterwards so that the
    // maker-based brand rule applies.
    auto lg = OVLRendererDevice::initWithFriendlyName("[LG] webOS TV", "OLED55C9PLA", "55C9",
                                                      "http://127.0.0.1:1400/description.xml", "uuid:0001",
                                                      std::nullopt);
    lg->setManufacturer("LG Electronics");
    // Whether the record needs a proxy follows its stored alias: it is false before resolution and
    // true once the brand rule has stored that alias.
    ASSERT_FALSE(lg->needsProxy());
    EXPECT_EQ(manager_->aliasForRendererDevice(*lg), "LGDLNATV");
    EXPECT_EQ(lg->alias(), "LGDLNATV");
    EXPECT_TRUE(lg->needsProxy());
    // Workarounds are looked up for the record by its stored alias.
    auto workarounds = manager_->getWorkaroundsForDevice(*lg);
    ASSERT_TRUE(workarounds);
    EXPECT_TRUE(workarounds->isWorkaroundEnabled("DelayAfterStoppingImage"));

    auto samsung = OVLRendererDevice::initWithFriendlyName(
        "Living room", "UE55ES8000", std::nullopt, "http://127.0.0.1:7676/dmr", "uuid:0002", std::nullopt);
    EXPECT_EQ(manager_->aliasForRendererDevice(*samsung), "SamsungTV");
    // A table answer leaves the record untouched until the support check stores it.
    EXPECT_EQ(samsung->alias(), std::nullopt);
    EXPECT_TRUE(manager_->isMediaRendererSupported(*samsung));
    EXPECT_EQ(samsung->alias(), "SamsungTV");

    // The new list holds only the gadget row. Both records still answer from their stored aliases,
    // while a fresh device with the same model resolves to nothing.
    ASSERT_TRUE(manager_->setDevicesListFromData(fakes::gadgetList("GadgetTV")));
    EXPECT_EQ(manager_->aliasForRendererDevice(*samsung), "SamsungTV");
    EXPECT_EQ(manager_->aliasForRendererDevice(*lg), "LGDLNATV");
    fakes::TestDevice fresh({.modelName = "UE55ES8000"});
    EXPECT_EQ(manager_->aliasForRendererDevice(fresh), std::nullopt);
}

// The supported-alias limit is set before the list is applied, and the applied alias table then
// holds only the allowed alias's rows. A device the tables would have named under another alias is
// refused and stores nothing. A brand rule, however, still stores its alias before the limit
// refuses the device.
TEST_F(OVLRendererAliasResolution, SupportedAliasesLimitTheTableAndTheAnswer) {
    create();
    manager_->setSupportedAliases({"SonyTV"});
    ASSERT_TRUE(manager_->setDevicesListFromData(OVLStandardCapabilitiesText()));
    EXPECT_TRUE(manager_->isMediaRendererSupportLimited());
    EXPECT_EQ(manager_->aliases().size(), 12u);  // only the SonyTV rows of the 67

    fakes::TestDevice sony({.modelName = "KDL-40W605B"});
    EXPECT_TRUE(manager_->isMediaRendererSupported(sony));
    fakes::TestDevice samsung({.modelName = "UE55ES8000"});
    EXPECT_FALSE(manager_->isMediaRendererSupported(samsung));
    EXPECT_EQ(samsung->alias(), std::nullopt);
    // A brand rule still names an LG set, which the limit then refuses.
    fakes::TestDevice lg({.manufacturer = "LG Electronics"});
    EXPECT_FALSE(manager_->isMediaRendererSupported(lg));
    EXPECT_EQ(lg->alias(), "LGDLNATV");
}

}  // namespace
}  // namespace orv
