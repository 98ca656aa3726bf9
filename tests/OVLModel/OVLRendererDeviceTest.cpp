/*
 * Tests for the OVLRendererDevice record: its start values, the fields derived on assignment
 * (short name from the friendly name, host from the location), the alias and product-cap rules for
 * URL length, HLS and proxying, UUID matching, the "nil" text helpers, and the description
 * dictionary and text. FamilyDevice overrides alias, mrType and descriptionDict, showing that the
 * base's rules and dictionary go through these virtuals. The last test shows that every permission
 * assignment reaches subscribers of the observable.
 */
#include <gtest/gtest.h>

#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLCodec.h"

using namespace orv;

namespace {

using OptString = std::optional<std::string>;

// A family that answers its own alias and code, as the TV families do.
class FamilyDevice : public OVLRendererDevice {
public:
    // Answers a fixed alias whatever is stored, so the base's alias-dependent rules see this value
    // rather than the one set through setAlias.
    OptString alias() const override { return "FireTV"; }
    // Returns the stored kind so that setMrType still takes effect through this override.
    OVLRendererKind mrType() const override { return storedMrType(); }
    // Nests the base dictionary under "super" and adds one key. The test at 300 expects the nested
    // "class" to be "FamilyDevice", so the base reports the dynamic class name.
    platform::ValueDictionary descriptionDict() const override {
        return platform::ValueDictionary{{"super", OVLRendererDevice::descriptionDict()},
                                         {"ipAddress", "10.0.0.9"}};
    }
};

}  // namespace

TEST(OVLRendererDevice, FreshRecordHasTheStartValues) {
    OVLRendererDevice device;
    EXPECT_EQ(device.resolution(), "");
    EXPECT_EQ(device.maxDLNAURLLength(), 5000);
    EXPECT_EQ(device.connectionPermissionState(), OVLConnectionPermissionState::NoAnswer);
    EXPECT_EQ(device.priority(), 0u);
    EXPECT_EQ(device.mrType(), OVLRendererKind::UPnPRenderer);
    EXPECT_FALSE(device.isIOSDevice());
    EXPECT_TRUE(device.isActive());
    EXPECT_EQ(device.deviceType(), OVLPlayerDeviceType::Renderer);
    EXPECT_FALSE(device.supportsNativeHLS());
    EXPECT_FALSE(device.needsProxy());
    EXPECT_FALSE(device.protocolInfo());
    // The default codec list holds exactly one entry, equal to the codec built from the server
    // string "0/0/0".
    ASSERT_EQ(device.supportedCodecs().size(), 1u);
    EXPECT_EQ(device.supportedCodecs()[0], OVLCodec::codecWithServerString("0/0/0"));
    // The optional operations report "not implemented" on the base record.
    EXPECT_FALSE(device.isConnected());
    EXPECT_FALSE(device.setPlaybackURL("http://x").has_value());
}

TEST(OVLRendererDevice, LocalMachineRecord) {
    OVLRendererDevice device;
    // The UUID "iOS" alone turns the record into the local machine: its kind becomes LocalDevice
    // and isIOSDevice becomes true.
    device.setUuid("iOS");
    EXPECT_EQ(device.mrType(), OVLRendererKind::LocalDevice);
    EXPECT_TRUE(device.isIOSDevice());
}

// The short name is the text before the first blank. A leading blank gives "", tab and no-break
// space both split, a newline does not split, and a null name stays null. name() always echoes the
// friendly name.
TEST(OVLRendererDevice, ShortNameIsTheFirstWord) {
    struct Case {
        OptString name;
        OptString shortName;
    };
    const Case cases[] = {
        {"Living Room TV", "Living"},
        {" Leading blank", ""},
        {"Single", "Single"},
        {"Tab\tName", "Tab"},
        {"No\u00a0Break", "No"},
        {"Line\nBreak", "Line\nBreak"},
        {"", ""},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("<null>"));
        OVLRendererDevice device;
        device.setFriendlyName(c.name);
        EXPECT_EQ(device.shortName(), c.shortName);
        EXPECT_EQ(device.name(), c.name);
    }
}

