/*
 * Tests Orvanelle_DevicesAndMedia in four groups: how family notifications and renderer state
 * changes become its published state; its static queries over the registry; how commands are
 * routed by family and switch; and how media is handed off and alias-check files are written.
 * DevicesAndMediaTest installs a CountingHLSHandler before the base SetUp, so ends of screen
 * grabbing can be counted. Its start() starts the SDK with the chosen switches, drains the main
 * loop and clears the call log. The static methods act through the root made last, so table tests
 * call rebuildRoot to get a fresh facade for each case.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Cast/OCMediaStatus.h"
#include "OVLDLNA/Families/LG/OVLLGTVWSDeviceControl.h"
#include "OVLDLNA/HLS/OVLHLSHandler.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLMediaPlayList.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLRendererDeviceList.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeMediaRenderer.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/SDKTestEnvironment.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"

namespace orv {
using namespace fakes;
namespace {

using platform::Value;
using platform::ValueDictionary;

// Counts stopScreenGrabbing calls; the tests compare the count with the number of grabbing ends
// they expect.
class CountingHLSHandler final : public OVLHLSHandler {
public:
    void stopScreenGrabbing() override { ++stops; }
    int stops = 0;
};

// Counts every announcement an observer hears.
template <class T>
struct Recorder {
    // The subscription is a member, so values stop being recorded when the Recorder goes. Every
    // announcement is kept, even one equal to the last, which is how the tests see repeated
    // announcements.
    explicit Recorder(platform::Observable<T>& o)
        : subscription(o.subscribe([this](const T& v) { values.push_back(v); })) {}
    std::vector<T> values;
    typename platform::Observable<T>::Subscription subscription;
};

// A record of any family: the family classes answer their own code.
class FamilyDevice final : public OVLRendererDevice {
public:
    explicit FamilyDevice(OVLRendererKind kind) : kind_(kind) {}
    OVLRendererKind mrType() const override { return kind_; }

private:
    OVLRendererKind kind_;
};

// Builds a record with uuid, friendly name, alias and host. Without a kind it is a UPnPRenderer;
// without a name it is called "TV", so records match by name unless a name is given.
std::shared_ptr<OVLRendererDevice> device(const std::string& uuid, const std::string& alias,
                                          const std::string& host,
                                          OVLRendererKind kind = OVLRendererKind::UPnPRenderer,
                                          const std::string& name = "TV") {
    auto d = std::make_shared<FamilyDevice>(kind);
    d->setUuid(uuid);
    d->setFriendlyName(name);
    d->setAlias(alias);
    d->setHost(host);
    d->setMrType(kind);
    return d;
}

class DevicesAndMediaTest : public SDKTestEnvironment {
protected:
    void SetUp() override {
        // Assigned before the base SetUp so the environment it builds uses this handler; hls_
        // keeps the typed pointer for reading stops.
        hlsHandler_ = hls_ = std::make_shared<CountingHLSHandler>();
        SDKTestEnvironment::SetUp();
    }
    // Starts the SDK with these switches; the root's facade was made before.
    Orvanelle_DevicesAndMedia& start(
        std::shared_ptr<SwitchableFeatures> features = SwitchableFeatures::allOn()) {
        sdk().startWithDelegate(nullptr, std::move(features));
        // Drains the work start queued and clears the log, so a test sees only its own calls.
        main_.runUntilIdle();
        log_->take();
        return root().devicesAndMedia();
    }
    void post(const char* name, ValueDictionary info = {}) {
        center_.post(name, nullptr, std::move(info));
    }
    std::shared_ptr<fakes::FakeMediaRenderer> currentRenderer(const std::string& uuid,
                                                              const std::string& alias = "") {
        auto renderer = std::make_shared<fakes::FakeMediaRenderer>(uuid);
        auto playlist = OVLMediaPlayList::init();
        playlist->addItem(OVLMediaItem::initWithUri("http://127.0.0.1/a.mp4", std::string("a"), 50), true);
        playlist->setAllItems();
        renderer->setPlaylist(playlist);
        renderer->setRendererDevice(device(uuid, alias, "10.0.0.9"));
        registry_->setCurrentMediaRenderer(renderer);
        return renderer;
    }
    std::shared_ptr<CountingHLSHandler> hls_;
};

// ---- published state ---------------------------------------------------------------------

TEST_F(DevicesAndMediaTest, StartsStoppedAtTierFourAndTurnsRegistryAutoplayOff) {
    // Before any report, the state is 3 (stopped), the quality tier is 4, and no devices are
    // counted; starting also sets the registry's autoplay to 0.
    auto& dm = start();
    EXPECT_EQ(dm.transportState(), 3);
    EXPECT_EQ(dm.qualityTier(), 4);
    EXPECT_EQ(dm.deviceCount(), 0);
    EXPECT_EQ(registry_->autoplay(), 0);
}

TEST_F(DevicesAndMediaTest, StatusStringsOfRokuReceiverAppsAndLGMapOntoTransportStates) {
    auto& dm = start();
    // The same status words hold for all three progress notifications. "finished" and "error" read
    // as stopped (3), "none" reads as 5, and an unknown word reads as 0.
    const std::pair<const char*, int32_t> cases[] = {{"playing", 1},   {"paused", 2},   {"stopped", 3},
                                                     {"buffering", 6}, {"finished", 3}, {"error", 3},
                                                     {"none", 5},      {"weird", 0}};
    for (const char* name : {OVLRokuMediaPlaybackProgressNotificationForDeviceAndMedia,
                             OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia,
                             OVLLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia}) {
        for (const auto& [status, expected] : cases) {
            SCOPED_TRACE(std::string(name) + " " + status);
            post(name, {{"status", Value(status)}});
            EXPECT_EQ(dm.transportState(), expected);
        }
        // A receiver app's reply without a status word leaves the state as it was.
        post(name, {{"status", Value("playing")}});
        // A report without a status word: the receiver-app notifications keep the last state (1),
        // while OVLRokuMedia... drops it to 0.
        post(name, {{"duration", Value(1.0)}});
        const bool receiverApp = std::string(name) != OVLRokuMediaPlaybackProgressNotificationForDeviceAndMedia;
        EXPECT_EQ(dm.transportState(), receiverApp ? 1 : 0);
    }
}

TEST_F(DevicesAndMediaTest, RendererStatesMapOnTheMainLoop) {
    auto& dm = start();
    // The renderer's states 0 to 5 become 1 to 6, and an unknown 9 becomes 0. copyState takes
    // effect only once the main loop runs.
    const std::pair<int32_t, int32_t> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {9, 0}};
    for (const auto& [renderer, expected] : cases) {
        SCOPED_TRACE(renderer);
        dm.copyState(renderer);
        main_.runUntilIdle();
        EXPECT_EQ(dm.transportState(), expected);
    }
}

TEST_F(DevicesAndMediaTest, CastImageStatesMapAndAreAnnouncedEveryTime) {
    auto& dm = start();
    Recorder<int32_t> states(dm.transportStateObservable());
    // The image state 7 is sent twice, and both reports are announced, so six posts give six
    // announcements.
    const std::pair<int64_t, int32_t> cases[] = {{1, 3}, {2, 1}, {3, 2}, {4, 6}, {7, 0}, {7, 0}};
    for (const auto& [image, expected] : cases) {
        post(OVLChromecastRendererStateChangedNotificationForDeviceAndMedia,
             {{"OVLChromecastRendererStateForImage", Value(image)}});
        EXPECT_EQ(dm.transportState(), expected);
    }
    EXPECT_EQ(states.values.size(), 6u);
}

TEST_F(DevicesAndMediaTest, CastMediaStatusSequences) {
    auto& dm = start();
    // Posts an OCMediaStatus under OVLChromecastRendererState; the duration key is added only when
    // a duration is given.
    auto status = [&](int64_t state, int64_t reason, double position, std::optional<double> duration) {
        ValueDictionary info{
            {"OVLChromecastRendererState", OCMediaStatus{state, reason, position}.toValue()}};
        if (duration) info.set("OVLChromecastCurrentMediaDuration", Value(*duration));
        post(OVLChromecastRendererStateChangedNotificationForDeviceAndMedia, std::move(info));
    };

    status(2, 0, 12.5, 100.0);
    EXPECT_EQ(dm.transportState(), 1);
    EXPECT_EQ(dm.trackPosition(), 12.5);
    EXPECT_EQ(dm.duration(), 100);
    // 12.5 of 100 is published as 12, so the relative position is a whole percentage.
    EXPECT_EQ(dm.relativePlaybackPosition(), 12);

    // With no duration key, the duration drops to 0 and the relative position to 0.
    status(2, 0, 12.5, std::nullopt);  // no duration key
    EXPECT_EQ(dm.duration(), 0);
    EXPECT_EQ(dm.relativePlaybackPosition(), 0);

    // State 1 with reason 0 reads as 0 and not completed; with reason 1 it reads as stopped (3),
    // completes playback and ends grabbing once.
    status(1, 0, 0, std::nullopt);
    EXPECT_EQ(dm.transportState(), 0);
    EXPECT_FALSE(dm.playbackCompleted());
    EXPECT_EQ(hls_->stops, 0);

    status(1, 1, 0, std::nullopt);
    EXPECT_EQ(dm.transportState(), 3);
    EXPECT_TRUE(dm.playbackCompleted());
    EXPECT_EQ(hls_->stops, 1);

    // The connection ended: stopped and position 0, announced even though already so.
    Recorder<int32_t> states(dm.transportStateObservable());
    Recorder<double> positions(dm.trackPositionObservable());
    // A post with no info at all counts as the connection ending. It announces 3 and position 0
    // even though the state was already 3, and grabbing ends again.
    post(OVLChromecastRendererStateChangedNotificationForDeviceAndMedia);
    EXPECT_EQ(states.values, std::vector<int32_t>{3});
    EXPECT_EQ(positions.values, std::vector<double>{0});
    EXPECT_EQ(hls_->stops, 2);

    // Neither key: nothing changes.
    post(OVLChromecastRendererStateChangedNotificationForDeviceAndMedia, {{"other", Value(1)}});
    EXPECT_EQ(states.values.size(), 1u);
}

// Each "finished" report ends grabbing, so two reports give two stops. Position 30 of duration 60
// gives a relative position of 50.
TEST_F(DevicesAndMediaTest, RokuFinishedTwiceEndsGrabbingTwice) {
    auto& dm = start();
    for (int i = 0; i < 2; ++i) {
        post(OVLRokuMediaPlaybackProgressNotificationForDeviceAndMedia, {{"status", Value("finished")},
                                                                         {"session", Value("s1")},
                                                                         {"position", Value(30.0)},
                                                                         {"duration", Value(60.0)}});
    }
    EXPECT_TRUE(dm.playbackCompleted());
    EXPECT_EQ(dm.transportState(), 3);
    EXPECT_EQ(hls_->stops, 2);
    EXPECT_EQ(dm.relativePlaybackPosition(), 50);
}

// The second report has no position or duration, so 10 and 40 stay and the relative position stays
// 25. Its "tier" moves the quality tier to 2.
TEST_F(DevicesAndMediaTest, ReceiverAppStatusLeavesMissingValuesAlone) {
    auto& dm = start();
    post(OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia,
         {{"status", Value("playing")}, {"position", Value(10.0)}, {"duration", Value(40.0)}});
    post(OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia,
         {{"status", Value("buffering")}, {"tier", Value(2)}});
    EXPECT_EQ(dm.transportState(), 6);
    EXPECT_EQ(dm.qualityTier(), 2);
    EXPECT_EQ(dm.trackPosition(), 10);
    EXPECT_EQ(dm.duration(), 40);
    EXPECT_EQ(dm.relativePlaybackPosition(), 25);
}

// With every switch off, OVLWSMedia... reports are ignored (the state stays 3), while
// OVLLGTVWSMedia... reports are still followed.
TEST_F(DevicesAndMediaTest, ReceiverAppReportsAreIgnoredWithoutSamsungOrRelaySupport) {
    auto& dm = start(SwitchableFeatures::allOff());
    post(OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia, {{"status", Value("playing")}});
    EXPECT_EQ(dm.transportState(), 3);
    post(OVLLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia, {{"status", Value("playing")}});
    EXPECT_EQ(dm.transportState(), 1);
}

// The root makes the facade before the SDK starts: the receiver apps' reports follow the
// switches of the start, not those of the moment it was made.
TEST_F(DevicesAndMediaTest, ReceiverAppReportsFollowTheSwitchesTheSDKStartedWith) {
    struct Case {
        const char* name;
        bool samsung, fireTV, zuz, followed;
    };
    const Case cases[] = {
        {"Samsung", true, false, false, true},
        {"Fire TV", false, true, false, true},
        {"relay", false, false, true, true},
        {"none", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root per case. Before its start, its facade ignores the receiver-app report;
        // start() then applies the case's switches.
        rebuildRoot();
        auto& dm = root().devicesAndMedia();
        post(OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia, {{"status", Value("playing")}});
        EXPECT_EQ(dm.transportState(), 3);

        auto features = SwitchableFeatures::allOff();
        features->samsung = c.samsung;
        features->fireTV = c.fireTV;
        features->zuz = c.zuz;
        start(features);
        post(OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia, {{"status", Value("playing")}});
        // Any one of the three switches is enough for the report to be followed.
        EXPECT_EQ(dm.transportState(), c.followed ? 1 : 3);
    }
}

// A renderer state change posted on the root's notifications sets state 1 and playbackRequested.
// Position 5 of duration 20 gives 25.
TEST_F(DevicesAndMediaTest, RendererReportThenStopThenEndOfContentCompletesPlayback) {
    auto& dm = start();
    auto renderer = currentRenderer("r1");
    renderer->fakeState()->setTransportState(OVLRendererTransportState::Playing);
    renderer->fakeState()->setTrackPosition(5);
    renderer->fakeState()->setTrackDuration(20);
    root().notifications().Post(OVL_DEVICE_STATE_CHANGED, std::static_pointer_cast<OVLMediaRenderer>(renderer));
    main_.runUntilIdle();
    EXPECT_EQ(dm.transportState(), 1);
    EXPECT_TRUE(dm.playbackRequested());
    EXPECT_EQ(dm.relativePlaybackPosition(), 25);
    EXPECT_EQ(dm.duration(), 20);

    // While playing, the end of content changes nothing.
    post(OVLDidStopPlayingContent);
    EXPECT_FALSE(dm.playbackCompleted());

    // Renderer state 2 reads as stopped (3); only now does end of content complete playback, and
    // it clears playbackRequested.
    dm.copyState(2);
    main_.runUntilIdle();
    EXPECT_EQ(dm.transportState(), 3);
    post(OVLDidStopPlayingContent);
    EXPECT_TRUE(dm.playbackCompleted());
    EXPECT_FALSE(dm.playbackRequested());
}

TEST_F(DevicesAndMediaTest, AStopConfirmedAfterThePlaylistWasEmptiedIsPublished) {
    auto& dm = start();
    auto renderer = currentRenderer("r1");
    renderer->fakeState()->setTransportState(OVLRendererTransportState::Playing);
    root().notifications().Post(OVL_DEVICE_STATE_CHANGED, std::static_pointer_cast<OVLMediaRenderer>(renderer));
    main_.runUntilIdle();
    ASSERT_EQ(dm.transportState(), 1);

    // The stop empties the playlist first; the renderer then confirms.
    renderer->playlist()->removeAllItems();
    renderer->fakeState()->setTransportState(OVLRendererTransportState::Stopped);
    renderer->fakeState()->setTrackPosition(7);
    root().notifications().Post(OVL_DEVICE_STATE_CHANGED, std::static_pointer_cast<OVLMediaRenderer>(renderer));
    main_.runUntilIdle();
    EXPECT_EQ(dm.transportState(), 3);
    EXPECT_EQ(dm.trackPosition(), 0) << "positions still need a current item";

    // Another renderer's stop, or a current renderer that is not stopped, changes nothing.
    auto other = std::make_shared<fakes::FakeMediaRenderer>("other");
    other->setPlaylist(OVLMediaPlayList::init());
    other->fakeState()->setTransportState(OVLRendererTransportState::Stopped);
    // copyState(0) brings the state to 1 first, so a wrong move back to 3 would show in the last
    // check.
    dm.copyState(0);
    main_.runUntilIdle();
    ASSERT_EQ(dm.transportState(), 1);
    root().notifications().Post(OVL_DEVICE_STATE_CHANGED, std::static_pointer_cast<OVLMediaRenderer>(other));
    renderer->fakeState()->setTransportState(OVLRendererTransportState::Transitioning);
    root().notifications().Post(OVL_DEVICE_STATE_CHANGED, std::static_pointer_cast<OVLMediaRenderer>(renderer));
    main_.runUntilIdle();
    EXPECT_EQ(dm.transportState(), 1);
}

// With one alias the reported duration is scaled (120000 becomes 120); another alias keeps 120 as
// given. A reported 0 falls back to the current item's 50 under either alias.
TEST_F(DevicesAndMediaTest, RendererDurationRules) {
    struct Case {
        const char* alias;
        double trackDuration;
        double expected;
    };
    const Case cases[] = {
        {"ToshibaTV", 120000, 120}, {"Other", 120, 120}, {"Other", 0, 50}, {"ToshibaTV", 0, 50}};
    auto& dm = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        auto renderer = currentRenderer("r1", c.alias);
        renderer->fakeState()->setTransportState(OVLRendererTransportState::Playing);
        renderer->fakeState()->setTrackDuration(c.trackDuration);
        dm.handleDeviceStateChange(renderer);
        EXPECT_EQ(dm.duration(), c.expected);
    }
}

// A renderer that is not current still moves the transport state (paused gives 2), but its
// position 9 is not taken.
TEST_F(DevicesAndMediaTest, ARendererThatIsNotCurrentMovesOnlyTheTransportState) {
    auto& dm = start();
    currentRenderer("current");
    auto other = std::make_shared<fakes::FakeMediaRenderer>("other");
    auto playlist = OVLMediaPlayList::init();
    playlist->addItem(OVLMediaItem::initWithUri("http://127.0.0.1/b.mp4", std::string("b")), true);
    playlist->setAllItems();
    other->setPlaylist(playlist);
    other->fakeState()->setTransportState(OVLRendererTransportState::PausedPlayback);
    other->fakeState()->setTrackPosition(9);
    dm.handleDeviceStateChange(other);
    main_.runUntilIdle();
    EXPECT_EQ(dm.transportState(), 2);
    EXPECT_EQ(dm.trackPosition(), 0);
}

// Making a device current announces the list size once (3). Each availability post from a family
// republishes the count, here 4 and then 3.
TEST_F(DevicesAndMediaTest, DeviceCountIsAnnouncedOnEveryRegistryAnnouncement) {
    auto& dm = start();
    auto list = std::make_shared<OVLRendererDeviceList>();
    for (const char* uuid : {"a", "b", "c"}) {
        list->addDevice(device(uuid, "DLNA", uuid));
        registry_->addDevice(uuid, device(uuid, "DLNA", uuid));
    }
    registry_->setDevicesList(list);
    Recorder<int32_t> counts(dm.deviceCountObservable());
    registry_->setCurrentDeviceWithUUID("b", false);
    EXPECT_EQ(counts.values, std::vector<int32_t>{3});
    post(OVLChromecastRendererAvailabilityChangedNotificationForDeviceAndMedia, {{"x", Value(1)}});
    EXPECT_EQ(dm.deviceCount(), 4);
    post(RokuAvailabilityChangedNotificationForDeviceAndMedia);
    EXPECT_EQ(dm.deviceCount(), 3);
}

// mute follows whichever renderer is current now. After the switch to r2, changes on r1 are no
// longer seen.
TEST_F(DevicesAndMediaTest, MuteFollowsTheCurrentRendererAcrossChanges) {
    auto& dm = start();
    auto first = currentRenderer("r1");
    first->setMute(true);
    EXPECT_TRUE(dm.mute());
    auto second = currentRenderer("r2");
    EXPECT_FALSE(dm.mute());
    first->setMute(false);
    first->setMute(true);
    EXPECT_FALSE(dm.mute());  // the old renderer is no longer followed
    second->setMute(true);
    EXPECT_TRUE(dm.mute());
}

// A cast playback failure asks the delegate first. An answer of false shows the failure header and
// message with type 7; true or no answer shows nothing. Grabbing ends once in every case.
TEST_F(DevicesAndMediaTest, CastFailureAsksTheDelegateAndEndsGrabbing) {
    struct Delegate : OrvanelleDelegate {
        std::optional<bool> answer;
        std::vector<std::string> alerts;
        std::optional<bool> showSDKAlertForType(int) override { return answer; }
        bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
            alerts.push_back(fmt::format("{}|{}|{}", title, message, type));
            return true;
        }
    };
    // Each pair is the delegate's answer and the number of alerts it should get.
    const std::pair<std::optional<bool>, size_t> cases[] = {{false, 1}, {true, 0}, {std::nullopt, 0}};
    for (const auto& [answer, alerts] : cases) {
        auto delegate = std::make_shared<Delegate>();
        delegate->answer = answer;
        rebuildRoot();
        sdk().startWithDelegate(delegate, SwitchableFeatures::allOn());
        const int before = hls_->stops;
        post(OVLChromecastRendererPlaybackFailureNotificationForDeviceAndMedia,
             {{"OVLChromecastFailureReasonKey", Value(2)},
              {"OVLChromecastFailureAlertHeader", Value("Playback Error")},
              {"OVLChromecastFailureAlertMessage", Value("Failed to load requested item")}});
        ASSERT_EQ(delegate->alerts.size(), alerts);
        if (alerts) {
            EXPECT_EQ(delegate->alerts[0], "Playback Error|Failed to load requested item|7");
        }
        EXPECT_EQ(hls_->stops, before + 1);
    }
}

// ---- queries -----------------------------------------------------------------------------

TEST_F(DevicesAndMediaTest, OneRecordPerTVPrefersEarlierAliases) {
    start();
    struct Record {
        const char* uuid;
        const char* alias;
        const char* host;
        const char* name;
    };
    struct Case {
        const char* title;
        std::vector<Record> records;
        std::vector<std::string> aliases;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"cast variants on one host",
         {{"dlna", "DLNA", "h1", "A"}, {"cast", "CAST", "h2", "B"}, {"castg", "CASTGoogle", "h2", "B"}},
         {"CASTGoogle", "CAST", "DLNA"},
         {"dlna", "castg"}},
        {"same alias same host: first stays",
         {{"x1", "CAST", "h", "A"}, {"x2", "CAST", "h", "A"}},
         {"CAST"},
         {"x1"}},
        {"alias not listed never appears",
         {{"a", "DLNA", "h", "A"}, {"b", "CAST", "h", "A"}},
         {"CAST"},
         {"b"}},
        {"fling and DLNA of another host with the same name",
         {{"f", "FireTVFling", "h1", "Living"}, {"d", "DLNA", "h2", "Living"}},
         {"DLNA", "FireTVFling"},
         {"d"}},
        // One record matching two kept records (one by name, one by host) stands once.
        {"one record the same TV as two",
         {{"f", "FireTVFling", "h1", "Living"}, {"c", "CAST", "h2", "Other"}, {"d", "DLNA", "h2", "Living"}},
         {"DLNA", "CAST", "FireTVFling"},
         {"d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Empties the registry between cases, so only this case's records take part.
        for (const auto& d : registry_->rendererDevices()) registry_->removeDevice(d->uuid().value_or(""));
        for (const auto& r : c.records)
            registry_->addDevice(r.uuid,
                                 device(r.uuid, r.alias, r.host, OVLRendererKind::UPnPRenderer, r.name));
        std::vector<std::string> got;
        for (const auto& d : Orvanelle_DevicesAndMedia::detectedMediaRenderersForAliases(c.aliases))
            got.push_back(d->uuid().value_or(""));
        EXPECT_EQ(got, c.expected);
    }
}

// With an empty registry, the only detected record is the local one, with uuid "iOS".
// rendererByhostAndAlias needs both host and alias to match.
TEST_F(DevicesAndMediaTest, DetectedRenderersEndWithTheLocalRecord) {
    start();
    auto all = Orvanelle_DevicesAndMedia::detectedMediaRenderers();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.back()->uuid(), "iOS");
    ASSERT_NE(Orvanelle_DevicesAndMedia::rendererByUUID("iOS"), nullptr);
    registry_->addDevice("u1", device("u1", "CAST", "h9"));
    EXPECT_EQ(Orvanelle_DevicesAndMedia::rendererByhostAndAlias("h9", "CAST")->uuid(), "u1");
    EXPECT_EQ(Orvanelle_DevicesAndMedia::rendererByhostAndAlias("h9", "DLNA"), nullptr);
}

// Kind Chromecast or alias "OONCMAFLG" gives CMAF support. A plain DLNA record does not, nor does
// an LGTVNative receiver app on a host no finder knows.
TEST_F(DevicesAndMediaTest, CMAFSupportByFamilyAndAlias) {
    start();
    EXPECT_TRUE(
        Orvanelle_DevicesAndMedia::doesSupportCMAF(device("c", "CAST", "h", OVLRendererKind::Chromecast)));
    EXPECT_FALSE(Orvanelle_DevicesAndMedia::doesSupportCMAF(device("d", "DLNA", "h")));
    EXPECT_TRUE(Orvanelle_DevicesAndMedia::doesSupportCMAF(device("o", "OONCMAFLG", "h")));
    EXPECT_FALSE(Orvanelle_DevicesAndMedia::doesSupportCMAF(
        device("l", "LGTVNative", "unknown", OVLRendererKind::ReceiverApp)));
}

// ---- commands ----------------------------------------------------------------------------

TEST_F(DevicesAndMediaTest, PauseSeekAndStopRouteByFamilyAndSwitch) {
    struct Case {
        const char* title;
        std::shared_ptr<SwitchableFeatures> features;
        OVLRendererKind kind;
        const char* alias;
        std::vector<std::string> pause;  // the family calls, then the registry's
        std::vector<std::string> seek;
    };
    auto noCast = SwitchableFeatures::allOn();
    noCast->cast = false;
    const Case cases[] = {
        {"cast",
         SwitchableFeatures::allOn(),
         OVLRendererKind::Chromecast,
         "CAST",
         {"cast.pause"},
         {"cast.seek 12.900000"}},
        {"cast off",
         noCast,
         OVLRendererKind::Chromecast,
         "CAST",
         {"registry togglePause"},
         {"registry seek 12.9"}},
        {"roku",
         SwitchableFeatures::allOn(),
         OVLRendererKind::Roku,
         "ROKU",
         {"roku.pause"},
         {"roku.seek 12"}},
        {"roku off",
         SwitchableFeatures::allOff(),
         OVLRendererKind::Roku,
         "ROKU",
         {"registry togglePause"},
         {"registry seek 12.9"}},
        {"lg app",
         SwitchableFeatures::allOn(),
         OVLRendererKind::ReceiverApp,
         "LGTVNative",
         {"lg.pause"},
         {"lg.seek 12"}},
        {"samsung app",
         SwitchableFeatures::allOn(),
         OVLRendererKind::ReceiverApp,
         "SamsungTVNative",
         {"samsung.pause"},
         {"samsung.seek 12"}},
        {"dlna",
         SwitchableFeatures::allOn(),
         OVLRendererKind::UPnPRenderer,
         "DLNA",
         {"registry togglePause"},
         {"registry seek 12.9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        rebuildRoot();
        // A fresh root started with the case's switches, so the family objects follow them.
        sdk().startWithDelegate(nullptr, c.features);
        auto d = device("dev", c.alias, "h", c.kind);
        registry_->addDevice("dev", d);
        log_->take();
        const auto registryBefore = registry_->calls().size();

        // Drops the ".create" entries, made when family objects are built, and appends the
        // registry's togglePause and seek calls made since registryBefore.
        auto familyCalls = [&] {
            std::vector<std::string> out;
            for (auto& call : log_->take())
                if (call.find(".create") == std::string::npos) out.push_back(call);
            auto calls = registry_->calls();
            for (size_t i = registryBefore; i < calls.size(); ++i)
                if (calls[i].rfind("togglePause", 0) == 0 || calls[i].rfind("seek", 0) == 0)
                    out.push_back("registry " + calls[i]);
            return out;
        };
        // Checks that pauseMediaOnDevice made only this case's pause calls.
        Orvanelle_DevicesAndMedia::pauseMediaOnDevice(d);
        EXPECT_EQ(familyCalls(), c.pause);
        Orvanelle_DevicesAndMedia::seekMedia(d, 12.9);
        auto seekCalls = familyCalls();
        // The registry's pause is already counted above.
        if (!seekCalls.empty() && seekCalls.front() == "registry togglePause")
            seekCalls.erase(seekCalls.begin());
        EXPECT_EQ(seekCalls, c.seek);
        registry_->removeDevice("dev");
    }
}

// Stopping a DLNA record makes it current, empties the current playlist, and asks the current
// renderer for stopRetry.
TEST_F(DevicesAndMediaTest, StopByFamily) {
    start();
    auto renderer = currentRenderer("cur");
    auto playlist = OVLMediaPlayList::init();
    playlist->addItem(OVLMediaItem::initWithUri("http://127.0.0.1/x.mp4", std::string("x")), true);
    registry_->setCurrentMediaPlaylist(playlist);

    auto dlna = device("dlna", "DLNA", "h1");
    registry_->addDevice("dlna", dlna);
    Orvanelle_DevicesAndMedia::stopMediaOnDevice(dlna);
    EXPECT_EQ(registry_->currentUUID(), "dlna");
    EXPECT_EQ(playlist->count(), 0u);
    EXPECT_TRUE(renderer->stopRetry());

    auto cast = device("cast", "CAST", "h2", OVLRendererKind::Chromecast);
    registry_->addDevice("cast", cast);
    // Stopping a Chromecast record with the flag set ends grabbing and disconnects the cast
    // family.
    Orvanelle_DevicesAndMedia::stopMediaOnDevice(cast, true);
    EXPECT_EQ(hls_->stops, 1);
    const auto calls = log_->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cast.disconnect"), calls.end());

    // Fire TV DIAL and fling records are never stopped, nor made current.
    for (const char* alias : {"FireTVDial", "firetvfling"}) {
        auto fire = device("fire", alias, "h3", OVLRendererKind::ReceiverApp);
        registry_->addDevice("fire", fire);
        const auto calls = registry_->calls().size();
        Orvanelle_DevicesAndMedia::stopMediaOnDevice(fire);
        EXPECT_EQ(registry_->calls().size(), calls);
        EXPECT_EQ(registry_->currentUUID(), "cast");
        registry_->removeDevice("fire");
    }
}

// A caller holding its root acts on that root's services, whichever root the class methods
// answer with: here a later one, then none.
TEST_F(DevicesAndMediaTest, AnInstancesActionsUseItsOwnRootNotTheFacadesCurrentOne) {
    auto& mine = start();
    const auto myRegistry = registry_;
    auto dlna = device("dlna", "DLNA", "h1");
    myRegistry->addDevice("dlna", dlna);

    // Builds a later root with its own registry, keeps it alive in later, and puts the first root
    // back in root_. The class methods then act on later, while mine keeps its own.
    auto first = std::move(root_);
    registry_ = std::make_shared<fakes::FakeMediaControllerWrapper>();
    buildRoot();
    const auto laterRegistry = registry_;
    laterRegistry->addDevice("dlna", dlna);
    auto later = std::move(root_);
    root_ = std::move(first);

    mine.actions().stopMediaOnDevice(dlna);
    EXPECT_EQ(myRegistry->currentUUID(), "dlna");
    EXPECT_EQ(laterRegistry->currentUUID(), "");
    // The instance's query sees its own registry: the DLNA record first, then the local record.
    const auto found = mine.actions().detectedMediaRenderers();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.front(), dlna);

    // The class methods answer with the root made last, and with nothing once it is gone.
    Orvanelle_DevicesAndMedia::stopMediaOnDevice(dlna);
    EXPECT_EQ(laterRegistry->currentUUID(), "dlna");
    // Once the later root is gone, the class method does nothing: the current uuid stays "dlna".
    // The instance's own actions still work.
    later.reset();
    auto other = device("other", "DLNA", "h2");
    myRegistry->addDevice("other", other);
    Orvanelle_DevicesAndMedia::stopMediaOnDevice(other);
    EXPECT_EQ(myRegistry->currentUUID(), "dlna");
    mine.actions().stopMediaOnDevice(other);
    EXPECT_EQ(myRegistry->currentUUID(), "other");
}

// An LG receiver-app record: the family's own control answers for it.
class LGAppDevice final : public OVLRendererDevice, public OVLLGTVWSDeviceControl {
public:
    LGAppDevice(OVLRendererKind kind, bool cmaf) : kind_(kind), cmaf_(cmaf) {}
    OVLRendererKind mrType() const override { return kind_; }
    bool doesSupportCMAF() const override { return cmaf_; }
    void launchAppStoreIfNotInstalled() override { ++storeLaunches; }
    int storeLaunches = 0;

private:
    OVLRendererKind kind_;
    bool cmaf_;
};

std::shared_ptr<LGAppDevice> lgDevice(const std::string& uuid, const std::string& alias,
                                      const std::string& host,
                                      OVLRendererKind kind = OVLRendererKind::ReceiverApp, bool cmaf = true) {
    auto d = std::make_shared<LGAppDevice>(kind, cmaf);
    d->setUuid(uuid);
    d->setFriendlyName("LG TV");
    d->setAlias(alias);
    d->setHost(host);
    d->setMrType(kind);
    return d;
}

// Casts the finder set's LG finder to the test type; it is null if another type is installed.
std::shared_ptr<fakes::FakeLGTVWSFinder> lgFinder(const OVLFamilyFinders& finders) {
    return std::dynamic_pointer_cast<fakes::FakeLGTVWSFinder>(finders.lg);
}

// Stopping an LG-related record always empties the playlist and stops through the registry. A
// receiver app with an LG alias in any case also gets a HEAD health check to the server URL and an
// "lg.stop". A record of the LG type, of either family, also gets "lg.playStopped".
TEST_F(DevicesAndMediaTest, StoppingAnLGRecordRefreshesServicesAndTellsTheLGFinder) {
    struct Case {
        const char* title;
        std::shared_ptr<OVLRendererDevice> device;
        bool refreshed;  // the service manager's health check went out
        std::vector<std::string> lgCalls;
    };
    auto plainLG = device("plain", "lgtvnative", "10.0.0.3", OVLRendererKind::ReceiverApp);
    const Case cases[] = {
        {"LG receiver app", lgDevice("lg", "LGTVNative", "10.0.0.2"), true, {"lg.stop", "lg.playStopped"}},
        {"LG alias in any case, not an LG record", plainLG, true, {"lg.stop"}},
        {"LG record of the DLNA family",
         lgDevice("lgdlna", "LGTV", "10.0.0.4", OVLRendererKind::UPnPRenderer),
         false,
         {"lg.playStopped"}},
        {"another receiver app",
         device("sam", "SamsungTVNative", "10.0.0.5", OVLRendererKind::ReceiverApp),
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The health check's client is the manager's own.
        auto client = std::make_shared<fakes::FakeHttpClient>();
        TearDown();
        http_ = client;
        SetUp();
        start();
        auto playlist = OVLMediaPlayList::init();
        playlist->addItem(OVLMediaItem::initWithUri("http://127.0.0.1/x.mp4", std::string("x")), true);
        registry_->setCurrentMediaPlaylist(playlist);
        registry_->addDevice(*c.device->uuid(), c.device);
        log_->take();

        Orvanelle_DevicesAndMedia::stopMediaOnDevice(c.device);

        EXPECT_EQ(registry_->currentUUID(), *c.device->uuid());
        EXPECT_EQ(playlist->count(), 0u);
        const auto calls = registry_->calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "stop"), calls.end());
        // Exactly one request when the case refreshes and none otherwise; a second request would
        // fail here.
        ASSERT_EQ(client->requestCount(), c.refreshed ? 1u : 0u);
        if (c.refreshed) {
            EXPECT_EQ(client->request(0).method, "HEAD");
            EXPECT_EQ(client->request(0).url, currentServer()->serverURL());
        }
        std::vector<std::string> lgCalls;
        // Only LG family calls are compared, and "lg.create" is left out because it comes from
        // building the family.
        for (auto& call : log_->take())
            if (call.rfind("lg.", 0) == 0 && call != "lg.create") lgCalls.push_back(call);
        EXPECT_EQ(lgCalls, c.lgCalls);

        TearDown();
        SetUp();
    }
}

// The stop reaches the LG family through the root's list: not while the list may not ask it,
// and while the relay is on for the relay's LG players whatever the LG switch says.
TEST_F(DevicesAndMediaTest, StoppingReachesTheLGFamilyOnlyWhileTheListMayAskIt) {
    struct Case {
        const char* title;
        bool lg, relay;
        std::vector<std::string> lgCalls;
    } const cases[] = {
        {"LG on", true, false, {"lg.stop", "lg.playStopped"}},
        {"only the relay on", false, true, {"lg.stop", "lg.playStopped"}},
        {"both off", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The health check an LG stop sends stays in the test.
        http_ = std::make_shared<fakes::FakeHttpClient>();
        rebuildRoot();
        auto features = SwitchableFeatures::allOn();
        features->lg = c.lg;
        features->zuz = c.relay;
        start(features);
        auto lg = lgDevice("lg", "LGTVNative", "10.0.0.2");
        registry_->addDevice("lg", lg);
        log_->take();

        Orvanelle_DevicesAndMedia::stopMediaOnDevice(lg);

        std::vector<std::string> lgCalls;
        for (auto& call : log_->take())
            if (call.rfind("lg.", 0) == 0) lgCalls.push_back(call);
        EXPECT_EQ(lgCalls, c.lgCalls);
        registry_->removeDevice("lg");
    }
}

TEST_F(DevicesAndMediaTest, TheLGFinderAnswersCMAFAndStoreLaunchForTheHostsItKnows) {
    start();
    auto withCMAF = lgDevice("new", "LGTVNative", "10.0.0.2");
    auto withoutCMAF = lgDevice("old", "LGTVNative", "10.0.0.3", OVLRendererKind::ReceiverApp, false);
    lgFinder(finders_)->addDevice("10.0.0.2", withCMAF);
    lgFinder(finders_)->addDevice("10.0.0.3", withoutCMAF);

    // The registry's record asks the finder's record of the same host.
    EXPECT_TRUE(Orvanelle_DevicesAndMedia::doesSupportCMAF(
        device("r1", "LGTVNative", "10.0.0.2", OVLRendererKind::ReceiverApp)));
    EXPECT_FALSE(Orvanelle_DevicesAndMedia::doesSupportCMAF(
        device("r2", "LGTVNative", "10.0.0.3", OVLRendererKind::ReceiverApp)));
    // The finder's answer wins over the family rule.
    EXPECT_FALSE(Orvanelle_DevicesAndMedia::doesSupportCMAF(
        device("r3", "LGTVNative", "10.0.0.3", OVLRendererKind::Chromecast)));

    // Only the known host without CMAF gets a store launch; an unknown host launches nothing.
    Orvanelle_DevicesAndMedia::launchLGAppstoreIfNotInstalled("10.0.0.3");
    Orvanelle_DevicesAndMedia::launchLGAppstoreIfNotInstalled("10.0.0.9");
    EXPECT_EQ(withoutCMAF->storeLaunches, 1);
    EXPECT_EQ(withCMAF->storeLaunches, 0);
}

// Setting the mute to the renderer's current value queues nothing; a different value queues one
// toggle task.
TEST_F(DevicesAndMediaTest, MuteQueuesAToggleOnlyOnAChange) {
    start();
    auto renderer = currentRenderer("cur");
    renderer->setMute(true);
    Orvanelle_DevicesAndMedia::setMute(true);
    EXPECT_TRUE(renderer->fakeTaskManager()->calls().empty());
    Orvanelle_DevicesAndMedia::setMute(false);
    EXPECT_EQ(renderer->fakeTaskManager()->calls().size(), 1u);
}

// ---- hand-off ----------------------------------------------------------------------------

class HandOffTest : public DevicesAndMediaTest {
protected:
    // Outlives the root, whose service manager holds the server until it goes.
    std::unique_ptr<TestServer> httpServer_;
    // Subscribes to OVL_SET_RENDERER_PLAYLIST, drains the main loop, and returns the last playlist
    // handed over, or null if there was none. The token ends the subscription when the method
    // returns.
    std::shared_ptr<OVLMediaPlayList> handedOver() {
        std::shared_ptr<OVLMediaPlayList> taken;
        auto token = center_.addObserver(
            OVL_SET_RENDERER_PLAYLIST, nullptr,
            [&](const platform::Notification& n) { taken = n.objectAs<OVLMediaPlayList>(); });
        main_.runUntilIdle();
        return taken;
    }
};

// A local file is registered with the SDK's server under its bare name and handed over as a video
// titled "Orvanelle". Its duration of 95.9 is published as 95. Other files in the same folder are
// not served.
TEST_F(HandOffTest, ALocalFileIsServedAloneUnderItsOwnName) {
    httpServer_ = std::make_unique<TestServer>();
    auto& http = *httpServer_;
    // The SDK's own server is the real one, serving what the hand-off registers.
    serverOverride_ = http.server = OVLHTTPServer::create(http.config);
    rebuildRoot();
    start();
    ASSERT_EQ(manager().httpServer(), http.server);
    const auto folder = http.root / "movies";
    writeFile(folder / "holiday.mp4", "video");
    writeFile(folder / "private.txt", "secret");
    auto d = device("dlna", "DLNA", "h1");
    registry_->addDevice("dlna", d);

    Orvanelle_DevicesAndMedia::playMediaFromLocation("file://" + (folder / "holiday.mp4").string(), d,
                                                     folder.string(), 95.9);
    auto playlist = handedOver();
    ASSERT_NE(playlist, nullptr);
    auto item = playlist->currentMediaItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->uri(), http.server->serverURL() + "/holiday.mp4");
    EXPECT_EQ(item->storedFilename(), "holiday.mp4");
    EXPECT_EQ(item->mediaType(), OVLMediaType::Video);
    EXPECT_EQ(item->title(), "Orvanelle");
    EXPECT_EQ(item->mainResource()->duration(), 95);
    EXPECT_EQ(registry_->currentUUID(), "dlna");

    // Sends a raw GET with Connection: close and reads the whole response.
    auto fetch = [&](const std::string& path) {
        RawClient client(http.port());
        client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return client.readResponse();
    };
    EXPECT_EQ(fetch("/holiday.mp4").body, "video");
    EXPECT_NE(fetch("/private.txt").status, 200);
}

// Pseudo and remote URLs pass unchanged, start at position 0 and seek at start. The mirror URL
// gets "dummy.ts" as its filename, the lower-case .jpg is a photo with a fixed filename, and the
// upper-case .JPG stays a video with its own name.
TEST_F(HandOffTest, PseudoAndRemoteURLsPassUnchanged) {
    start();
    struct Case {
        const char* url;
        const char* filename;
        OVLMediaType type;
    };
    const Case cases[] = {
        {"mirror://OurScreen", "dummy.ts", OVLMediaType::Video},
        {"http://127.0.0.1/pic.jpg", "plaatje.jpg", OVLMediaType::Photo},
        {"http://127.0.0.1/pic.JPG", "pic.JPG", OVLMediaType::Video},
    };
    auto d = device("cast", "CAST", "h", OVLRendererKind::Chromecast);
    registry_->addDevice("cast", d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Orvanelle_DevicesAndMedia::playMediaFromExtension(c.url, d, false);
        auto playlist = handedOver();
        ASSERT_NE(playlist, nullptr);
        auto item = playlist->currentMediaItem();
        EXPECT_EQ(item->uri(), c.url);
        EXPECT_EQ(item->storedFilename(), c.filename);
        EXPECT_EQ(item->mediaType(), c.type);
        EXPECT_EQ(playlist->currentTrackPosition(), 0);
        EXPECT_TRUE(playlist->seekAtStart());
    }
}

// A receiver that refuses the URL (an LG TV whose renderer is not known yet) cannot play it now:
// nothing is handed over, it does not become current, and the delegate hears that the play
// failed. Once it takes the URL, the same play goes ahead.
TEST_F(HandOffTest, AReceiverThatRefusesTheURLIsNotPlayedAndThePlayFails) {
    struct Delegate : OrvanelleDelegate {
        std::vector<int32_t> failures;
        bool playbackFailedWithError(int32_t code) override {
            failures.push_back(code);
            return true;
        }
    };
    // setPlaybackURL answers with takes, so false makes the receiver refuse the URL.
    struct Refusing final : OVLRendererDevice {
        std::optional<bool> takes;
        OVLRendererKind mrType() const override { return OVLRendererKind::Chromecast; }
        std::optional<bool> setPlaybackURL(const std::optional<std::string>&) override { return takes; }
    };
    const std::string url = "mirror://OurScreen?noHWEncoder=true";
    using Play = std::function<void(const std::shared_ptr<OVLRendererDevice>&)>;
    const std::pair<const char*, Play> plays[] = {
        {"from a location", [&](const auto& d) { Orvanelle_DevicesAndMedia::playMediaFromLocation(url, d, "/"); }},
        {"from the extension",
         [&](const auto& d) { Orvanelle_DevicesAndMedia::playMediaFromExtension(url, d, false); }},
    };
    auto delegate = std::make_shared<Delegate>();
    rebuildRoot();
    sdk().startWithDelegate(delegate, SwitchableFeatures::allOn());
    main_.runUntilIdle();
    for (const auto& [name, play] : plays) {
        SCOPED_TRACE(name);
        auto d = std::make_shared<Refusing>();
        const std::string uuid = std::string("lg-") + name;
        d->setUuid(uuid);
        d->setFriendlyName("Lounge");
        d->setHost("10.0.0.7");
        registry_->addDevice(uuid, d);
        delegate->failures.clear();
        d->takes = false;
        play(d);
        EXPECT_EQ(handedOver(), nullptr);
        EXPECT_NE(registry_->currentUUID(), uuid);
        // The refused play reports failure code 6 to the delegate, exactly once.
        EXPECT_EQ(delegate->failures, std::vector<int32_t>{6});

        d->takes = true;
        play(d);
        EXPECT_NE(handedOver(), nullptr);
        EXPECT_EQ(registry_->currentUUID(), uuid);
        // The accepted play adds no failure; the count is still the earlier one.
        EXPECT_EQ(delegate->failures.size(), 1u);
    }
}

// ---- alias checks against shipped receiver lists -------------------------------------------

class AliasCheckTest : public DevicesAndMediaTest {
protected:
    // The six result files the alias checks write; SetUp removes them so a test never reads an
    // earlier test's output.
    static constexpr const char* kOutputs[] = {"devicesFailed.plist",         "devicesFailed.csv",
                                               "devicesMatchedAlias.plist",   "devicesMatchedAlias.csv",
                                               "devicesUnMatchedAlias.plist", "devicesUnMatchedAlias.csv"};
    void SetUp() override {
        DevicesAndMediaTest::SetUp();
        // The test process's own folders (ORVANELLE_HOME) hold the shipped lists too.
        resources_ = platform::Paths::cacheDir() / "alias-check-resources";
        std::filesystem::remove_all(resources_);
        std::filesystem::create_directories(resources_);
        if (const char* old = getenv(platform::Paths::kResourcesOverride)) oldResources_ = old;
        // Resource lookups go to the fresh folder for this test; TearDown puts back the earlier
        // value or unsets it.
        setenv(platform::Paths::kResourcesOverride, resources_.c_str(), 1);
        // Results of an earlier test in this process would pass for this one's.
        for (const char* file : kOutputs) std::filesystem::remove(output(file));
        // Without a capabilities list only the brand rules resolve, which the cases rely on.
        capabilities_ = OVLRendererCapabilitiesManager::create({});
    }
    void TearDown() override {
        if (oldResources_) {
            setenv(platform::Paths::kResourcesOverride, oldResources_->c_str(), 1);
        } else {
            unsetenv(platform::Paths::kResourcesOverride);
        }
        DevicesAndMediaTest::TearDown();
    }
    // Writes the list as an XML property list named <name>.plist in the resources folder.
    void writeResource(const std::string& name, const Value& list) {
        auto data = platform::PropertyList::dataWithPropertyList(list, platform::PropertyList::Format::Xml);
        ASSERT_TRUE(data);
        std::ofstream(resources_ / (name + ".plist"), std::ios::binary)
            .write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
    }
    static std::filesystem::path output(const std::string& file) { return platform::Paths::dataDir() / file; }
    static std::string readText(const std::string& file) {
        std::ifstream in(output(file), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Records a failure and returns an empty array when the file is missing or is not an array, so
    // the size checks fail cleanly.
    static platform::ValueArray readList(const std::string& file) {
        auto list = platform::PropertyList::propertyListWithData(readText(file));
        EXPECT_TRUE(list && list->isArray()) << file;
        return list && list->isArray() ? *list->array() : platform::ValueArray{};
    }
    // Every entry has the same maker, model and URLs; only the friendly name, manufacturer and
    // optional referenceAlias differ.
    static Value entry(const char* friendlyName, const char* manufacturer,
                       std::optional<std::string> reference) {
        ValueDictionary d{{"friendlyName", Value(friendlyName)},
                          {"manufacturer", Value(manufacturer)},
                          {"manufacturerURL", Value("http://maker.example")},
                          {"modelName", Value("M1")},
                          {"modelURL", Value("http://maker.example/m1")}};
        if (reference) d.set("referenceAlias", Value(*reference));
        return Value(d);
    }

    std::filesystem::path resources_;
    std::optional<std::string> oldResources_;
    std::shared_ptr<OVLRendererCapabilitiesManager> capabilities_;
};

// The CSV files start with this header, and each row follows its column order.
constexpr char kHeader[] = "referenceAlias,manufacturer,manufacturerURL,modelName,modelURL,friendlyName\n";

// An entry whose resolved alias equals its referenceAlias passes. Entries that differ, lack the
// alias or do not resolve are written to the failed files in list order, and a missing alias is
// shown as "(null)". The non-dictionary entry is skipped.
TEST_F(AliasCheckTest, ReferenceCheckListsEntriesWhoseAliasIsMissingOrDiffers) {
    auto& facade = start();
    const Value right = entry("Lounge", "Hisense", "HisenseTV");
    const Value wrong = entry("Den", "Novatek", "HisenseTV");  // resolves to TCLTV
    const Value missing = entry("Hall", "Hisense", std::nullopt);
    const Value unresolved = entry("Attic", "Acme", "AcmeTV");
    writeResource("detectedDevicesReferenceTestSet",
                  Value(platform::ValueArray{right, wrong, Value("not a receiver"), missing, unresolved}));

    facade.capabilitiesUnitTest(*capabilities_);

    EXPECT_EQ(readList("devicesFailed.plist"), (platform::ValueArray{wrong, missing, unresolved}));
    EXPECT_EQ(readText("devicesFailed.csv"),
              std::string(kHeader) +
                  "HisenseTV,Novatek,http://maker.example,M1,http://maker.example/m1,Den\n"
                  "(null),Hisense,http://maker.example,M1,http://maker.example/m1,Hall\n"
                  "AcmeTV,Acme,http://maker.example,M1,http://maker.example/m1,Attic\n");
}

// Entries that resolve go to the matched files with referenceAlias replaced by the resolved one,
// so "Stale" becomes "HisenseTV". Entries that do not resolve go to the unmatched files, marked
// "no_SDK_alias_match", with their other fields kept.
TEST_F(AliasCheckTest, ProducedSetSplitsMatchedFromUnmatchedWithTheResolvedAlias) {
    auto& facade = start();
    writeResource(
        "detectedDevices20182019",
        Value(platform::ValueArray{entry("Lounge", "Hisense", "Stale"), entry("Attic", "Acme", std::nullopt),
                                   entry("Den", "Novatek", std::nullopt)}));

    facade.capabilitiesUnitTestProduceTestSet(*capabilities_);

    const auto matched = readList("devicesMatchedAlias.plist");
    ASSERT_EQ(matched.size(), 2u);
    EXPECT_EQ(matched[0]["referenceAlias"].stringValue(), "HisenseTV");
    EXPECT_EQ(matched[0]["friendlyName"].stringValue(), "Lounge");
    EXPECT_EQ(matched[1]["referenceAlias"].stringValue(), "TCLTV");
    const auto unmatched = readList("devicesUnMatchedAlias.plist");
    ASSERT_EQ(unmatched.size(), 1u);
    EXPECT_EQ(unmatched[0]["referenceAlias"].stringValue(), "no_SDK_alias_match");
    EXPECT_EQ(unmatched[0]["modelURL"].stringValue(), "http://maker.example/m1");

    EXPECT_EQ(readText("devicesMatchedAlias.csv"),
              std::string(kHeader) +
                  "HisenseTV,Hisense,http://maker.example,M1,http://maker.example/m1,Lounge\n"
                  "TCLTV,Novatek,http://maker.example,M1,http://maker.example/m1,Den\n");
    EXPECT_EQ(readText("devicesUnMatchedAlias.csv"),
              std::string(kHeader) +
                  "no_SDK_alias_match,Acme,http://maker.example,M1,http://maker.example/m1,Attic\n");
}

// No list at all, then a broken file and a dictionary in place of an array: none of the six files
// may be created.
TEST_F(AliasCheckTest, MissingOrDamagedListsWriteNothing) {
    auto& facade = start();
    facade.capabilitiesUnitTest(*capabilities_);
    facade.capabilitiesUnitTestProduceTestSet(*capabilities_);
    std::ofstream(resources_ / "detectedDevicesReferenceTestSet.plist") << "<plist><dict>";
    writeResource("detectedDevices20182019", Value(ValueDictionary{{"not", Value("a list")}}));
    facade.capabilitiesUnitTest(*capabilities_);
    facade.capabilitiesUnitTestProduceTestSet(*capabilities_);
    for (const char* file : kOutputs) {
        EXPECT_FALSE(std::filesystem::exists(output(file))) << file;
    }
}

}  // namespace
}  // namespace orv
