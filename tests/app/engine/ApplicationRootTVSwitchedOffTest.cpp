#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"
#include "OVLSDK/OVLServiceManager.h"
#include "app/engine/MirroringEngineNotifications.h"
#include "fakes/ApplicationTestRig.h"
#include "fakes/FakeLGTV.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/NodePeer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/ScreenOnALan.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kRendererUUID[] = "6b7c8d9e-1111-2222-3333-dmr0000000ff";
constexpr char kSecondScreenUUID[] = "6b7c8d9e-1111-2222-3333-webos00000ff";

// The application as main() builds it and a TV's own media renderer (the fake LG TV's, or
// described as a Samsung TV's) in a network namespace: the screen goes to it as a transport
// stream over DLNA. With the LG family on, the TV also announces its second-screen service and
// runs its control service, and the LG finder stands in for its renderer. The TV can be
// switched off at the wall and on again.
struct TVKind {
    const char* maker;  // as the peer takes it
    const char* alias;  // the receiver kind our database makes of it
    bool lgFamily = false;
    // How long the TV stays off at least, on the engine's clock: 0 is until the session failed.
    std::chrono::seconds away{0};
};

class ApplicationRootTVSwitchedOff : public ::testing::TestWithParam<TVKind> {
protected:
    void SetUp() override {
        if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
        std::string why;
        scene_ = fakes::ScreenOnALan::create(why);
        if (!scene_) ORV_PEER_UNAVAILABLE(why);
        auto& lan = scene_->lan;
        // The TV keeps 120 KB of each pull: whole pictures either way, and a still screen at the
        // Samsung settings' rate (tens of KB a second) fills them within seconds, not 400 KB's 17.
        tv_ = fakes::NodePeer::start(
            "lgtv", "dlna-tv.js",
            {"--uuid", kRendererUUID, "--address", lan->peerAddress(), "--save", pulls_.path().string(), "--maker",
             GetParam().maker, "--keep", "120000"},
            "node-ssdp",
            &why, "listening", lan->name());
        if (!tv_) ORV_PEER_UNAVAILABLE(why);

        fakes::ApplicationTestRig::Options options;
        auto features = std::make_shared<fakes::SwitchableFeatures>();
        features->cast = false;
        features->zuz = false;
        if (GetParam().lgFamily) {
            control_ = fakes::FakeLGTV::start(&why, lan->name(), lan->peerAddress());
            if (!control_) ORV_PEER_UNAVAILABLE(why);
            announcer_ = fakes::NodePeer::start("lgtv", "ssdp-tv.js", {"--uuid", kSecondScreenUUID}, "node-ssdp", &why,
                                                "listening", lan->name());
            if (!announcer_) ORV_PEER_UNAVAILABLE(why);
            features->lg = true;
            options.families.adjustLG = [port = control_->port()](LGTVWSFinderImpl::Config& c) {
                c.device.tvPort = port;
                c.device.receiverAppID = fakes::FakeLGTV::kAppID;
            };
        }
        options.features = features;
        options.address = lan->hostAddress();
        options.netmask = "255.255.255.252";
        options.makePipeline = [make = fakes::MirroringSessionHarness::sessionPipeline(
                                    fakes::MirroringSessionHarness::softwareEncoderOnly()),
                                sessions = sessions_](const MirroringEngine::PipelineSetup& setup) {
            auto session = make(setup);
            sessions->push_back(session);
            return session;
        };
        rig_ = std::make_unique<fakes::ApplicationTestRig>(std::move(options));
        rig_->start();
        errorsToken_ = platform::NotificationCenter::defaultCenter().addObserver(
            kMirroringEngineErrorNotification, nullptr,
            [this](const platform::Notification& n) { errors_.push_back(n.userInfo["ErrorCode"].integerValue()); });
    }

    void TearDown() override {
        errorsToken_.reset();
        rig_.reset();
        // A pull still waiting on the live stream may hold the engine a while longer, but the
        // screen is no longer read once the application that mirrored it has gone: the display
        // it reads may go next.
        for (const auto& made : *sessions_) {
            if (auto session = made.lock()) {
                EXPECT_FALSE(session->isDeliveringMediaData());
            }
        }
    }

    // Searches as the application's refresh does until the registry lists the TV; with the LG
    // family on, as the one record that carries both of its services.
    std::shared_ptr<OVLRendererDevice> discoverTV() {
        if (!GetParam().lgFamily) return rig_->discover(kRendererUUID);
        return rig_->discover([&]() -> std::shared_ptr<OVLRendererDevice> {
            for (const auto& d : rig_->registry()->rendererDevices())
                if (d->matchesUUID(kRendererUUID) && d->matchesUUID(kSecondScreenUUID)) return d;
            return nullptr;
        });
    }

    // Every service of the TV loses or regains its power. `strictly`: while off, its ports refuse
    // connections instead of holding them unanswered, and back, it announces nothing before it
    // is searched for (the fakes' start-up announcement a few seconds in would otherwise do).
    void switchTV(const char* onOrOff, bool strictly = false) {
        const nlohmann::json cmd = {{"cmd", onOrOff}, {"refuse", strictly}, {"quiet", strictly}};
        ASSERT_TRUE(tv_->commandAndWait(cmd));
        if (announcer_) {
            ASSERT_TRUE(announcer_->commandAndWait(cmd));
        }
    }

