#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"
#include "OVLSDK/OVLServiceManager.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AudioDriverManager.h"
#include "app/ui/EmbeddedAlert.h"
#include "app/ui/MainViewController.h"
#include "app/ui/MirroringMainViewHooks.h"
#include "app/ui/MirroringScreenVC.h"
#include "app/ui/PlayFileVC.h"
#include "app/ui/SDKPlayFileServices.h"
#include "fakes/ApplicationTestRig.h"
#include "fakes/FakeLGTV.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/NodePeer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/QtTestApplication.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/ScreenOnALan.h"
#include "fakes/WaitUntil.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kSecondScreenUUID[] = "6b7c8d9e-1111-2222-3333-webos0000002";
constexpr char kRendererUUID[] = "6b7c8d9e-1111-2222-3333-dmr000000002";

// What a transport stream carries, packet by packet: the tables a player needs before it can
// decode, the pictures' PES packets, and the padding that carries nothing.
struct TransportStreamCensus {
    size_t packets = 0, misaligned = 0, pat = 0, pmt = 0, h264 = 0, nulls = 0;

    static TransportStreamCensus of(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        TransportStreamCensus c;
        int pmtPID = -1;
        std::set<int> videoPIDs;
        for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
            const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
            ++c.packets;
            if (p[0] != 0x47) {
                ++c.misaligned;
                continue;
            }
            const int pid = ((p[1] & 0x1F) << 8) | p[2];
            const bool start = p[1] & 0x40;
            size_t payload = 4;
            if (p[3] & 0x20) payload += 1 + p[4];
            if (!(p[3] & 0x10) || payload >= 188) continue;
            const uint8_t* section = p + payload + (start ? 1 + p[payload] : 0);
            const uint8_t* end = p + 188;
            if (pid == 0x1FFF) {
                ++c.nulls;
            } else if (pid == 0 && start && section + 12 <= end && section[0] == 0x00) {
                ++c.pat;
                pmtPID = ((section[10] & 0x1F) << 8) | section[11];
            } else if (pid == pmtPID && start && section + 12 <= end && section[0] == 0x02) {
                ++c.pmt;
                const int infoLength = ((section[10] & 0x0F) << 8) | section[11];
                const int sectionEnd = 3 + (((section[1] & 0x0F) << 8) | section[2]) - 4;
                for (int i = 12 + infoLength; i + 5 <= sectionEnd && section + i + 5 <= end;) {
                    if (section[i] == 0x1B) videoPIDs.insert(((section[i + 1] & 0x1F) << 8) | section[i + 2]);
                    i += 5 + (((section[i + 3] & 0x0F) << 8) | section[i + 4]);
                }
            } else if (videoPIDs.count(pid)) {
                ++c.h264;
            }
        }
        return c;
    }
};

// The application as main() builds it, with LG switched on, and an LG webOS TV in a network
// namespace that announces its second-screen service and its own media renderer. No hardware
// encoder runs here, so the screen goes to the TV's renderer as a transport stream.
class ApplicationRootLG : public ::testing::Test {
protected:
    void TearDown() override {
        view_.reset();
        lg_.reset();
        rig_.reset();
    }

