/*
 * Tests RokuFinderImpl against a real registry and a scripted Roku peer. The fixture builds the
 * finder over a recording port that forwards to the registry, makes renderer records pointing at
 * the peer's ECP URL, and drives discovery through the manual loop. Tests cover which players
 * reach the registry by channel state or silence, one device per uuid and replacement, commands
 * for unknown players, reset, relay records on local addresses, and the install flow. Teardown
 * resets the finder's list before detaching the port and dropping the registry, so removals still
 * reach a live registry.
 */
#include "OVLDLNA/Families/Roku/RokuFinderImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "fakes/LogCapture.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/RegistryOnManualLoop.h"
#include "fakes/RokuPeer.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The finder over the real registry, with players on the Roku peer.
class RokuFinderOnPeer : public fakes::RokuPeerTest {
protected:
    void SetUp() override {
        fakes::RokuPeerTest::SetUp();
        // When the peer is unavailable the test is skipped and finder stays null, which TearDown
        // checks before using it.
        if (IsSkipped()) return;
        registry = fakes::makeRegistryWithAllKinds();
        RokuFinderImpl::Services s;
        s.device = environment();
        // The port must forward before the finder is made, since discovery reports go through it
        // to the registry.
        port.forwardTo(registry.get());
        s.registry = &port;
        // Collects each uuid the finder reports as newly active; the install test reads it.
        s.deviceDidBecomeActive = [this](const std::string& uuid) { becameActive.push_back(uuid); };
        finder = RokuFinderImpl::create(s);
        // The install test expects this ID as the contentID in the store launch URL.
        finder->setRokuChannelID("483617");
    }
    void TearDown() override {
        // Reset takes active devices out of the registry, so it runs while the port still forwards
        // and the registry exists.
        if (finder) finder->resetDeviceList();
        port.forwardTo(nullptr);
        registry.reset();
        fakes::RokuPeerTest::TearDown();
    }

    // The relay hands its players over as records of its own kind.
    struct RelayRecord final : OVLRendererDevice {
        // Reporting the CloudRelay kind marks a record as a relay player's; record() builds one
        // when model is "relay".
        OVLRendererKind mrType() const override { return OVLRendererKind::CloudRelay; }
    };
    std::shared_ptr<OVLRendererDevice> record(const std::string& uuid, const std::string& model = "Ultra") {
        auto r = model == "relay" ? std::make_shared<RelayRecord>() : std::make_shared<OVLRendererDevice>();
        r->setUuid(uuid);
        r->setFriendlyName("Roku " + uuid);
        r->setModelName(model);
        r->setManufacturer("Roku");
        // Pointing at the peer's ECP URL makes the finder's check reach the peer; relay tests rely
        // on this address being local.
        r->setLocation(ecpURL());
        return r;
    }
    // Adds a player and waits for its first check to be answered (or to time out, when silent).
    std::shared_ptr<RokuDevice> discover(const std::string& uuid, bool silent = false, const std::string& model = "Ultra") {
        // Counted before the add: the check may reach the peer before the add returns.
        const size_t before = requestsFor("/query/apps");
        // The apps query is counted first so a silent peer's request is seen even if it arrives
        // during the add.
        finder->addRokuDevice(record(uuid, model));
        if (silent) {
            EXPECT_TRUE(fakes::waitUntil([&] { return requestsFor("/query/apps") > before; }));
            // A silent peer never answers, so the manual loop is moved by the check timeout to
            // fire its expiry.
            loop.advance(RokuDevice::kCheckTimeout);
        } else {
            // An answering player is done once it appears in the registry.
            EXPECT_TRUE(pumpUntil([&] { return registry->indexOfDeviceWithUUID(uuid) >= 0; }));
        }
        // Flushes callbacks queued by the answer or timeout before the finder is asked; the result
        // may be null.
        loop.runUntilIdle();
        return finder->deviceWithUUID(uuid);
    }

    // The real registry, and which records the finder had the UPnP kit forget.
    fakes::RecordingRegistryPort port;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    std::shared_ptr<RokuFinderImpl> finder;
    std::vector<std::string> becameActive;
};