    bool engineIs(MirroringEngineState state) const { return rig_->engine()->currentState() == state; }

    // What the TV kept of its latest pull plays: pictures a decoder reads, not padding.
    static void expectDecodablePull(const fs::path& file) {
        EXPECT_NE(fakes::probeCodecs(file).find("h264"), std::string::npos) << fakes::probeCodecs(file);
        EXPECT_GT(fakes::probeCount(file, "v"), 0);
    }

    std::unique_ptr<fakes::ScreenOnALan> scene_;
    std::unique_ptr<fakes::NodePeer> tv_, announcer_;
    std::unique_ptr<fakes::FakeLGTV> control_;
    fakes::ScratchDir pulls_{"tv-switched-off"};
    std::shared_ptr<std::vector<std::weak_ptr<MirroringPipeline>>> sessions_ =
        std::make_shared<std::vector<std::weak_ptr<MirroringPipeline>>>();
    std::unique_ptr<fakes::ApplicationTestRig> rig_;
    std::vector<int64_t> errors_;
    platform::NotificationCenter::Subscription errorsToken_;
};

// The TV goes dark mid-session: the session ends with a message once the TV stopped asking for
// data or reporting where it is, and the Stop sent to it goes unanswered. The TV comes back from a power cycle; the next
// Start plays a stream that decodes and stays mirroring: nothing of the failed session counts
// as the new TV's answer.
TEST_P(ApplicationRootTVSwitchedOff, TheNextStartAfterTheTVCameBackPlays) {
    fakes::LogCapture log;
    auto tv = discoverTV();
    ASSERT_TRUE(tv) << "the TV did not answer our searches\n" << log.text();
    ASSERT_EQ(tv->alias(), GetParam().alias);

    rig_->mirrorTo(tv);
    ASSERT_TRUE(rig_->pumpUntil([&] { return tv_->count("kept") > 0 && engineIs(MirroringEngineState::Mirroring); }))
        << log.text();

    switchTV("off");
    if (HasFatalFailure()) return;
    // On the engine's clock: past the data-request time-out, the stop check and a delayed stop,
    // and on for as long as the TV stays away.
    auto second = 0s;
    auto step = [&] {
        rig_->mainLoop.advance(1s);
        rig_->pumpUntil([] { return true; });
        ++second;
    };
    while (second < 90s && !(errors_.size() && engineIs(MirroringEngineState::Idle))) step();
    while (second < GetParam().away) step();
    // Away that long, the TV no longer answered for its services: the registry dropped it.
    if (GetParam().away > 0s) {
        EXPECT_FALSE(rig_->listed(kRendererUUID)) << log.text();
    }
    // One message, from the watchdog: the TV stopped asking for data or reporting its position.
    ASSERT_EQ(errors_.size(), 1u) << log.text();
    EXPECT_GE(errors_.front(), int64_t(MirroringEngineErrorCode::TrackPositionsStopped));
    EXPECT_LE(errors_.front(), int64_t(MirroringEngineErrorCode::DataRequestsStopped));
    ASSERT_TRUE(engineIs(MirroringEngineState::Idle));

    switchTV("on");
    if (HasFatalFailure()) return;
    tv = discoverTV();
    ASSERT_TRUE(tv) << "the TV did not come back\n" << log.text();
    errors_.clear();
    const size_t keptBefore = tv_->count("kept");
    rig_->mirrorTo(tv);
    ASSERT_TRUE(rig_->pumpUntil([&] { return tv_->count("kept") > keptBefore; })) << log.text();
    EXPECT_TRUE(rig_->pumpUntil([&] { return engineIs(MirroringEngineState::Mirroring); })) << log.text();
    expectDecodablePull(tv_->eventsNamed("kept").back().value("path", ""));
    // Still mirroring a while later, by the engine's own watchdog.
    for (int second = 0; second < 5; ++second) {
        rig_->mainLoop.advance(1s);
        rig_->pumpUntil([] { return true; });
    }
    EXPECT_TRUE(engineIs(MirroringEngineState::Mirroring)) << log.text();
    EXPECT_TRUE(errors_.empty()) << errors_.front();
}

std::string kindName(const ::testing::TestParamInfo<TVKind>& info) {
    std::string name = info.param.maker;
    if (info.param.away > 0s) name += fmt::format("_away_{}s", info.param.away.count());
    return name;
}

// The LG and Samsung TVs' own renderers, over DLNA with their families off.
INSTANTIATE_TEST_SUITE_P(DLNA, ApplicationRootTVSwitchedOff,
                         ::testing::Values(TVKind{"lg", "LGDLNATV"}, TVKind{"samsung", "SamsungTV"}), kindName);

// An LG TV with its family on, not paired: the LG finder stands in for its renderer. Away past
// the finder's minute without an answer, it is dropped, and found again when it is back.
INSTANTIATE_TEST_SUITE_P(LGFamily, ApplicationRootTVSwitchedOff,
                         ::testing::Values(TVKind{"lg", "LGDLNATV", true, 80s}), kindName);

