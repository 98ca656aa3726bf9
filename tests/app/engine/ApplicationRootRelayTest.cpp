#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "OVLDLNA/Families/Relay/OONCMAFStreamer.h"
#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "app/engine/MirroringEngineNotifications.h"
#include "app/engine/MirroringSession.h"
#include "app/pipeline/StreamSettings.h"
#include "fakes/ApplicationTestRig.h"
#include "fakes/DecodedStream.h"
#include "fakes/FakeCloudRelay.h"
#include "fakes/LogCapture.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/NoisyScreen.h"
#include "fakes/PeerAvailability.h"
#include "fakes/TcpTable.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/TestXClient.h"
#include "fakes/WaitUntil.h"
#include "fakes/XvfbServer.h"
#include "platform/Paths.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPlayerUUID[] = "zuz:remote-tv";
// The slow uplink's stretches, in seconds of stream: long enough for the tier to step down
// and show that the drops stopped, and for a free link to show that the delay stays. The
// relay's own socket takes close to a megabyte before its reading slows ours, some 6 s of
// the excess: the steps follow within seconds of that.
constexpr double kSlowSpell = 25;
constexpr double kFreeSpell = 10;
constexpr double kStepsWithin = 16;

// The most any socket on loopback port `port` holds received and not yet read, from the
// kernel's table: on loopback a peer that reads slowly keeps what it has not read in its own
// buffer, which grows to megabytes and which the sender cannot see.
size_t mostUnreadAt(uint16_t port) {
    size_t most = 0;
    for (const auto& c : fakes::establishedTcpConnections())
        if (c.localPort == port) most = std::max(most, c.unread);
    return most;
}

