/*
 * Exercises a cache of codecs, containers and protocols stored per player-device name rather than
 * per device, so every device resolving to the same name shares one entry. Updates replace a
 * kind's entry, and `writeCache` persists everything as a CodecCache plist in the library. A new
 * cache instance reads that file back, and a CodecCache plist shipped in the resources seeds the
 * first run. The fixture builds the cache lazily, so a case can place resource files before the
 * cache reads them, and `restart` stands in for a new process.
 */
#include "OVLModel/OVLPlayerCapabilitiesCache.h"

#include <gtest/gtest.h>

#include "fakes/CapabilitiesTestSupport.h"
#include "OVLCommon/OVLResourceManager.h"
#include "OVLModel/OVLCodec.h"
#include "fakes/LogCapture.h"

namespace orv {
namespace {

using Strings = std::vector<std::string>;

// A player device that is not a renderer record.
class PlainPlayerDevice : public OVLPlayerDevice {
public:
    // Reports no capabilities at all, so only its device type can decide the name the cache gives
    // it.
    explicit PlainPlayerDevice(OVLPlayerDeviceType type) : type_(type) {}
    std::optional<std::string> name() const override { return "plain"; }
    std::optional<std::string> uuid() const override { return "plain-uuid"; }
    std::vector<const OVLCodec*> supportedCodecs() const override { return {}; }
    std::vector<std::string> supportedContainers() const override { return {}; }
    std::vector<std::string> supportedProtocols() const override { return {}; }
    OVLPlayerDeviceType deviceType() const override { return type_; }
    std::optional<std::string> protocolInfo() const override { return std::nullopt; }
    std::string description() const override { return "plain"; }

private:
    OVLPlayerDeviceType type_;
};

class OVLPlayerCapabilitiesCacheTest : public fakes::CapabilitiesManagerFixture {
protected:
    // The cache is not built here; `cache()` builds it on first use, after a case has written its
    // resources.
    void SetUp() override {
        CapabilitiesManagerFixture::SetUp();
        create();
    }
    void TearDown() override {
        // The cache, built from `manager_`, is destroyed before the fixture's own teardown runs.
        cache_.reset();
        CapabilitiesManagerFixture::TearDown();
    }
    // A new process: the cache reads the resource again.
    void restart() { cache_ = std::make_unique<OVLPlayerCapabilitiesCache>(manager_); }
    // Made at first use, after a case has placed its resources.
    OVLPlayerCapabilitiesCache& cache() {
        if (!cache_) restart();
        return *cache_;
    }

    std::unique_ptr<OVLPlayerCapabilitiesCache> cache_;