// An LG TV with its family on, away past the finder's minute with its ports refusing
// connections, back just after the UPnP kit's search: back, it announces nothing, so its
// renderer would only be found at the kit's next search half a minute later. The LG finder's
// own search lists it; a Start right then plays within a few seconds on the main loop's clock,
// the renderer looked up at once.
class ApplicationRootLGTVBack : public ApplicationRootTVSwitchedOff {};

TEST_P(ApplicationRootLGTVBack, AStartAsSoonAsItIsListedAgainPlays) {
    fakes::LogCapture log;
    ASSERT_TRUE(discoverTV()) << "the TV did not answer our searches\n" << log.text();
    switchTV("off", true);
    if (HasFatalFailure()) return;
    auto secondScreen = [&]() -> std::shared_ptr<OVLRendererDevice> {
        for (const auto& d : rig_->registry()->rendererDevices())
            if (d->matchesUUID(kSecondScreenUUID)) return d;
        return nullptr;
    };
    for (auto second = 0s; second < GetParam().away; ++second) {
        rig_->mainLoop.advance(1s);
        rig_->pumpUntil([] { return true; });
    }
    ASSERT_FALSE(rig_->listed(kRendererUUID)) << log.text();
    ASSERT_FALSE(secondScreen()) << log.text();

    // The kit's search goes unanswered a moment before the TV is back.
    rig_->sdk().serviceManager()->scanForDevices();
    rig_->pumpUntil([] { return false; }, 300ms);
    switchTV("on", true);
    if (HasFatalFailure()) return;
    auto& clock = rig_->mainLoop.manualClock();
    const auto back = clock.now();
    // The finder searches every ten seconds; its answer and the description follow at once.
    std::shared_ptr<OVLRendererDevice> lg;
    for (int step = 0; step < 12 && !(lg = secondScreen()); ++step) {
        rig_->mainLoop.advance(1s);
        rig_->pumpUntil([&] { return secondScreen() != nullptr; }, 1500ms);
    }
    ASSERT_TRUE(lg) << "not listed again within the finder's search\n" << log.text();
    const auto listedAt = clock.now();

    auto plays = [&] {
        size_t n = 0;
        for (const auto& e : tv_->eventsNamed("action"))
            if (e.value("name", "") == "Play") ++n;
        return n;
    };
    const size_t playsBefore = plays();
    rig_->mirrorTo(lg);
    const bool played = rig_->pumpUntil([&] { return plays() > playsBefore || !errors_.empty(); }, 20s);
    const auto playedAt = clock.now();
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << fmt::format("[ figure ] LG TV back: listed after {} ms, Play reached it {} ms after its return "
                             "(main loop's clock)\n",
                             ms(listedAt - back), ms(playedAt - back));
    ASSERT_TRUE(played && errors_.empty()) << "the Start did not reach the TV\n" << log.text();
    // It waited for the renderer at most a few seconds.
    EXPECT_LE(playedAt - listedAt, LGTVWSDevice::kRendererWait + 2s) << log.text();
    EXPECT_TRUE(rig_->pumpUntil([&] { return engineIs(MirroringEngineState::Mirroring); })) << log.text();
    EXPECT_TRUE(rig_->pumpUntil([&] { return tv_->count("kept") > 0; })) << log.text();
    EXPECT_TRUE(errors_.empty()) << log.text();
}

INSTANTIATE_TEST_SUITE_P(LGFamily, ApplicationRootLGTVBack, ::testing::Values(TVKind{"lg", "LGDLNATV", true, 80s}),
                         kindName);

// The TV's own renderer refuses connections for a minute mid-session: its state is not asked
// for ten times a second, and the log does not fill with the same failure.
class ApplicationRootTVRefusing : public ApplicationRootTVSwitchedOff {};

TEST_P(ApplicationRootTVRefusing, ItsPollsBackOffAndTheLogStaysShort) {
    fakes::LogCapture log;
    auto tv = discoverTV();
    ASSERT_TRUE(tv) << "the TV did not answer our searches\n" << log.text();
    rig_->mirrorTo(tv);
    ASSERT_TRUE(rig_->pumpUntil([&] { return tv_->count("kept") > 0 && engineIs(MirroringEngineState::Mirroring); }))
        << log.text();

    switchTV("off", true);
    if (HasFatalFailure()) return;
    const char* refused = "Action GetTransportInfo failed";
    // A minute on the main loop's clock in tenths of a second, each step a moment for the refusal
    // to come back: a poll every tenth of a second would fail several hundred times.
    for (int step = 0; step < 600; ++step) {
        rig_->mainLoop.advance(100ms);
        rig_->mainLoop.runUntilIdle();
        std::this_thread::sleep_for(2ms);
        rig_->mainLoop.runUntilIdle();
    }
    EXPECT_LE(log.count(refused), 3u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(DLNA, ApplicationRootTVRefusing, ::testing::Values(TVKind{"lg", "LGDLNATV"}), kindName);

}  // namespace
}  // namespace orv