// The application as main() builds it, with the relay switched on and its settings pointing
// at the Node relay on loopback: a player of a joined session becomes a receiver, and the
// user mirrors an Xvfb desktop to it, twice in a row.
class ApplicationRootRelay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
        relay_ = fakes::FakeCloudRelay::start(&why);
        if (!relay_) ORV_PEER_UNAVAILABLE(why);
        wire_ = relay_->dir() / "player.ts";
        // A player of no family the relay hands on: the engine makes MPEG-TS for it.
        fakes::FakeCloudRelay::Player p;
        p.session = "S1";
        p.uuid = "remote-tv";
        p.cmaf = false;
        p.out = wire_.string();
        player_ = relay_->startPlayer(p, &why);
        ASSERT_NE(player_, nullptr) << why;

        x_ = fakes::XvfbServer::start(1280, 720);
        ASSERT_TRUE(x_);
        x_->exportDisplay();
        client_ = std::make_unique<fakes::TestXClient>(x_->displayName());
        client_->createWindow(0, 0, 1280, 720, 0x3060C0);
        client_->createWindow(200, 150, 400, 300, 0xF0F0F0);

        auto features = std::make_shared<fakes::SwitchableFeatures>();
        features->cast = false;
        features->zuz = true;
        fakes::ApplicationTestRig::Options options;
        options.features = features;
        options.settings = [endpoint = relay_->endpoint(), ca = relay_->caFile()](platform::UserDefaults& s) {
            s.setString(ZUZFinderImpl::kEndpointKey, endpoint);
            s.setString(ZUZFinderImpl::kCAFileKey, ca);
        };
        // A build that mirrors to relay players: the shipped one drops them at the next
        // change of the receiver list.
        options.mirroringTargets = DMRManager::validAliasses();
        options.mirroringTargets.push_back("OONTS");
        options.makePipeline =
            fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::sessionEncoderInSoftware());
        rig_ = std::make_unique<fakes::ApplicationTestRig>(std::move(options));
        rig_->start();
    }

    void TearDown() override {
        rig_.reset();
        // The relay client remembers the sessions it joined in the application's data folder;
        // later tests start without them.
        std::error_code ignored;
        fs::remove(platform::Paths::dataDir() / "relay-sessions.json", ignored);
    }

    size_t count(const char* event, const char* command = nullptr) const {
        size_t n = 0;
        for (const auto& e : player_->eventsNamed(event))
            if (!command || e.value("command", "") == command) ++n;
        return n;
    }

    // Seconds of the stream the player has written since byte `from`, by the stream's own
    // timestamps; `part` gets those bytes.
    double streamSeconds(size_t from, const fs::path& part) const { return streamSeconds(wire_, from, part); }
    static double streamSeconds(const fs::path& wire, size_t from, const fs::path& part) {
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out << bytesOf(wire, from);
        }
        const std::string duration = fakes::runCommand(fmt::format(
            "ffprobe -v error -show_entries format=duration -of csv=p=0 '{}' 2>/dev/null", part.string()));
        try {
            return std::stod(duration);
        } catch (const std::exception&) {
            return 0;
        }
    }

    static std::string bytesOf(const fs::path& file, size_t from) {
        std::ifstream in(file, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return from < all.size() ? all.substr(from) : std::string();
    }

    bool engineIs(MirroringEngineState state) const { return rig_->engine()->currentState() == state; }

    // Session "S1" joined and its player listed; the engine's errors from here on in `errors_`.
    std::shared_ptr<ZUZFinderImpl> joinS1(const fakes::LogCapture& log) {
        auto finder = std::dynamic_pointer_cast<ZUZFinderImpl>(rig_->sdk().finders().zuz);
        if (!finder) return nullptr;
        finder->connectToDeviceWithSessionID("S1");
        if (!rig_->pumpUntil([&] { return rig_->listed(kPlayerUUID) != nullptr; })) {
            ADD_FAILURE() << log.text();
            return nullptr;
        }
        errorsToken_ = platform::NotificationCenter::defaultCenter().addObserver(
            kMirroringEngineErrorNotification, nullptr,
            [this](const platform::Notification& n) { errors_.push_back(n.userInfo["ErrorCode"].integerValue()); });
        return finder;
    }

    // The player of the first, with the same uuid, joining the relay again; its media to `wire`.
    std::unique_ptr<fakes::NodeScriptPeer> playerAgain(const fs::path& wire, std::string* why) const {
        fakes::FakeCloudRelay::Player p;
        p.session = "S1";
        p.uuid = "remote-tv";
        p.cmaf = false;
        p.out = wire.string();
        return relay_->startPlayer(p, why);
    }

    // The engine mirrors, and `player` writes to `wire` two seconds of stream (by the stream's
    // own clock) that decode.
    void expectMirroredAndDecoded(const fakes::NodeScriptPeer& player, const fs::path& wire, const fakes::LogCapture& log) {
        EXPECT_TRUE(rig_->pumpUntil([&] { return engineIs(MirroringEngineState::Mirroring); })) << log.text();
        const fs::path part = relay_->dir() / "again.ts";
        size_t seen = 0;
        EXPECT_TRUE(rig_->pumpUntil([&] {
            const size_t now = player.count("frame");
            if (now == seen) return false;
            seen = now;
            return streamSeconds(wire, 0, part) >= 2;
        }))
            << log.text();
        const std::string decoded = fakes::runCommand(
            fmt::format("ffmpeg -v error -i '{}' -map 0:v -f null - 2>&1 && echo decoded", part.string()));
        EXPECT_NE(decoded.find("decoded"), std::string::npos) << decoded;
    }

    std::vector<int64_t> errors_;
    platform::NotificationCenter::Subscription errorsToken_;

    std::unique_ptr<fakes::FakeCloudRelay> relay_;
    std::unique_ptr<fakes::NodeScriptPeer> player_;
    fs::path wire_;
    std::unique_ptr<fakes::XvfbServer> x_;
    std::unique_ptr<fakes::TestXClient> client_;
    std::unique_ptr<fakes::ApplicationTestRig> rig_;
};