    // The desktop, the TV's three services and the roots on this machine's end of the network,
    // which find the TV.
    void setUpTVFoundByTheRoots() {
        if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
        std::string why;
        scene_ = fakes::ScreenOnALan::create(why);
        if (!scene_) ORV_PEER_UNAVAILABLE(why);
        auto& lan = scene_->lan;
        tvAddress_ = lan->peerAddress();
        tv_ = fakes::FakeLGTV::start(&why, lan->name(), tvAddress_, "5.2.0");
        if (!tv_) ORV_PEER_UNAVAILABLE(why);
        announcer_ = fakes::NodePeer::start("lgtv", "ssdp-tv.js", {"--uuid", kSecondScreenUUID}, "node-ssdp", &why,
                                            "listening", lan->name());
        if (!announcer_) ORV_PEER_UNAVAILABLE(why);
        renderer_ = fakes::NodePeer::start(
            "lgtv", "dlna-tv.js", {"--uuid", kRendererUUID, "--address", tvAddress_, "--save", pulls_.path().string()},
            "node-ssdp", &why, "listening", lan->name());
        if (!renderer_) ORV_PEER_UNAVAILABLE(why);

        fakes::ApplicationTestRig::Options options;
        auto features = std::make_shared<fakes::SwitchableFeatures>();
        features->cast = false;
        features->zuz = false;
        features->lg = true;
        options.features = features;
        options.address = lan->hostAddress();
        options.netmask = "255.255.255.252";
        options.families.adjustLG = [port = tv_->port()](LGTVWSFinderImpl::Config& c) {
            c.device.tvPort = port;
            c.device.receiverAppID = fakes::FakeLGTV::kAppID;
        };
        // As on this machine: no hardware encoder, the software one runs.
        options.makePipeline =
            fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::softwareEncoderOnly());
        rig_ = std::make_unique<fakes::ApplicationTestRig>(std::move(options));
        rig_->start();
        ASSERT_TRUE(rig_->sdk().finders().lg) << "the features record switched LG on, yet the roots made no finder";
        log_ = std::make_unique<fakes::LogCapture>();
        lg_ = discoverTV();
        ASSERT_TRUE(lg_) << "the TV did not answer our searches\n" << log_->text();
    }

    // Searches as the application's refresh does until the registry lists the TV once, as one
    // record that carries both of its services.
    std::shared_ptr<OVLRendererDevice> discoverTV() {
        return rig_->discover([&]() -> std::shared_ptr<OVLRendererDevice> {
            for (const auto& d : rig_->registry()->rendererDevices())
                if (d->host() == tvAddress_ && d->matchesUUID(kRendererUUID) && d->matchesUUID(kSecondScreenUUID))
                    return d;
            return nullptr;
        });
    }

    // The popover open on the mirroring tab, the TV chosen, sound off.
    MirroringScreenVC* openMirroringTab() {
        fakes::qtTestApplication();
        auto& rig = *rig_;
        auto& defaults = rig.settings();
        defaults.setBool(MirroringScreenVC::kEnableAudioKey, false);
        defaults.setInteger(MainViewController::kLastUsedMainWindowTabKey, 0);
        auto& root = rig.root();
        auto hooks = std::make_shared<MirroringMainViewHooks>(rig.engine(), *root.audioDriverManager(), root.analytics());
        hooks->setReceiverManager(rig.receivers());
        hooks->setSDK(root.sdk().sdk().weak_from_this());
        view_ = MainViewController::create(rig.mainLoop, root.devicesAndMedia(),
                                           {.hooks = hooks,
                                            .center = &platform::NotificationCenter::defaultCenter(),
                                            .settings = &defaults});
        rig.receivers()->setCurrentDevice(lg_);
        view_->showPopover();
        rig.mainLoop.runUntilIdle();
        return dynamic_cast<MirroringScreenVC*>(view_->currentTabViewSubviewVC());
    }

    // The title of the alert in the popover's main area; empty while none is there.
    QString shownAlert() const {
        auto alert = view_->currentAlert();
        return alert && view_->currentSubview() == alert->view() ? alert->messageText() : QString();
    }

    size_t rendererActions(const std::string& name) const {
        size_t n = 0;
        for (const auto& e : renderer_->eventsNamed("action")) n += e.value("name", "") == name;
        return n;
    }

    std::unique_ptr<fakes::ScreenOnALan> scene_;
    std::string tvAddress_;
    std::unique_ptr<fakes::FakeLGTV> tv_;
    std::unique_ptr<fakes::NodePeer> announcer_, renderer_;
    fakes::ScratchDir pulls_{"lg-renderer"};
    std::unique_ptr<fakes::ApplicationTestRig> rig_;
    std::unique_ptr<fakes::LogCapture> log_;
    std::shared_ptr<OVLRendererDevice> lg_;
    std::shared_ptr<MainViewController> view_;
};