TEST_F(RokuFinderOnPeer, PlayersThatAnswerAreOfferedWithOrWithoutTheChannel) {
    struct Case {
        const char* uuid;
        bool installed, silent;
        bool inRegistry, active;
    };
    const Case cases[] = {
        {"with", true, false, true, true},
        {"without", false, false, true, false},
        {"silent", true, true, false, false},
    };
    fakes::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uuid);
        // Each case sets whether the channel is installed and whether the peer answers the check.
        ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", c.installed}, {"silent", c.silent}}));
        auto device = discover(c.uuid, c.silent);
        ASSERT_TRUE(device) << "kept in the finder either way";
        // An answer without the channel still puts the player in the registry, only inactive; a
        // silent player stays out of it.
        EXPECT_EQ(registry->indexOfDeviceWithUUID(c.uuid) >= 0, c.inRegistry);
        EXPECT_EQ(device->isActive(), c.active);
        // Restores answering so the next case starts from a peer that replies.
        ASSERT_TRUE(peer->command({{"cmd", "set"}, {"silent", false}}));
        settle();
    }
    EXPECT_TRUE(log.contains("RKF : Roku not reachable, probably it is ZUZ Roku"));
    // Only the "with" case has the channel, so one device is active.
    EXPECT_EQ(finder->activeDevices().size(), 1u);
    // Commands by uuid still reach the player that did not answer its check.
    auto silent = record("silent");
    finder->pauseMediaOnDevice(silent);
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/pause"; }));
}

TEST_F(RokuFinderOnPeer, OneDevicePerUuidAndOnlyTheSameObjectIsLost) {
    auto first = discover("tv");
    discover("other");
    // Its own devices, handed back by the registry, change nothing.
    finder->addRokuDevice(first);
    EXPECT_EQ(finder->rokuDevices().size(), 2u);
    // A new record for "tv" replaces the old device: it moves to the back and the registry still
    // lists two.
    auto second = discover("tv");
    const auto devices = finder->rokuDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices.back(), second);
    EXPECT_NE(first, second);
    EXPECT_EQ(registry->rendererDevices().size(), 2u);
    EXPECT_TRUE(first->isInvalidated()) << "the replaced device's heartbeat goes on";

    // A loss reported by the replaced object leaves its successor alone.
    finder->rokuDeviceDidBecomeLost(first);
    finder->rokuDeviceDidBecomeLost(nullptr);
    EXPECT_EQ(finder->deviceWithUUID("tv"), second);
    EXPECT_TRUE(port.named("forget").empty());
    // Only the current object's loss removes "tv" and forgets it once in the UPnP kit.
    finder->rokuDeviceDidBecomeLost(second);
    EXPECT_EQ(finder->deviceWithUUID("tv"), nullptr);
    EXPECT_EQ(port.named("forget"), std::vector<std::string>{"tv"});
    EXPECT_TRUE(second->isInvalidated());
}

TEST_F(RokuFinderOnPeer, CommandsForUnknownPlayersOnlyLog) {
    fakes::LogCapture log;
    auto stranger = record("stranger");
    // "stranger" was never added, so each command fails its uuid lookup.
    finder->playMedia("http://h/a.mp4", std::nullopt, stranger);
    finder->pauseMediaOnDevice(stranger);
    finder->resumeMediaOnDevice(stranger);
    finder->seekMedia(3, stranger);
    finder->stopMediaOnDevice(stranger);
    finder->installPlayerOnDevice(stranger);
    finder->getPositionFromDevice(stranger);
    settle();
    // Six lines are checked; getPositionFromDevice contributes none of them.
    for (const char* line : {"RKF : Cannot find specified Roku device", "RKF : Cannot find specified Roku device to PAUSE",
                             "RKF : Cannot find specified Roku device to RESUME", "RKF : Cannot find specified Roku device to SEEK",
                             "RKF : Cannot find specified Roku device to STOP",
                             "RKF : Cannot find specified Roku device to install player app"})
        EXPECT_TRUE(log.contains(line)) << line;
    // No command may reach the peer, by request or by connection.
    EXPECT_TRUE(peer->eventsNamed("request").empty());
    EXPECT_TRUE(peer->eventsNamed("connected").empty());
}