// Each session: the player is told PLAY, receives a stream that decodes, says it plays and
// the engine mirrors; Stop tells the player, and the pump drains to the end of a frame.
TEST_F(ApplicationRootRelay, APlayerBehindTheRelayPlaysTwoSessionsInARow) {
    fakes::LogCapture log;
    auto finder = std::dynamic_pointer_cast<ZUZFinderImpl>(rig_->sdk().finders().zuz);
    ASSERT_TRUE(finder) << "the features record switched the relay on, yet the roots made no relay client";
    finder->connectToDeviceWithSessionID("S1");
    ASSERT_TRUE(rig_->pumpUntil([&] { return rig_->listed(kPlayerUUID) != nullptr; }))
        << log.text();
    // What the popover offers: the receiver manager's list has settled with the player in it.
    ASSERT_TRUE(rig_->pumpUntil([&] {
        for (const auto& d : rig_->receivers()->supportedDevices())
            if (d->uuid() == kPlayerUUID) return true;
        return false;
    }))
        << log.text();

    size_t framesBefore = 0;
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(fmt::format("session {}", session));
        const size_t wireBefore = fs::exists(wire_) ? fs::file_size(wire_) : 0;
        const size_t playsBefore = count("control", "PLAY"), stopsBefore = count("control", "STOP");
        rig_->mirrorTo(rig_->listed(kPlayerUUID));
        ASSERT_TRUE(rig_->pumpUntil([&] { return count("control", "PLAY") > playsBefore; }))
            << log.text();
        // The player answers PLAY with "playing"; the engine follows it.
        EXPECT_TRUE(rig_->pumpUntil([&] { return engineIs(MirroringEngineState::Mirroring); })) << log.text();
        // A few seconds of the stream, judged by the stream's own clock.
        const fs::path part = relay_->dir() / fmt::format("session{}.ts", session);
        size_t seen = framesBefore;
        ASSERT_TRUE(rig_->pumpUntil(
            [&] {
                const size_t now = count("frame");
                if (now == seen) return false;
                seen = now;
                return streamSeconds(wireBefore, part) >= 2;
            }))
            << count("frame") - framesBefore << " pieces of media\n"
            << log.text();
        EXPECT_TRUE(engineIs(MirroringEngineState::Mirroring)) << log.text();

        auto device = std::dynamic_pointer_cast<ZUZDevice>(rig_->listed(kPlayerUUID));
        ASSERT_NE(device, nullptr);
        auto pump = device->streamer();
        ASSERT_NE(pump, nullptr);
        rig_->engine()->stopMirroring();
        EXPECT_TRUE(rig_->pumpUntil([&] { return count("control", "STOP") > stopsBefore; })) << log.text();
        EXPECT_TRUE(rig_->pumpUntil([&] { return engineIs(MirroringEngineState::Idle); })) << log.text();
        // The pump stops and lets its queue go; the last piece it sent ended a frame.
        EXPECT_TRUE(rig_->pumpUntil([&] { return pump->isStopped() && pump->pendingMessages() == 0; }))
            << log.text();
        ASSERT_TRUE(player_->send({{"cmd", "stats"}}));
        ASSERT_TRUE(player_->waitForEvent("stats", static_cast<size_t>(session), fakes::kPatience));
        const auto stats = player_->eventsNamed("stats").back();
        const auto frames = player_->eventsNamed("frame");
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(stats.value("lastSeq", -1), frames.back().value("seq", -2)) << stats.dump();
        EXPECT_TRUE(player_->eventsNamed("error").empty()) << player_->eventsNamed("error").front().dump();
        EXPECT_EQ(log.text().find("ERROR 10"), std::string::npos) << log.text();

        // This session's media, from its own first byte on, decodes.
        EXPECT_GE(streamSeconds(wireBefore, part), 2);
        const std::string streams = fakes::runCommand(fmt::format(
            "ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '{}'", part.string()));
        EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
        const std::string decoded = fakes::runCommand(
            fmt::format("ffmpeg -v error -i '{}' -map 0:v -f null - 2>&1 && echo decoded", part.string()));
        EXPECT_NE(decoded.find("decoded"), std::string::npos) << decoded;
        framesBefore = frames.size();
    }
}