// The person picks the TV and presses Start on the mirroring tab: the receiver check pairs,
// the TV shows its PIN and the tab asks for it (never the install hint while the TV pairs);
// the person types it, the TV accepts, and the check answers once, with the app found.
TEST_F(ApplicationRootLG, TheMirroringTabAsksForThePINTheTVShowsAndTheTVAcceptsIt) {
    setUpTVFoundByTheRoots();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& log = *log_;
    auto& rig = *rig_;

    auto* tab = openMirroringTab();
    ASSERT_TRUE(tab);
    std::set<std::string> alertsSeen;
    auto watch = [&] {
        if (const QString title = shownAlert(); !title.isEmpty()) alertsSeen.insert(title.toStdString());
        return true;
    };

    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    rig.mainLoop.runUntilIdle();
    ASSERT_TRUE(rig.pumpUntil([&] { return watch() && tv_->peer().count("pinShown") > 0; }, fakes::kPatience))
        << log.text();
    ASSERT_EQ(shownAlert(), "Enter pairing pin") << log.text();
    ASSERT_TRUE(view_->pinTextField());
    view_->pinTextField()->setText(fakes::FakeLGTV::kPIN);
    view_->currentAlert()->buttons().at(0)->click();
    rig.mainLoop.runUntilIdle();
    ASSERT_TRUE(rig.pumpUntil([&] { return watch() && log.contains("isNativePlayerInstalled completionBlock"); },
                              fakes::kPatience))
        << log.text();
    EXPECT_TRUE(log.contains("found the app")) << log.text();
    // Past the app list's time-out, the check's answer still came once and the install hint
    // never showed.
    rig.mainLoop.advance(5s);
    rig.mainLoop.runUntilIdle();
    watch();
    EXPECT_EQ(log.count("isNativePlayerInstalled completionBlock"), 1u);
    EXPECT_FALSE(log.contains("Show native player installation instructions")) << log.text();
    EXPECT_EQ(alertsSeen.count("Please install our player app \"Orvanelle\" on your TV."), 0u);
    EXPECT_EQ(tv_->peer().count("pinShown"), 1u);
}

// The person types a wrong PIN: the TV refuses it and keeps its PIN on screen, the tab says
// so, and after "Continue" asks again; the right PIN then pairs the same registration and
// the start goes on to mirroring.
TEST_F(ApplicationRootLG, AfterAWrongPINTheTabAsksAgainAndTheRightOneStartsMirroring) {
    setUpTVFoundByTheRoots();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& log = *log_;
    auto& rig = *rig_;
    auto* tab = openMirroringTab();
    ASSERT_TRUE(tab);
    auto typePin = [&](const std::string& pin) {
        ASSERT_TRUE(view_->pinTextField());
        view_->pinTextField()->setText(QString::fromStdString(pin));
        view_->currentAlert()->buttons().at(0)->click();
        rig.mainLoop.runUntilIdle();
    };

    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    rig.mainLoop.runUntilIdle();
    ASSERT_TRUE(rig.pumpUntil([&] { return tv_->peer().count("pinShown") > 0 && shownAlert() == "Enter pairing pin"; },
                              fakes::kPatience))
        << log.text();
    typePin("11223344");
    ASSERT_TRUE(rig.pumpUntil([&] { return shownAlert() == "Invalid Pin"; }, fakes::kPatience)) << log.text();
    view_->currentAlert()->buttons().at(0)->click();  // Continue
    rig.mainLoop.runUntilIdle();
    ASSERT_EQ(shownAlert(), "Enter pairing pin") << log.text();
    EXPECT_TRUE(tab->startStopButton()->isHidden());

    typePin(fakes::FakeLGTV::kPIN);
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.engine()->currentState() == MirroringEngineState::Mirroring; },
                              fakes::kPatience))
        << log.text();
    // One registration took both PINs: the TV showed its PIN once.
    EXPECT_EQ(tv_->peer().count("pinShown"), 1u);
    size_t pins = 0;
    for (const auto& text : tv_->received()) pins += text.find("ssap://pairing/setPin") != std::string::npos;
    EXPECT_EQ(pins, 2u);
    rig.engine()->stopMirroring();
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.engine()->currentState() == MirroringEngineState::Idle; },
                              fakes::kPatience));
}