// The host is first set to "stale" to show that a location without a parseable host clears it to
// null rather than keeping the old value. Brackets are stripped from an IPv6 host.
TEST(OVLRendererDevice, LocationSetsTheHost) {
    struct Case {
        OptString location;
        OptString host;
    };
    const Case cases[] = {
        {"http://192.168.1.20:49152/description.xml", "192.168.1.20"},
        {"http://[fe80::1]:8008/setup", "fe80::1"},
        {"not a url", std::nullopt},
        {"/relative/path.xml", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location.value_or("<null>"));
        OVLRendererDevice device;
        device.setHost("stale");
        device.setLocation(c.location);
        EXPECT_EQ(device.location(), c.location);
        EXPECT_EQ(device.host(), c.host);
    }
}

// The first row shows that the product cap lowers the maximum URL length to 255 and gives native
// HLS without a proxy, even under an alias that otherwise forces a proxy. Some aliases fix the HLS
// or proxy answer whatever is stored, while others, and no alias at all, pass the stored flags
// through.
TEST(OVLRendererDevice, ProxyHLSAndURLLengthRules) {
    struct Case {
        OptString productCap;
        OptString alias;
        bool storedFlags;
        int32_t maxURL;
        bool nativeHLS;
        bool needsProxy;
    };
    const Case cases[] = {
        {"tizen,Y2019", "SamsungTV", false, 255, true, false},
        {std::nullopt, "FireTV", false, 5000, true, false},
        {std::nullopt, "FIRETVDIAL", false, 5000, false, false},
        {std::nullopt, "FIRETVDIAL", true, 5000, true, false},
        {std::nullopt, "SamsungTV", false, 5000, false, true},
        {std::nullopt, "SamsungTVNative", false, 5000, false, true},
        {std::nullopt, "SharpTV", false, 5000, false, true},
        {std::nullopt, "lgdlnatv", false, 5000, false, true},
        {std::nullopt, "CAST", false, 5000, false, false},
        {std::nullopt, "CAST", true, 5000, true, true},
        {std::nullopt, std::nullopt, true, 5000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias.value_or("<null>") + " / " + c.productCap.value_or("<null>"));
        OVLRendererDevice device;
        device.setProductCap(c.productCap);
        device.setAlias(c.alias);
        // The same bool goes into both stored flags, so each pair of rows shows whether an answer
        // depends on what is stored.
        device.setNeedsProxy(c.storedFlags);
        device.setSupportsNativeHLS(c.storedFlags);
        EXPECT_EQ(device.maxDLNAURLLength(), c.maxURL);
        EXPECT_EQ(device.supportsNativeHLS(), c.nativeHLS);
        EXPECT_EQ(device.needsProxy(), c.needsProxy);
    }
}

// A record without a UUID matches nothing, including null, and matching is case-sensitive.
// nilOrString maps only the exact text "nil" back to null, the reverse of nullToString.
TEST(OVLRendererDevice, UuidMatchingAndNilTexts) {
    OVLRendererDevice device;
    EXPECT_FALSE(device.matchesUUID("abc"));
    EXPECT_FALSE(device.matchesUUID(std::nullopt));
    device.setUuid("abc");
    EXPECT_TRUE(device.matchesUUID("abc"));
    EXPECT_FALSE(device.matchesUUID("ABC"));

    EXPECT_EQ(OVLRendererDevice::nullToString(std::nullopt), "nil");
    EXPECT_EQ(OVLRendererDevice::nullToString("x"), "x");
    EXPECT_EQ(OVLRendererDevice::nilOrString("nil"), std::nullopt);
    EXPECT_EQ(OVLRendererDevice::nilOrString(std::nullopt), std::nullopt);
    EXPECT_EQ(OVLRendererDevice::nilOrString("Nil"), "Nil");
}