// The user's uplink falls to 200 KB/s mid-session, somewhat below what a busy screen makes:
// the tier steps down to a rate the link carries and the drops stop. The link frees: the
// player stays near live and the tier does not fall again. It falls to 100 KB/s and the user
// presses Stop: the player stays near live, what it gets decodes, every loss resumes on an
// IDR with its parameter sets, and Stop reaches it while the link is still slow. Every stretch
// is measured in stream time, by the stream's own timestamps as the player received them; what
// a step or a drop concerns, by the timestamps of the media the pump held then.
TEST_F(ApplicationRootRelay, AnUplinkSlowerThanTheStreamStepsTheTierKeepsThePlayerNearLiveAndTakesStop) {
    fakes::LogCapture log;
    fakes::NoisyScreen noise(x_->displayName(), 320, 180, 640, 360);
    auto finder = std::dynamic_pointer_cast<ZUZFinderImpl>(rig_->sdk().finders().zuz);
    ASSERT_TRUE(finder);
    finder->connectToDeviceWithSessionID("S1");
    ASSERT_TRUE(rig_->pumpUntil([&] {
        for (const auto& d : rig_->receivers()->supportedDevices())
            if (d->uuid() == kPlayerUUID) return true;
        return false;
    }))
        << log.text();
    rig_->mirrorTo(rig_->listed(kPlayerUUID));
    ASSERT_TRUE(rig_->pumpUntil([&] { return engineIs(MirroringEngineState::Mirroring); })) << log.text();
    auto device = std::dynamic_pointer_cast<ZUZDevice>(rig_->listed(kPlayerUUID));
    ASSERT_NE(device, nullptr);
    auto pump = device->streamer();
    ASSERT_NE(pump, nullptr);

    // The stream time the player has received, from its first frame.
    int64_t firstPts = -1;
    auto streamTime = [&] {
        int64_t last = -1;
        for (const auto& e : player_->eventsNamed("frame")) {
            const int64_t t = e.value("ptsUs", int64_t(-1));
            if (t < 0) continue;
            if (firstPts < 0) firstPts = t;
            last = t;
        }
        return firstPts < 0 || last < 0 ? 0.0 : double(last - firstPts) / 1e6;
    };
    // The session's quality tier: higher is leaner.
    auto tier = [&] {
        auto session = std::dynamic_pointer_cast<MirroringSession>(rig_->engine()->pipeline());
        return session && session->streamSettings() ? session->streamSettings()->currentAdaptiveSettingsTier()
                                                    : StreamSettings::kNoTier;
    };
    auto tierRate = [&](uint32_t t) -> uint64_t {
        auto session = std::dynamic_pointer_cast<MirroringSession>(rig_->engine()->pipeline());
        if (!session || !session->streamSettings() || t >= StreamSettings::kTierCount) return 0;
        return session->streamSettings()->adaptiveSettingsTiers()[t].dataRate.maxBytesPerSecond;
    };
    // Seconds of stream from the player's first frame to the pump's stream time `us`.
    auto sinceFirst = [&](int64_t us) { return firstPts < 0 || us < 0 ? -1.0 : double(us - firstPts) / 1e6; };
    // What happened when, in the stream time received so far, with the stream times of the
    // media the pump held: a step applies to media made after the newest it held then, and a
    // drop while it still held media of a tier before is that tier's excess leaving.
    struct Step {
        double at;
        uint32_t tier;
        uint64_t rate;
        int64_t madeFrom;
    };
    std::vector<Step> steps;
    struct Drop {
        double at;
        int64_t heldFrom;
    };
    std::vector<Drop> drops;
    uint64_t droppedSeen = 0;
    size_t relayUnread = 0;
    auto watch = [&] {
        const uint32_t now = tier();
        if (now != StreamSettings::kNoTier && (steps.empty() || steps.back().tier != now))
            steps.push_back({streamTime(), now, tierRate(now), pump->newestQueuedStartUs()});
        if (pump->droppedUnits() != droppedSeen) {
            droppedSeen = pump->droppedUnits();
            drops.push_back({streamTime(), pump->overflowHeldFromUs()});
        }
        relayUnread = std::max(relayUnread, mostUnreadAt(relay_->port()));
    };
    // Until `seconds` more of the stream have arrived.
    auto streamFor = [&](double seconds) {
        const double from = streamTime();
        return rig_->pumpUntil(
            [&] {
                watch();
                return streamTime() - from >= seconds;
            },
            120s);
    };
    auto throttle = [&](int rate) {
        const size_t before = relay_->relay().count("throttled");
        relay_->relay().command({{"cmd", "throttle"}, {"role", "sender"}, {"rate", rate}});
        return relay_->relay().waitForEvent("throttled", before + 1);
    };
    // Seconds of stream that did not arrive between `from` and `to`: gaps between arrivals
    // past what a frame and a busy machine explain.
    auto lostBetween = [&](double from, double to) {
        double lost = 0, previous = -1;
        for (const auto& e : player_->eventsNamed("frame")) {
            const int64_t pts = e.value("ptsUs", int64_t(-1));
            if (pts < 0 || firstPts < 0) continue;
            const double t = double(pts - firstPts) / 1e6;
            if (previous >= from && t <= to && t - previous > 0.2) lost += t - previous;
            previous = t;
        }
        return lost;
    };
    // How far behind live the player fell between the stream times `from` and `to`: its
    // arrivals against the stream's times, the earliest of them taken as live.
    double live = 1e18;
    auto delayBetween = [&](double from, double to) {
        double delay = 0;
        for (const auto& e : player_->eventsNamed("frame")) {
            const int64_t pts = e.value("ptsUs", int64_t(-1));
            if (pts < 0 || firstPts < 0) continue;
            const double behind = double(e.value("recvUs", int64_t(0)) - pts) / 1e6;
            live = std::min(live, behind);
            const double t = double(pts - firstPts) / 1e6;
            if (t >= from && t <= to) delay = std::max(delay, behind - live);
        }
        return delay;
    };

    ASSERT_TRUE(streamFor(3)) << log.text();
    const uint32_t fullSpeedTier = tier();
    // 200 KB/s of the link's base64: 150,000 bytes of stream a second.
    constexpr double kSlowStreamRate = 150'000;
    ASSERT_TRUE(throttle(200000));
    const double slowFrom = streamTime();
    ASSERT_TRUE(streamFor(kSlowSpell)) << log.text();
    const double slowTo = streamTime();
    ASSERT_TRUE(throttle(0));
    const int64_t freeFrom = pump->newestQueuedStartUs();
    // The tier that carried the link: its rate below what the link carries.
    double fittedAt = -1;
    int64_t fittedFrom = -1;
    for (const Step& step : steps)
        if (step.at >= slowFrom && fittedAt < 0 && double(step.rate) < kSlowStreamRate) {
            fittedAt = step.at;
            fittedFrom = step.madeFrom;
        }
    ASSERT_TRUE(streamFor(kFreeSpell)) << log.text();
    const double freeTo = streamTime();
    ASSERT_TRUE(throttle(100000));
    ASSERT_TRUE(streamFor(3)) << log.text();
    // Ahead of all the media our side still holds; what the relay's own socket took before the
    // stop, no sender can overtake, and the throttled relay reads it at 100 KB/s.
    const auto relayBacklog = std::chrono::milliseconds(mostUnreadAt(relay_->port()) / 100);
    rig_->engine()->stopMirroring();
    EXPECT_TRUE(rig_->pumpUntil([&] { return count("control", "STOP") > 0; }, 10s + relayBacklog)) << log.text();
    ASSERT_TRUE(throttle(0));
    EXPECT_TRUE(rig_->pumpUntil([&] { return pump->pendingMessages() == 0; })) << log.text();
    player_->command({{"cmd", "close"}});
    ASSERT_TRUE(player_->waitForEvent("closed"));
    EXPECT_TRUE(player_->eventsNamed("error").empty()) << player_->eventsNamed("error").front().dump();

    std::string trace;
    for (const Step& step : steps)
        trace += fmt::format("{} ({} B/s) at {:.1f} s for media from {:.1f} s; ", step.tier, step.rate, step.at,
                             sinceFirst(step.madeFrom));
    std::string dropTrace;
    for (const Drop& d : drops) dropTrace += fmt::format("{:.1f} (held from {:.1f} s) ", d.at, sinceFirst(d.heldFrom));
    std::printf("Tier steps: %s\nDrops at: %s\nAt 200 KB/s from %.1f to %.1f s of stream: %.2f s of picture lost, the "
                "tier fit the link at %.1f s; free to %.1f s\n",
                trace.c_str(), dropTrace.c_str(), slowFrom, slowTo, lostBetween(slowFrom, slowTo), fittedAt, freeTo);
    // Slow: within seconds down to a tier the link carries, and no drop once the pump holds
    // only its media. What the tiers before left on the link and in the queue still leaves or
    // overflows; what the encoder had under way when the tier stepped is theirs too, hence the
    // second.
    ASSERT_GE(fittedAt, 0) << trace;
    EXPECT_LE(fittedAt - slowFrom, kStepsWithin) << trace;
    for (const Drop& d : drops)
        if (d.at <= freeTo && d.heldFrom > fittedFrom + 1'000'000)
            ADD_FAILURE() << "a drop at " << d.at << " s with only media from " << sinceFirst(d.heldFrom)
                          << " s held, made after the tier fit the link at " << sinceFirst(fittedFrom) << " s; "
                          << trace;
    // Free: no fall for media made after the link freed, and the delay does not grow.
    for (size_t i = 1; i < steps.size(); ++i)
        if (steps[i].madeFrom > freeFrom + 2'000'000 && steps[i].at <= freeTo && steps[i].tier > steps[i - 1].tier)
            ADD_FAILURE() << "the tier fell on a free link; " << trace;
    const double freeDelay = delayBetween(slowTo + kFreeSpell / 2, freeTo);
    const double relayHeld = double(relayUnread) / 100000;

    double delay = 0;
    std::vector<std::pair<int64_t, int>> accessUnits;
    for (const auto& e : player_->eventsNamed("frame"))
        for (const auto& au : e.value("aus", nlohmann::json::array())) accessUnits.emplace_back(au[0].get<int64_t>(), au[1].get<int>());
    delay = delayBetween(0, 1e9);
    EXPECT_LT(freeDelay, 1.0) << "behind live on a free link";
    const fakes::DecodedStream decoded = fakes::DecodedStream::of(wire_);
    // What the relay's kernel took and the relay did not yet read is a delay of the relay's,
    // at the rate it reads; our side answers for the rest: the pump's 2 s and the encoder's
    // latency and the player's first arrival, taken as live, on a busy machine.
    std::printf("Slow uplink: the player fell %.2f s behind live at most (%.2f s of it unread in the relay's "
                "socket, %zu bytes), %.2f s in the free stretch, and decoded %zu frames, largest gap %.2f s, %zu "
                "decode errors; the pump dropped %llu units\n",
                delay, relayHeld, relayUnread, freeDelay, decoded.frames, decoded.largestGap, decoded.errors,
                static_cast<unsigned long long>(pump->droppedUnits()));
    EXPECT_LT(delay - relayHeld, 4.0);
    std::printf("Quality tier at full speed %u\n", fullSpeedTier);
    EXPECT_EQ(decoded.errors, 0u) << decoded.firstErrors;
    // A resume on anything but an IDR leaves the decoder a picture that refers to one it never got.
    EXPECT_EQ(fakes::frameNumGaps(wire_), 0u);
    ASSERT_FALSE(accessUnits.empty());
    for (const auto& [pts, mask] : accessUnits) {
        if (mask & 1) {
            EXPECT_EQ(mask & 6, 6) << "an IDR at " << pts << " us without SPS and PPS";
        }
    }
}