// Paired through the receiver manager, the TV is mirrored to twice in a row as the popover
// starts it: each time its renderer is handed our screen's route and pulls a transport stream
// whose tables and pictures a player can decode, not padding.
TEST_F(ApplicationRootLG, TwoSessionsInARowReachTheTVsRendererAsADecodableTransportStream) {
    setUpTVFoundByTheRoots();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& log = *log_;
    auto& rig = *rig_;
    auto lg = lg_;
    std::optional<bool> installed;
    rig.receivers()->isNativePlayerInstalledOnDevice(lg, [&](bool ok) { installed = ok; });
    ASSERT_TRUE(rig.pumpUntil([&] { return tv_->peer().count("pinShown") > 0; }, fakes::kPatience)) << log.text();
    rig.receivers()->sendPinToDevice(lg, fakes::FakeLGTV::kPIN, nullptr);
    ASSERT_TRUE(rig.pumpUntil([&] { return installed.has_value(); }, fakes::kPatience)) << log.text();
    EXPECT_TRUE(*installed);
    // The TV turned into the app's receiver; the receiver lists follow the registry's change.
    ASSERT_TRUE(rig.pumpUntil(
        [&] {
            const std::string text = log.text();
            const auto changed = text.rfind("The number of detected devices changed");
            return changed == std::string::npos || text.rfind("supported devices available after the list refresh") > changed;
        },
        fakes::kPatience));
    lg = discoverTV();
    ASSERT_TRUE(lg);

    auto mirroring = [&] { return rig.engine()->currentState() == MirroringEngineState::Mirroring; };
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(fmt::format("session {}", session));
        const size_t keptBefore = renderer_->count("kept");
        const size_t stopsBefore = rendererActions("Stop");
        rig.mirrorTo(lg);
        ASSERT_TRUE(rig.pumpUntil([&] { return renderer_->count("kept") > keptBefore; }, fakes::kPatience))
            << log.text();
        EXPECT_TRUE(rig.pumpUntil(mirroring, fakes::kPatience)) << log.text();

        std::string uri;
        for (const auto& e : renderer_->eventsNamed("action"))
            if (e.value("name", "") == "SetAVTransportURI") uri = e.value("uri", "");
        EXPECT_EQ(uri.rfind(fmt::format("http://{}:", scene_->lan->hostAddress()), 0), 0u) << uri;
        EXPECT_NE(uri.find("/mirror/"), std::string::npos) << uri;
        const std::filesystem::path file = renderer_->eventsNamed("kept").back().value("path", "");
        const auto census = TransportStreamCensus::of(file);
        EXPECT_EQ(census.misaligned, 0u);
        EXPECT_GT(census.pat, 0u);
        EXPECT_GT(census.pmt, 0u);
        EXPECT_GT(census.h264, census.packets / 4)
            << "of " << census.packets << " packets, " << census.nulls << " carry nothing";
        EXPECT_NE(fakes::probeCodecs(file).find("h264"), std::string::npos) << fakes::probeCodecs(file);
        EXPECT_GT(fakes::probeCount(file, "v"), 0);

        rig.engine()->stopMirroring();
        EXPECT_TRUE(rig.pumpUntil(
            [&] {
                return rendererActions("Stop") > stopsBefore &&
                       rig.engine()->currentState() == MirroringEngineState::Idle;
            },
            fakes::kPatience))
            << log.text();
    }
}