// A fresh record gives 21 entries, all strings: unset optional texts read "nil", resolution reads
// "", priority reads "0" and the booleans read "no".
TEST(OVLRendererDevice, DescriptionDictionaryOfAFreshAndAFilledRecord) {
    OVLRendererDevice fresh;
    auto d = fresh.descriptionDict();
    EXPECT_EQ(d.size(), 21u);
    for (const auto& [key, value] : d) ASSERT_TRUE(value.isString()) << key;
    EXPECT_EQ(d["class"], "OVLRendererDevice");
    for (const char* key :
         {"friendlyName", "modelName", "modelNumber", "location", "iconURL", "alias", "uuid", "manufacturer",
          "modelURL", "modelDescription", "shortName", "host", "name"})
        EXPECT_EQ(d[key], "nil") << key;
    EXPECT_EQ(d["resolution"], "");
    EXPECT_EQ(d["priority"], "0");
    for (const char* key : {"needsProxy", "useRenderingControlService", "canControlVolume", "canMute",
                            "hasReceivedServicesData"})
        EXPECT_EQ(d[key], "no") << key;

    OVLRendererDevice filled;
    filled.setFriendlyName("Den TV");
    filled.setLocation("http://10.0.0.5:1400/d.xml");
    filled.setAlias("SonyTV");
    // The largest uint64_t value must print in full as unsigned decimal.
    filled.setPriority(18446744073709551615ULL);
    filled.setCanMute(true);
    auto f = filled.descriptionDict();
    EXPECT_EQ(f["shortName"], "Den");
    EXPECT_EQ(f["name"], "Den TV");
    EXPECT_EQ(f["host"], "10.0.0.5");
    EXPECT_EQ(f["priority"], "18446744073709551615");
    // needsProxy reads "yes" although it was never set, so the dictionary reports the alias rule
    // rather than the stored flag.
    EXPECT_EQ(f["needsProxy"], "yes");
    EXPECT_EQ(f["canMute"], "yes");
}

TEST(OVLRendererDevice, DescriptionText) {
    // The arguments are friendly name, model name, model number, location and UUID. In the
    // description, text fields are quoted and missing ones print as "(null)", while UUID and
    // location are unquoted. Unlike a default-constructed record, this one reports native HLS
    // support.
    auto device = OVLRendererDevice::initWithFriendlyName("Kitchen", "Model X", "7", "http://1.2.3.4/d.xml",
                                                          "u-1", std::nullopt);
    EXPECT_EQ(device->description(),
              "OVLRendererDevice {friendlyName=\"Kitchen\", modelName=\"Model X\", UUID=u-1, "
              "location=http://1.2.3.4/d.xml, manufacturer=\"(null)\", manufacturerURL=\"(null)\", "
              "modelURL=\"(null)\"}");
    EXPECT_TRUE(device->supportsNativeHLS());
    EXPECT_EQ(device->host(), "1.2.3.4");
}

// Calls through a base pointer reach the overrides: the kind set by setMrType comes back, and the
// HLS and proxy answers follow the subclass's fixed alias, not the one stored at 293. isEqual
// holds against itself and fails against a fresh base record.
TEST(OVLRendererDevice, FamiliesOverrideThroughTheBase) {
    auto family = std::make_shared<FamilyDevice>();
    family->setMrType(OVLRendererKind::ReceiverApp);
    family->setAlias("SamsungTV");  // stored, but the family answers its own alias
    std::shared_ptr<OVLRendererDevice> base = family;
    EXPECT_EQ(base->mrType(), OVLRendererKind::ReceiverApp);
    EXPECT_FALSE(base->needsProxy());
    EXPECT_TRUE(base->supportsNativeHLS());
    auto d = base->descriptionDict();
    ASSERT_TRUE(d["super"].isDictionary());
    EXPECT_EQ(d["super"]["class"], "FamilyDevice");
    EXPECT_EQ(d["super"]["alias"], "FireTV");
    EXPECT_TRUE(base->isEqual(*family));
    EXPECT_FALSE(base->isEqual(OVLRendererDevice()));
}

// The setter notifies on every assignment, including a repeat of the same value, and the getter
// returns the last one. The subscription object is held for the test's scope.
TEST(OVLRendererDevice, EveryPermissionAssignmentIsObserved) {
    OVLRendererDevice device;
    std::vector<OVLConnectionPermissionState> seen;
    auto subscription = device.connectionPermissionStateObservable().subscribe(
        [&](const OVLConnectionPermissionState& s) { seen.push_back(s); });
    device.setConnectionPermissionState(OVLConnectionPermissionState::Denied);
    device.setConnectionPermissionState(OVLConnectionPermissionState::Denied);
    device.setConnectionPermissionState(OVLConnectionPermissionState::WrongPIN);
    EXPECT_EQ(seen, (std::vector<OVLConnectionPermissionState>{OVLConnectionPermissionState::Denied,
                                                               OVLConnectionPermissionState::Denied,
                                                               OVLConnectionPermissionState::WrongPIN}));
    EXPECT_EQ(device.connectionPermissionState(), OVLConnectionPermissionState::WrongPIN);
}
