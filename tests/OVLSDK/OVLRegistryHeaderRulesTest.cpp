#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLSDK/OVLRegistryHeaderRules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "fakes/FakeUPnPEngine.h"
#include "fakes/CapabilitiesTestSupport.h"
#include "fakes/FakeMediaRenderer.h"
#include "fakes/HTTPTestSupport.h"
#include "platform/ManualRunLoop.h"
#include "platform/RunLoop.h"

namespace orv {
namespace {

using fakes::CapabilitiesManagerFixture;

// Expected header values for the workaround row and for the two rows of the alias with its own
// features. They are compared as whole strings, not parsed.
constexpr const char* kToshibaFeatures = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr const char* kSharpMP4Features =
    "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr const char* kSharpMP3Features =
    "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";

// One receiver kind per alias: a Toshiba workaround row, a PNG-as-JPEG mapping, and Sharp.
constexpr const char* kReceiverList = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Aliases</key><dict><key>^Gadget</key><string>ToshibaTV</string></dict>
<key>RendererCapabilities</key><dict>
  <key>ToshibaTV</key><dict><key>Video</key><string>PAUSE</string></dict>
  <key>PngAsJpeg</key><dict><key>Video</key><string>PAUSE</string></dict>
  <key>SharpTV</key><dict><key>Video</key><string>PAUSE</string></dict>
</dict>
<key>RendererWorkarounds</key><dict>
  <key>ToshibaTV</key><array><string>ToshibaSpecificContentFeatures</string></array>
</dict>
<key>ExtensionMappings</key><dict>
  <key>PngAsJpeg</key><dict><key>png</key><string>jpg</string></dict>
</dict>
</dict></plist>
)";

// A record of a given family, as the family device classes report it.
class KindDevice final : public OVLRendererDevice {
public:
    // The kind is fixed at construction, and mrType reports it, so the registry treats the record
    // as that family.
    explicit KindDevice(OVLRendererKind kind) : kind_(kind) {}
    OVLRendererKind mrType() const override { return kind_; }

private:
    OVLRendererKind kind_;
};

struct ReceiverCase {
    const char* name;
    // Also the alias under which the expected features are looked up when `features` is unset.
    std::optional<std::string> alias;  // unset: no receiver at the peer host
    OVLRendererKind kind;
    bool current;  // the receiver is the current renderer
    const char* file;
    const char* contentType;
    // Expected contentFeatures.dlna.org; unset: the media model's answer for the file.
    std::optional<std::string> features;
    // True expects "accept-ranges: bytes"; false expects the header to be absent.
    bool acceptRanges;
    // True expects a content-length equal to the body size; false expects none.
    bool contentLength;
};

class OVLRegistryHeaderRulesTest : public CapabilitiesManagerFixture {
protected:
    void SetUp() override {
        CapabilitiesManagerFixture::SetUp();
        // Every case depends on this list being loaded, so a parse failure stops the test here.
        ASSERT_TRUE(create().setDevicesListFromData(kReceiverList));
    }
    void TearDown() override {
        CapabilitiesManagerFixture::TearDown();
    }

    // Fake renderers are keyed by the record's UUID, or "" without one. Every hook answers a fixed
    // value, so only the record's alias and kind vary between cases.
    std::shared_ptr<OVLMediaControllerWrapper> makeRegistry() {
        OVLMediaControllerWrapper::Services s;
        s.makeRenderer = [](const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<UPnPDeviceData>) {
            auto renderer = std::make_shared<fakes::FakeMediaRenderer>(device->uuid().value_or(""));
            renderer->setRendererDevice(device);
            return renderer;
        };
        // Every UPnP record is known to the UPnP kit.
        // Keeps the alias each record was given.
        s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        s.isMediaRendererSupportLimited = [] { return false; };
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        s.rokuSupport = [] { return true; };
        auto registry = OVLMediaControllerWrapper::create(nullptr, s);
        registry->attachUPnPEngine(std::make_shared<fakes::FakeUPnPEngine>());
        return registry;
    }

    // The UUID and friendly name come from the alias. The loopback host is what lets a request
    // from curl be matched to this record.
    static std::shared_ptr<OVLRendererDevice> receiver(const std::string& alias, OVLRendererKind kind) {
        auto device = std::make_shared<KindDevice>(kind);
        device->setUuid("uuid-" + alias);
        device->setFriendlyName(alias + " receiver");
        device->setAlias(alias);
        device->setHost(std::string("127.0.0.1"));
        return device;
    }