// Paired, the TV is away past the finder's minute and back: its second-screen service is listed
// again at once while its renderer still refuses. The Start from the tab waits for the renderer
// without holding the main loop; it does not come within the wait on the main loop's clock, so
// the tab says the TV is not ready yet and no session starts: nothing is launched on the TV and
// the engine never leaves Idle. The renderer then answers, 2.5 s late: the next Start waits for
// it and plays on it.
TEST_F(ApplicationRootLG, AStartOnTheTVBackBeforeItsRendererWaitsForItAndSaysSoWhenItDoesNotCome) {
    setUpTVFoundByTheRoots();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& log = *log_;
    auto& rig = *rig_;
    std::optional<bool> installed;
    rig.receivers()->isNativePlayerInstalledOnDevice(lg_, [&](bool ok) { installed = ok; });
    ASSERT_TRUE(rig.pumpUntil([&] { return tv_->peer().count("pinShown") > 0; }, fakes::kPatience)) << log.text();
    rig.receivers()->sendPinToDevice(lg_, fakes::FakeLGTV::kPIN, nullptr);
    ASSERT_TRUE(rig.pumpUntil([&] { return installed.has_value(); }, fakes::kPatience)) << log.text();
    ASSERT_TRUE(*installed);
    auto secondScreen = [&]() -> std::shared_ptr<OVLRendererDevice> {
        for (const auto& d : rig.registry()->rendererDevices())
            if (d->matchesUUID(kSecondScreenUUID) && d->alias() == "LGTVNative") return d;
        return nullptr;
    };
    ASSERT_TRUE(rig.pumpUntil([&] { return secondScreen() != nullptr; }, fakes::kPatience)) << log.text();

    // Away at the wall, refusing connections, past the finder's minute.
    const json off = {{"cmd", "off"}, {"refuse", true}, {"quiet", true}};
    ASSERT_TRUE(announcer_->commandAndWait(off));
    ASSERT_TRUE(renderer_->commandAndWait(off));
    for (int second = 0; second < 80; ++second) {
        rig.mainLoop.advance(1s);
        rig.pumpUntil([] { return true; });
    }
    ASSERT_FALSE(secondScreen()) << log.text();
    ASSERT_FALSE(rig.listed(kRendererUUID)) << log.text();

    // Back: the second-screen service answers the finder's search, the renderer still refuses.
    ASSERT_TRUE(announcer_->commandAndWait({{"cmd", "on"}, {"quiet", true}}));
    for (int step = 0; step < 12 && !(lg_ = secondScreen()); ++step) {
        rig.mainLoop.advance(1s);
        rig.pumpUntil([&] { return secondScreen() != nullptr; }, 1500ms);
    }
    ASSERT_TRUE(lg_) << "not listed again within the finder's search\n" << log.text();

    auto* tab = openMirroringTab();
    ASSERT_TRUE(tab);
    auto launches = [&] {
        size_t n = 0;
        for (const auto& text : tv_->peer().eventsNamed("message"))
            n += text.value("text", "").find("ssap://system.launcher/launch") != std::string::npos;
        return n;
    };
    auto engineIdle = [&] { return rig.engine()->currentState() == MirroringEngineState::Idle; };
    const size_t launchesBefore = launches();
    auto& clock = rig.mainLoop.manualClock();
    auto startedAt = clock.now();
    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    bool leftIdle = false;
    const bool told = rig.pumpUntil(
        [&] {
            leftIdle = leftIdle || !engineIdle();
            return leftIdle || !shownAlert().isEmpty();
        },
        fakes::kPatience);
    const auto toldAfter = clock.now() - startedAt;
    ASSERT_TRUE(told) << log.text();
    EXPECT_FALSE(leftIdle) << "a session started on a TV that cannot play\n" << log.text();
    ASSERT_EQ(shownAlert().toStdString(), lg_->friendlyName().value_or("") + " is not ready yet") << log.text();
    EXPECT_GE(toldAfter, LGTVWSDevice::kRendererWait) << log.text();
    EXPECT_LE(toldAfter, LGTVWSDevice::kRendererWait + 3s) << log.text();
    EXPECT_EQ(launches(), launchesBefore) << log.text();
    EXPECT_EQ(rendererActions("Play"), 0u);
    // Nothing of the refused Start goes on later.
    rig.pumpUntil([&] { return !engineIdle(); }, 2s);
    EXPECT_TRUE(engineIdle());
    view_->currentAlert()->buttons().at(0)->click();
    rig.mainLoop.runUntilIdle();
    EXPECT_FALSE(tab->startStopButton()->isHidden());

    // A file chosen on the file tab for the same TV: the facade refuses its play at once, and so
    // does the popover, without a wait for a session that never started: the failure shows,
    // the status line and the tray image are idle and Stop is gone.
    const std::filesystem::path movie = pulls_.path() / "Sunday.mp4";
    int made = -1;
    fakes::runCommand(
        fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=320x180:rate=10 -f lavfi -i "
                    "sine=duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '{}' 2>&1",
                    movie.string()),
        &made);
    ASSERT_EQ(made, 0);
    auto& root = rig.root();
    view_->setPlayFileServices(std::make_shared<SDKPlayFileServices>(
        root.devicesAndMedia(), root.mediaConverter(), root.analytics()));
    view_->selectTab(1);
    rig.mainLoop.runUntilIdle();
    auto* fileTab = dynamic_cast<PlayFileVC*>(view_->currentTabViewSubviewVC());
    ASSERT_TRUE(fileTab);
    auto* fileStatus = fileTab->view()->findChild<QLabel*>("mediaPlaybackStatusLabel");
    auto* fileStop = fileTab->view()->findChild<QPushButton*>("stopButton");
    std::vector<MirroringEngineState> engineStates;
    auto engineWatch = rig.engine()->currentStateObservable().subscribe(
        [&](const MirroringEngineState& s) { engineStates.push_back(s); });
    std::vector<bool> playing;
    auto playingWatch =
        fileTab->isPlayingFileObservable().subscribe([&](const bool& p) { playing.push_back(p); });
    fileTab->playFileAt(movie.string());
    ASSERT_TRUE(
        rig.pumpUntil([&] { return fileStatus->text() == "Sorry, cannot play the file"; }, fakes::kPatience))
        << log.text();
    EXPECT_EQ(playing, (std::vector<bool>{true, false})) << "handed to the SDK, then refused";
    EXPECT_TRUE(log.contains("cannot play now; nothing is played")) << log.text();
    EXPECT_TRUE(engineStates.empty()) << "the failure waited for a session that never started";
    EXPECT_FALSE(fileTab->isPlayingFile());
    EXPECT_TRUE(fileStop->isHidden());
    EXPECT_TRUE(rig.pumpUntil([&] { return view_->appStatusText() == "Currently idle"; }, fakes::kPatience))
        << view_->appStatusText().toStdString();
    EXPECT_EQ(view_->statusItemImage(), MainViewController::kStatusItemImage);
    engineWatch.reset();
    playingWatch.reset();
    view_->selectTab(0);
    rig.mainLoop.runUntilIdle();
    tab = dynamic_cast<MirroringScreenVC*>(view_->currentTabViewSubviewVC());
    ASSERT_TRUE(tab);

    // The renderer is up again but answers 2.5 s late: the next Start waits for it and plays.
    ASSERT_TRUE(renderer_->commandAndWait({{"cmd", "on"}, {"quiet", true}, {"late", 2500}}));
    startedAt = clock.now();
    QTest::mouseClick(tab->startStopButton(), Qt::LeftButton);
    ASSERT_TRUE(rig.pumpUntil([&] { return rendererActions("Play") > 0 || !shownAlert().isEmpty(); },
                              fakes::kPatience))
        << log.text();
    EXPECT_EQ(shownAlert(), QString()) << log.text();
    EXPECT_LE(clock.now() - startedAt, LGTVWSDevice::kRendererWait + 2s) << log.text();
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.engine()->currentState() == MirroringEngineState::Mirroring; },
                              fakes::kPatience))
        << log.text();
    EXPECT_TRUE(rig.pumpUntil([&] { return renderer_->count("kept") > 0; }, fakes::kPatience)) << log.text();
    EXPECT_EQ(launches(), launchesBefore) << log.text();
    rig.engine()->stopMirroring();
    EXPECT_TRUE(rig.pumpUntil([&] { return engineIdle(); }, fakes::kPatience));
}

}  // namespace
}  // namespace orv