// This process's threads.
size_t threadCount() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// The relay goes down: a Start to its player cannot reach it, so it ends as a failed playback
// the user is told of, and leaves no session, pump or thread behind, however often it is
// pressed. Once the relay is back, the next Start plays.
TEST_F(ApplicationRootRelay, AStartWhileTheRelayIsDownFailsAndTheNextOneAfterItIsBackPlays) {
    fakes::LogCapture log;
    auto finder = joinS1(log);
    ASSERT_TRUE(finder);
    auto& errors = errors_;

    relay_->kill();
    ASSERT_TRUE(rig_->pumpUntil([&] { return finder->linkState() == ZUZFinderImpl::LinkState::Down; })) << log.text();
    auto offline = std::dynamic_pointer_cast<ZUZDevice>(rig_->listed(kPlayerUUID));
    ASSERT_NE(offline, nullptr) << "the registry keeps the player while the relay reconnects";
    const size_t idleThreads = threadCount();

    for (int press = 1; press <= 3; ++press) {
        SCOPED_TRACE(fmt::format("press {}", press));
        errors.clear();
        rig_->mirrorTo(offline);
        // Within the stop's own time-outs, on the engine's clock: well before the 40 s after
        // which the watchdog gives up on a receiver that never plays.
        for (int step = 0; step < 15 && errors.empty(); ++step) {
            rig_->mainLoop.advance(1s);
            rig_->pumpUntil([] { return true; });
        }
        ASSERT_EQ(errors.size(), 1u) << log.text();
        EXPECT_EQ(errors.front(), int64_t(MirroringEngineErrorCode::PlaybackFailed));
        EXPECT_TRUE(engineIs(MirroringEngineState::Idle));
        EXPECT_EQ(rig_->engine()->pipeline(), nullptr);
        auto pump = offline->streamer();
        ASSERT_NE(pump, nullptr);
        EXPECT_EQ(pump->pendingMessages(), 0u);
        // The session's stages and their threads are gone.
        EXPECT_TRUE(rig_->pumpUntil([&] { return threadCount() <= idleThreads; }))
            << threadCount() << " threads against " << idleThreads << " before the Start";
    }
    EXPECT_EQ(count("control", "PLAY"), 0u);

    // The relay comes back; the client reconnects and joins again, and so does the player.
    std::string why;
    ASSERT_TRUE(relay_->restart(&why)) << why;
    const fs::path wire = relay_->dir() / "player-again.ts";
    auto player = playerAgain(wire, &why);
    ASSERT_NE(player, nullptr) << why;
    ASSERT_TRUE(rig_->pumpUntil([&] {
        auto listed = rig_->listed(kPlayerUUID);
        return finder->linkState() == ZUZFinderImpl::LinkState::Open && listed && listed != offline;
    }))
        << log.text();
    errors.clear();
    rig_->mirrorTo(rig_->listed(kPlayerUUID));
    ASSERT_TRUE(rig_->pumpUntil([&] { return player->count("control") > 0; })) << log.text();
    expectMirroredAndDecoded(*player, wire, log);
    EXPECT_TRUE(errors.empty());
}