TEST_F(RokuFinderOnPeer, ResetTakesTheActiveOnesOutOfTheRegistryAndEmptiesTheList) {
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", false}}));
    // Without the channel "off" enters the registry inactive; "on" then enters active.
    discover("off");
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", true}}));
    discover("on");
    // A relay player's record on this machine's address is never asked, so never offered.
    finder->addRokuDevice(record("relay", "relay"));
    loop.runUntilIdle();
    auto relay = finder->deviceWithUUID("relay");
    ASSERT_TRUE(relay);
    // The relay record is kept under this alias, though it is never checked.
    EXPECT_EQ(relay->alias(), "ROKU_Manual");
    // Two entries: "off" and "on"; the relay record is not among them.
    ASSERT_EQ(registry->rendererDevices().size(), 2u);
    finder->resetDeviceList();
    EXPECT_TRUE(finder->rokuDevices().empty());
    EXPECT_EQ(registry->indexOfDeviceWithUUID("on"), -1);
    // Reset removes only active devices from the registry.
    EXPECT_GE(registry->indexOfDeviceWithUUID("off"), 0);  // inactive ones stay, as before
}

TEST_F(RokuFinderOnPeer, ARelayPlayersRecordSendsNothingToThisMachine) {
    fakes::LogCapture log;
    const std::string loopback = ecpURL();
    std::string unspecified = loopback;
    unspecified.replace(unspecified.find("127.0.0.1"), 9, "0.0.0.0");
    for (const auto& location : {loopback, unspecified}) {
        SCOPED_TRACE(location);
        const size_t before = requestsFor("/query/apps");
        // Logs are counted first so each pass waits for its own "not reachable" line.
        const size_t logged = log.count("RKF : Roku not reachable");
        auto relay = record("relay-" + std::to_string(location.size()), "relay");
        relay->setLocation(location);
        finder->addRokuDevice(relay);
        EXPECT_TRUE(pumpUntil([&] { return log.count("RKF : Roku not reachable") > logged; }));
        settle();
        // Neither location may produce an apps query or a connection, nor a registry entry.
        EXPECT_EQ(requestsFor("/query/apps"), before);
        EXPECT_TRUE(peer->eventsNamed("connected").empty());
        EXPECT_EQ(registry->indexOfDeviceWithUUID(*relay->uuid()), -1);
    }
}

// Relay players that name no UUID all carry the masked host: each still gets a record of its
// own, and none is asked for on this machine (the peer listens on an address of ours).
TEST_F(RokuFinderOnPeer, RelayPlayersWithoutAUUIDGetARecordEachThatSendsNothing) {
    fakes::LogCapture log;
    const size_t before = requestsFor("/query/apps");
    for (const char* id : {"p1", "p2"}) {
        // A remote ID with no uuid; the finder derives "zuz:" plus the ID, as checked below.
        auto player = ZUZDevice::initWithRemoteID(id, "S1", {}, {});
        player->setProperties({{"friendlyName", "Relay Roku"}, {"manufacturer", "ROKU"}, {"modelName", "relay"}});
        finder->addRokuDevice(player);
    }
    // Both players must be logged unreachable before the list is read.
    EXPECT_TRUE(pumpUntil([&] { return log.count("RKF : Roku not reachable") >= 2; })) << log.text();
    settle();
    std::vector<std::string> uuids;
    for (const auto& d : finder->rokuDevices()) uuids.push_back(d->uuid().value_or(""));
    EXPECT_EQ(uuids, (std::vector<std::string>{"zuz:p1", "zuz:p2"}));
    EXPECT_EQ(requestsFor("/query/apps"), before);
    EXPECT_TRUE(peer->eventsNamed("connected").empty());
}

TEST_F(RokuFinderOnPeer, InstallingOpensTheStorePageAndReportsTheNewChannel) {
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", false}}));
    auto device = discover("tv");
    // A fresh record for "tv" is enough; the device is found by uuid.
    finder->installPlayerOnDevice(record("tv"));
    ASSERT_TRUE(answer());
    // The store page launch carries the channel ID set in SetUp and is sent exactly once.
    EXPECT_EQ(requestsSeen("/launch/11?contentID=483617", 1), 1u);
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", true}}));
    // Moving the loop by the first install check makes the finder ask again, now seeing the
    // channel.
    loop.advance(RokuDevice::kFirstInstallCheck);
    ASSERT_TRUE(answer());
    loop.runUntilIdle();
    // The recheck turns "tv" active and reports it once through deviceDidBecomeActive.
    EXPECT_EQ(becameActive, std::vector<std::string>{"tv"});
    EXPECT_TRUE(device->isActive());
}

}  // namespace
}  // namespace orv