    // Turns cached codecs back into server strings, so cases can compare them as plain text.
    static Strings serverStrings(const std::vector<const OVLCodec*>& codecs) {
        return OVLCodec::codecStringsArrayWithCodecArray(codecs);
    }
};

// A renderer record with an alias is named by its alias, and one with an unrecognised model and no
// alias is "Unsupported". A local device is "iDevice", while a plain renderer or an unknown device
// type is "Unknown". Key paths join name and kind with a dot.
TEST_F(OVLPlayerCapabilitiesCacheTest, NamesDevicesByKind) {
    fakes::TestDevice samsung({.alias = "SamsungTV", .modelName = "UE55"});
    fakes::TestDevice unknownMaker({.modelName = "NoSuchRendererXYZ"});
    PlainPlayerDevice local(OVLPlayerDeviceType::Local);
    PlainPlayerDevice renderer(OVLPlayerDeviceType::Renderer);
    PlainPlayerDevice other(static_cast<OVLPlayerDeviceType>(7));

    EXPECT_EQ(cache().playerDeviceName(samsung), "SamsungTV");
    EXPECT_EQ(cache().playerDeviceName(unknownMaker), "Unsupported");
    EXPECT_EQ(cache().playerDeviceName(local), "iDevice");
    EXPECT_EQ(cache().playerDeviceName(renderer), "Unknown");
    EXPECT_EQ(cache().playerDeviceName(other), "Unknown");
    EXPECT_EQ(OVLPlayerCapabilitiesCache::keyPathForPlayerDeviceWithName("SamsungTV", "codecs"), "SamsungTV.codecs");
}

TEST_F(OVLPlayerCapabilitiesCacheTest, DevicesOfOneKindShareWhatTheFirstReported) {
    fakes::TestDevice first({.alias = "SamsungTV", .friendlyName = "Living room"});
    fakes::TestDevice second({.alias = "SamsungTV", .friendlyName = "Bedroom"});
    fakes::TestDevice other({.alias = "SonyTV"});
    fakes::LogCapture log;

    // The "garbage" string is dropped and only the two valid codecs are kept. `second` shares
    // `first`'s alias, so it reads all three kinds.
    cache().updateCodecs({"2/13/1", "2/14/1", "garbage"}, first);
    cache().updateContainers({"mp4", "ts"}, first);
    cache().updateProtocols({"http-get:*:video/mp4:*"}, first);

    EXPECT_EQ(serverStrings(cache().codecsForPlayerDevice(second)), (Strings{"2/13/1", "2/14/1"}));
    EXPECT_EQ(cache().containersForPlayerDevice(second), (Strings{"mp4", "ts"}));
    EXPECT_EQ(cache().protocolsForPlayerDevice(second), (Strings{"http-get:*:video/mp4:*"}));
    // For an alias never written, codecs come back as an empty list but containers as no value at
    // all.
    EXPECT_TRUE(cache().codecsForPlayerDevice(other).empty());
    EXPECT_EQ(cache().containersForPlayerDevice(other), std::nullopt);
    // Three updates for the same name log it only once.
    EXPECT_EQ(log.count("PLAYER DEVICE NAME: SamsungTV"), 1u);

    // A later report replaces the kind's entry for every device of it.
    cache().updateCodecs({"3/13/1"}, second);
    EXPECT_EQ(serverStrings(cache().codecsForPlayerDevice(first)), (Strings{"3/13/1"}));
}

// Both unrecognised models have no alias and resolve to "Unsupported", so a write for one is read
// by the other.
TEST_F(OVLPlayerCapabilitiesCacheTest, RenderersWithoutAliasShareOneEntry) {
    fakes::TestDevice a({.modelName = "NoSuchRendererA"});
    fakes::TestDevice b({.modelName = "NoSuchRendererB"});
    cache().updateContainers({"avi"}, a);
    EXPECT_EQ(cache().containersForPlayerDevice(b), (Strings{"avi"}));
    EXPECT_EQ(cache().cachedValueForPlayerDeviceWithName("Unsupported", "containers"),
              platform::Value(platform::ValueArray{"avi"}));
}

// Writing containers for a new name creates an entry holding only containers; codecs read empty
// and protocols read no value.
TEST_F(OVLPlayerCapabilitiesCacheTest, NewEntryHoldsOnlyTheKindWritten) {
    fakes::TestDevice lg({.alias = "LGDLNATV"});
    cache().updateContainers({"mkv"}, lg);
    EXPECT_TRUE(cache().codecsForPlayerDevice(lg).empty());
    EXPECT_EQ(cache().cachedValueForPlayerDeviceWithName("LGDLNATV", "codecs"), std::nullopt);
    EXPECT_EQ(cache().protocolsForPlayerDevice(lg), std::nullopt);
}

// The written file lands in the library as CodecCache.plist, and a fresh cache built by `restart`
// reads both kinds back from it.
TEST_F(OVLPlayerCapabilitiesCacheTest, WrittenCacheIsReadByTheNextRun) {
    fakes::TestDevice samsung({.alias = "SamsungTV"});
    cache().updateCodecs({"2/13/1"}, samsung);
    cache().updateProtocols({"http-get:*:audio/mpeg:*"}, samsung);
    ASSERT_TRUE(cache().writeCache());
    EXPECT_TRUE(std::filesystem::exists(
        OVLResourceManager::sharedResourceManager().pathForResourceInLibrary("CodecCache", "plist")));

    restart();
    EXPECT_EQ(serverStrings(cache().codecsForPlayerDevice(samsung)), (Strings{"2/13/1"}));
    EXPECT_EQ(cache().protocolsForPlayerDevice(samsung), (Strings{"http-get:*:audio/mpeg:*"}));
}

TEST_F(OVLPlayerCapabilitiesCacheTest, ShippedCacheSeedsTheFirstRun) {
    // The shipped file has one valid entry and one entry that is a string rather than a
    // dictionary. Reading through the invalid entry yields no value.
    fakes::writeText(root_ / "resources" / "CodecCache.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>SonyTV</key><dict><key>containers</key><array><string>mpg</string></array></dict>
  <key>Broken</key><string>not a dictionary</string>
</dict></plist>)");
    fakes::TestDevice sony({.alias = "SonyTV"});
    EXPECT_EQ(cache().containersForPlayerDevice(sony), (Strings{"mpg"}));
    EXPECT_EQ(cache().cachedValueForPlayerDeviceWithName("Broken", "containers"), std::nullopt);
    // An entry that is not a dictionary is replaced by the first write rather than lost in it.
    cache().setCacheValue(platform::ValueArray{"x"}, "Broken", "containers");
    EXPECT_EQ(cache().cachedValueForPlayerDeviceWithName("Broken", "containers"),
              platform::Value(platform::ValueArray{"x"}));
}

}  // namespace
}  // namespace orv