// The relay drops under a running session and comes back. The session ends as a failed
// playback within seconds of the loss on the engine's clock, not at its data time-out. After
// the rejoin, Start and Stop reach the player at the connection the new link announced,
// although the receiver the user chose is still the record of the first link; nothing is
// sent to a connection of the lost link.
TEST_F(ApplicationRootRelay, ASessionOnALostRelayFailsWithinSecondsAndAfterTheRejoinStartAndStopReachThePlayer) {
    fakes::LogCapture log;
    auto finder = joinS1(log);
    ASSERT_TRUE(finder);
    auto& errors = errors_;

    const auto first = rig_->listed(kPlayerUUID);
    rig_->mirrorTo(first);
    ASSERT_TRUE(rig_->pumpUntil([&] { return engineIs(MirroringEngineState::Mirroring) && count("frame") > 0; }))
        << log.text();

    // From here the engine's clock moves only when the test moves it.
    auto& clock = rig_->mainLoop.clock();
    const auto lostAt = clock.now();
    relay_->kill();
    ASSERT_TRUE(fakes::waitUntil([&] {
        rig_->mainLoop.runUntilIdle();
        return !engineIs(MirroringEngineState::Mirroring);
    }))
        << "the engine still mirrors to a relay that is gone\n"
        << log.text();
    auto failed = [&] {
        rig_->mainLoop.runUntilIdle();
        return !errors.empty();
    };
    // On to a minute, past the data time-out, so that a failure only that time-out brings shows.
    for (int step = 0; step < 240 && errors.empty(); ++step) {
        rig_->mainLoop.advance(250ms);
        fakes::waitUntil(failed, 50ms);
    }
    // What other threads still have on its way counts at the clock where it stopped.
    fakes::waitUntil(failed);
    ASSERT_EQ(errors, std::vector<int64_t>{int64_t(MirroringEngineErrorCode::PlaybackFailed)}) << log.text();
    EXPECT_LE(clock.now() - lostAt, 5s) << "the session failed only "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - lostAt).count()
                                         << " ms after the loss";
    EXPECT_TRUE(engineIs(MirroringEngineState::Idle));
    EXPECT_EQ(rig_->engine()->pipeline(), nullptr);

    // Back, and the client joined again before the player: the player's connection is new.
    std::string why;
    ASSERT_TRUE(relay_->restart(&why)) << why;
    ASSERT_TRUE(rig_->pumpUntil([&] { return finder->linkState() == ZUZFinderImpl::LinkState::Open; })) << log.text();
    const fs::path wire = relay_->dir() / "player-again.ts";
    auto player = playerAgain(wire, &why);
    ASSERT_NE(player, nullptr) << why;
    ASSERT_TRUE(rig_->pumpUntil([&] {
        auto listed = rig_->listed(kPlayerUUID);
        return listed && listed != first;
    }))
        << log.text();
    auto commands = [&](const char* command) {
        size_t n = 0;
        for (const auto& e : player->eventsNamed("control")) n += e.value("command", "") == command;
        return n;
    };

    // Start again, on what the user had chosen.
    errors.clear();
    rig_->engine()->startMirroring();
    ASSERT_TRUE(rig_->pumpUntil([&] { return commands("PLAY") == 1; })) << log.text();
    expectMirroredAndDecoded(*player, wire, log);

    rig_->engine()->stopMirroring();
    EXPECT_TRUE(rig_->pumpUntil([&] { return commands("STOP") == 1; })) << log.text();
    EXPECT_TRUE(rig_->pumpUntil([&] { return engineIs(MirroringEngineState::Idle); })) << log.text();
    EXPECT_TRUE(errors.empty());
    for (const auto& e : relay_->relay().eventsNamed("undeliverable")) ADD_FAILURE() << "sent to a lost connection: " << e.dump();
}

}  // namespace
}  // namespace orv