    platform::ManualRunLoop loop_;
};

// With no receiver, the features are the media model's answer for an empty alias. The mapped case
// serves photo.png as image/jpeg with the features of "photo.png.jpg" and no accept-ranges. Only
// the current OVLRendererKind::Roku receiver gets a content-length.
TEST_F(OVLRegistryHeaderRulesTest, FileAnswersCarryTheHeadersOfTheRequestingReceiverKind) {
    const std::vector<ReceiverCase> cases = {
        {"unknown host", std::nullopt, OVLRendererKind::UPnPRenderer, false, "clip.mp4", "video/mp4", std::nullopt,
         true, false},
        {"Toshiba", "ToshibaTV", OVLRendererKind::UPnPRenderer, false, "clip.mp4", "video/mp4", kToshibaFeatures, true,
         false},
        {"Sharp video", "SharpTV", OVLRendererKind::UPnPRenderer, false, "clip.mp4", "video/mp4", kSharpMP4Features,
         true, false},
        {"Sharp audio", "SharpTV", OVLRendererKind::UPnPRenderer, false, "song.mp3", "audio/mpeg", kSharpMP3Features,
         true, false},
        // The mapped extension decides type and features; the PNG's own bytes are served.
        {"extension mapping", "PngAsJpeg", OVLRendererKind::UPnPRenderer, false, "photo.png", "image/jpeg",
         OVLMediaItem::dlnaExtensionsForFileAtPath("photo.png.jpg", "PngAsJpeg"), false, false},
        {"current Roku", "RokuPlayer", OVLRendererKind::Roku, true, "clip.mp4", "video/mp4", std::nullopt, true, true},
        {"current DLNA renderer", "DLNA", OVLRendererKind::UPnPRenderer, true, "clip.mp4", "video/mp4", std::nullopt,
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = makeRegistry();
        if (c.alias) {
            auto device = receiver(*c.alias, c.kind);
            registry->addMediaRenderer(device);
            if (c.current) {
                ASSERT_TRUE(registry->setCurrentDevice(device, true));
            }
        }
        fakes::TestServer ts;
        ts.config.rokuSupport = [] { return true; };
        // The rules reach the registry through a lambda holding the shared pointer, so each lookup
        // at request time sees this case's registry and records.
        ts.config.receiverRules = std::make_shared<OVLRegistryHeaderRules>([registry] { return registry; }, manager_);
        ts.start();
        // A known length lets the body and any content-length be checked exactly.
        const std::string content(1234, 'x');
        auto path = ts.serve(std::string("media/") + c.file, content);
        auto url = ts.server->URLForLocalPath(path.string());
        ASSERT_TRUE(url);

        auto answer = fakes::curl(*url);
        ASSERT_EQ(answer.exitCode, 0);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, content);
        EXPECT_EQ(answer.header("content-type"), c.contentType);
        // When the case leaves features unset, the expectation is the media model's answer for the
        // file under the case's alias, or "" when there is no receiver.
        auto features = c.features ? c.features : OVLMediaItem::dlnaExtensionsForFileAtPath(c.file, c.alias.value_or(""));
        ASSERT_TRUE(features);  // every kind here answers some DLNA fourth field
        EXPECT_EQ(answer.header("contentfeatures.dlna.org"), features);
        EXPECT_EQ(answer.header("accept-ranges"), c.acceptRanges ? std::optional<std::string>("bytes") : std::nullopt);
        EXPECT_EQ(answer.header("content-length"),
                  c.contentLength ? std::optional<std::string>(std::to_string(content.size())) : std::nullopt);
    }
}

// The server the SDK starts asks the shared registry who is asking.
TEST_F(OVLRegistryHeaderRulesTest, InstalledRulesAnswerFromTheSharedRegistry) {
    // Unlike the first test, these rules come from OVLSDKRoot::makeReceiverHeaderRules and are
    // queried directly, without a server.
    auto registry = makeRegistry();
    auto device = receiver("RokuPlayer", OVLRendererKind::Roku);
    registry->addMediaRenderer(device);
    ASSERT_TRUE(registry->setCurrentDevice(device, true));
    auto rules = OVLSDKRoot::makeReceiverHeaderRules([registry] { return registry; }, manager_);
    auto found = rules->rendererDeviceWithHost("127.0.0.1");
    auto family = rules->currentRendererFamily();
    auto stranger = rules->rendererDeviceWithHost("127.0.0.2");

    ASSERT_TRUE(found);
    EXPECT_EQ(found->alias, "RokuPlayer");
    EXPECT_EQ(found->device, device);
    // The family is reported as the kind's integer value.
    EXPECT_EQ(family, static_cast<int32_t>(OVLRendererKind::Roku));
    EXPECT_EQ(rules->currentRendererAlias(), "RokuPlayer");
    EXPECT_FALSE(stranger);

    registry->unsetCurrentDevice(false);
    // With no current device, the alias is an empty string, not null.
    EXPECT_EQ(rules->currentRendererAlias(), "");
}

}  // namespace
}  // namespace orv
