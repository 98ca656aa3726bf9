/*
 * Tests the registry's playback front over real OVLMediaRenderer objects built on a
 * RendererHarness, covering the play and seek entry points, playlists kept while playback is
 * halted, and splash items. SetUp wires the registry's makeRenderer service to the harness. It
 * installs a playback-task hook that records the flags of every queued task and counts
 * OVL_SET_RENDERER_PLAYLIST posts. selectDevice must run before any playback call that is expected
 * to reach a renderer, because the registry drops requests while nothing is current.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLMediaPlayList.h"
#include "fakes/FakeUPnPEngine.h"
#include "fakes/LogCapture.h"
#include "fakes/RendererHarness.h"

namespace orv {
namespace {

// The registry's playback front over real renderers on the scripted UPnP renderer; the
// queue's playback tasks are recorded with the flags each request carried.
class RegistryPlaybackFront : public ::testing::Test {
protected:
    // Renderers are made only later, in selectDevice, so the playback-task hook set below is in
    // place before any renderer exists.
    void SetUp() override {
        OVLMediaControllerWrapper::Services s;
        // The device data passed in is ignored: each renderer gets a fresh UPnPDeviceData, and
        // every renderer made is kept in h.renderers.
        s.makeRenderer = [this](const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<UPnPDeviceData>) {
            auto r = OVLMediaRenderer::initWithRendererDevice(device, h.controller, std::make_shared<UPnPDeviceData>(),
                                                              h.services);
            h.renderers.push_back(r);
            return r;
        };
        // All three capability checks are given, so creation succeeds. They accept every device
        // and turn off limited support and the Sony workaround, which leaves selection depending
        // only on the uuid.
        s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        s.isMediaRendererSupportLimited = [] { return false; };
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        s.gateway = h.gateway;
        registry = OVLMediaControllerWrapper::create(nullptr, s);
        registry->attachUPnPEngine(std::make_shared<fakes::FakeUPnPEngine>());
        h.rendererRegistry = registry;
        // Appends the flags of each request in call order and hands back a fake task, so nothing
        // is played.
        h.services.makePlaybackTask = [this](const std::shared_ptr<OVLMediaRenderer>& renderer,
                                             const std::shared_ptr<const OVLPlaybackOptions>&,
                                             const std::shared_ptr<OVLMediaItem>& item,
                                             uint32_t flags) -> std::shared_ptr<OVLMediaRendererTask> {
            flagsSeen.push_back(flags);
            return std::make_shared<fakes::FakePlaybackTask>(renderer, item, flags);
        };
        // Auto-answer lets the renderer's requests complete without each reply being scripted.
        h.controller->setAutoAnswer(true);
        // The subscription is a fixture member, so the counter keeps counting for the whole test.
        playlists = platform::NotificationCenter::defaultCenter().addObserver(
            OVL_SET_RENDERER_PLAYLIST, nullptr, [this](const platform::Notification&) { ++playlistPosts; });
    }

    // Returns null when selection failed; the EXPECT_TRUE records that failure but lets the test
    // go on.
    std::shared_ptr<OVLMediaRenderer> selectDevice(const std::string& uuid) {
        auto device = h.makeDevice();
        device->setUuid(uuid);
        registry->addMediaRenderer(device);
        EXPECT_TRUE(registry->setCurrentDeviceWithUUID(uuid, true));
        // Answering until idle lets the renderer's start-up requests finish before the test uses
        // it.
        h.answerUntilIdle();
        return registry->currentMediaRenderer();
    }

    fakes::RendererHarness h;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    std::vector<uint32_t> flagsSeen;
    platform::NotificationCenter::Subscription playlists;
    int playlistPosts = 0;
};

TEST_F(RegistryPlaybackFront, EachPlayEntryQueuesItsFlags) {
    auto item = fakes::RendererHarness::item("http://10.0.0.2:8080/a.mp4");
    registry->play(item, false, nullptr);  // nothing current yet: dropped
    EXPECT_TRUE(flagsSeen.empty());
    ASSERT_TRUE(selectDevice("uuid-A"));
    registry->play(item, false, nullptr);
    registry->play(item, true, nullptr);
    registry->playSendMetadata(item, false, nullptr);
    registry->playSendMetadata(item, true, nullptr);
    registry->play(item, nullptr);
    // Worked trace: play(false) gives 1, play(true) gives 4, playSendMetadata(false) gives 2,
    // playSendMetadata(true) gives 1 and play(item, nullptr) gives 1; the play dropped earlier
    // adds no entry.
    EXPECT_EQ(flagsSeen, (std::vector<uint32_t>{1, 4, 2, 1, 1}));
}

TEST_F(RegistryPlaybackFront, SeekNeedsACurrentDevice) {
    fakes::LogCapture log;
    registry->seek(12);
    EXPECT_FALSE(log.contains("Seek playback time"));
    auto renderer = selectDevice("uuid-A");
    ASSERT_TRUE(renderer);
    // Clearing the requests made during selection leaves only the seek for the count below.
    h.controller->takeRequests();
    registry->seek(12);
    h.answerUntilIdle();
    EXPECT_TRUE(log.contains("Seek playback time: 12.000000"));
    EXPECT_EQ(fakes::countOf(h.controller->requests(), "Seek 12"), 1u);
}

TEST_F(RegistryPlaybackFront, StoredPlaylistsComeBackOnceForTheCurrentRenderer) {
    auto renderer = selectDevice("uuid-A");
    ASSERT_TRUE(renderer);
    // Nothing has been stored yet, so a restore posts no playlist.
    registry->restoreHaltedPlayback();
    h.loop.runUntilIdle();
    EXPECT_EQ(playlistPosts, 0);

    auto playlist = OVLMediaPlayList::init();
    playlist->addItem(fakes::RendererHarness::item("http://10.0.0.2:8080/a.mp4"), true);
    renderer->setPlaylist(playlist);
    registry->storePlaybackInfoForMediaRenderer(renderer.get());
    EXPECT_EQ(registry->storedPlaylistForMediaRenderer(renderer.get()), playlist);
    registry->restoreHaltedPlayback();
    h.loop.runUntilIdle();
    // One post for the stored playlist, and the restore also removes what was stored.
    EXPECT_EQ(playlistPosts, 1);
    EXPECT_EQ(registry->storedPlaylistForMediaRenderer(renderer.get()), nullptr);
    // A second restore finds nothing left and posts nothing more.
    registry->restoreHaltedPlayback();
    h.loop.runUntilIdle();
    EXPECT_EQ(playlistPosts, 1);

    // A renderer without a playlist removes what was stored for it.
    registry->storePlaybackInfoForMediaRenderer(renderer.get());
    renderer->setPlaylist(nullptr);
    registry->storePlaybackInfoForMediaRenderer(renderer.get());
    EXPECT_EQ(registry->storedPlaylistForMediaRenderer(renderer.get()), nullptr);
}

// With and without a trailing slash the server URL gives the same URI, and a path such as /sdk/ is
// kept in front of bundle/.
TEST_F(RegistryPlaybackFront, SplashItemsPointAtTheServersBundle) {
    struct Case {
        const char* server;
        bool movie;
        const char* uri;
        OVLMediaType type;
    } const cases[] = {
        {"http://10.0.0.2:8080/", false, "http://10.0.0.2:8080/bundle/Orvanelle.jpg", OVLMediaType::Photo},
        {"http://10.0.0.2:8080", false, "http://10.0.0.2:8080/bundle/Orvanelle.jpg", OVLMediaType::Photo},
        {"http://10.0.0.2:8080/sdk/", true, "http://10.0.0.2:8080/sdk/bundle/Orvanelle.mp4", OVLMediaType::Video},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto item = c.movie ? registry->createMovieLogoMediaItemForHTTPServerURL(c.server)
                            : registry->createLogoMediaItemForHTTPServerURL(c.server);
        EXPECT_EQ(item->uri(), c.uri);
        EXPECT_EQ(item->mediaType(), c.type);
        EXPECT_TRUE(item->isSplash());
        EXPECT_TRUE(item->isLocalNetworkFile());
        // Every splash item carries a 60-unit duration on its main resource.
        EXPECT_EQ(item->mainResource()->duration(), 60);
    }
    // Nothing hands a splash item out.
    EXPECT_EQ(registry->logoMediaItem(), nullptr);
    EXPECT_EQ(registry->movieLogoMediaItem(), nullptr);
}

}  // namespace
}  // namespace orv
