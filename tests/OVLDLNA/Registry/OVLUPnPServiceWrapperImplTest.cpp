/*
 * Tests for OVLUPnPServiceWrapperImpl, each building wrappers through one fixture over a fake
 * control point harness, a manual timer loop and a defaults file in the temp folder. They check
 * that only one wrapper lives at a time, the order and repeat timing of the start's searches, the
 * narrower search an extension makes, and how remembered devices are stored at stop, read back,
 * aged out, capped and saved despite bytes that are not UTF-8. Time only moves when a test calls
 * timers_.advance, so repeats fire exactly when the test says.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "OVLDLNA/Registry/OVLUPnPServiceWrapperImpl.h"
#include "fakes/ControlPointHarness.h"
#include "fakes/LogCapture.h"
#include "platform/ManualRunLoop.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Pulls the ST header value out of each datagram, e.g. "M-SEARCH ...\r\nST: upnp:rootdevice\r\n"
// gives "upnp:rootdevice"; the 6 skips "\r\nST: ". A datagram without ST yields "?" so the result
// keeps one entry per datagram and lines up with received().
std::vector<std::string> searchTargets(const std::vector<std::string>& datagrams) {
    std::vector<std::string> targets;
    for (const auto& d : datagrams) {
        const size_t st = d.find("\r\nST: ");
        targets.push_back(st == std::string::npos ? "?" : d.substr(st + 6, d.find("\r\n", st + 6) - st - 6));
    }
    return targets;
}

// The targets a plain start searches for, in the order they must leave; the first is sent with
// "MX: 5".
const std::vector<std::string> kSearchOrder = {"urn:schemas-upnp-org:device:MediaRenderer:1", "upnp:rootdevice",
                                               "roku:ecp", "urn:dial-multiscreen-org:device:dial:1"};

class OVLUPnPServiceWrapperImplTest : public ::testing::Test {
protected:
    // Removing the file keeps devices stored by one test from being read by the next, since every
    // test in this process uses the same path.
    void TearDown() override { std::filesystem::remove(defaultsFile_); }

    // The adjust hook runs after the fixture's own settings, so a test can override them. create
    // returns null while another wrapper still exists.
    std::shared_ptr<OVLUPnPServiceWrapperImpl> makeWrapper(std::function<void(OVLUPnPService::Config&)> adjust = {}) {
        OVLUPnPService::Config config;
        config.controlPointOverride = h_.controlPoint;
        config.timerLoop = &timers_;
        if (adjust) adjust(config);
        return OVLUPnPServiceWrapperImpl::create(std::move(config), defaults_);
    }

    fakes::ControlPointHarness h_;
    platform::ManualRunLoop timers_;
    std::filesystem::path defaultsFile_ =
        std::filesystem::temp_directory_path() / ("orv-upnp-defaults-" + std::to_string(getpid()) + ".json");
    platform::UserDefaults defaults_{defaultsFile_};
};

TEST_F(OVLUPnPServiceWrapperImplTest, OnlyOneExistsAtATime) {
    auto first = makeWrapper();
    ASSERT_TRUE(first);
    // A second create while the first wrapper lives must fail; releasing the first frees the slot
    // again.
    EXPECT_FALSE(makeWrapper());
    first.reset();
    EXPECT_TRUE(makeWrapper());
}

TEST_F(OVLUPnPServiceWrapperImplTest, StartSearchesInOrderAndAgainLater) {
    auto wrapper = makeWrapper();
    wrapper->start();
    // Sends happen on the network thread, so the test waits for all four datagrams instead of
    // reading at once.
    ASSERT_TRUE(h_.peer.waitForReceived(4));
    EXPECT_EQ(searchTargets(h_.peer.received()), kSearchOrder);
    EXPECT_NE(h_.peer.received()[0].find("MX: 5\r\n"), std::string::npos);

    // At 60 seconds no repeat is due yet; the sync lets queued sends arrive before the count is
    // read.
    timers_.advance(60s);
    h_.sync();
    EXPECT_EQ(h_.peer.received().size(), 4u);
    timers_.advance(1s);  // the first repeat
    ASSERT_TRUE(h_.peer.waitForReceived(8));
    // After stopLookingForRenderers a further minute adds no datagrams, so the count stays at 8.
    wrapper->stopLookingForRenderers();
    timers_.advance(60s);
    h_.sync();
    EXPECT_EQ(h_.peer.received().size(), 8u);
}

TEST_F(OVLUPnPServiceWrapperImplTest, AnExtensionSearchesOnlyForItsPreferredDevice) {
    struct Case {
        bool runInExtension;
        std::vector<std::string> targets;
    };
    // With runInExtension the only renderer search is for the preferred UUID; without it the
    // extension sends no renderer search at all.
    const Case cases[] = {{true, {"uuid:pref-1"}}, {false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runInExtension);
        auto wrapper = makeWrapper([&](OVLUPnPService::Config& config) {
            config.getExtension = [] { return true; };
            config.preferredDeviceUuid = [] { return std::string("pref-1"); };
            config.runUPNPInExtension = [&] { return c.runInExtension; };
        });
        // The harness lives across both cases, so datagrams from the earlier case are counted here
        // and cut off below.
        const size_t before = h_.peer.received().size();
        wrapper->start();
        wrapper->rememberedDevices();  // the start's search has been handed to the network thread
        h_.sync();
        // The MediaServer search follows the start's searches on the same network thread, so its
        // arrival shows nothing from the start is still pending.
        wrapper->service().SearchMediaServers();  // a marker that the searches before it went out
        ASSERT_TRUE(h_.peer.waitForReceived(before + c.targets.size() + 1));
        auto targets = searchTargets(h_.peer.received());
        targets.erase(targets.begin(), targets.begin() + before);
        auto expected = c.targets;
        expected.push_back("urn:schemas-upnp-org:device:MediaServer:1");
        EXPECT_EQ(targets, expected);
    }
}

TEST_F(OVLUPnPServiceWrapperImplTest, RemembersDevicesAcrossRuns) {
    h_.serveDevice("r1", fakes::deviceDescription("r1", "urn:schemas-upnp-org:device:MediaRenderer:1", "Renderer",
                                                  fakes::kRendererServices));
    {
        auto wrapper = makeWrapper();
        wrapper->rememberUPnPDeviceWithUUID("r1", h_.url("/r1.xml"), "Model", "Renderer");
        // Entries lacking a location or model are kept without those keys, but an entry without a
        // UUID is dropped, leaving three keys in insertion order.
        wrapper->rememberUPnPDeviceWithUUID("nolocation", std::nullopt, "Model", "Name");
        wrapper->rememberUPnPDeviceWithUUID("nomodel", "http://127.0.0.1:1/x.xml", std::nullopt, "Name");
        wrapper->rememberUPnPDeviceWithUUID(std::nullopt, "http://127.0.0.1:1/y.xml", "M", "N");
        const auto known = wrapper->rememberedDevices();
        EXPECT_EQ(known.keys(), (std::vector<std::string>{"r1", "nolocation", "nomodel"}));
        EXPECT_EQ(known.find("nolocation")->dictionary()->keys(), std::vector<std::string>{"LastSeen"});
        EXPECT_EQ(known.find("nomodel")->dictionary()->keys(),
                  (std::vector<std::string>{"Location", "LastSeen"}));
        // Remembering only updates memory; the defaults file is written when stop runs.
        EXPECT_FALSE(defaults_.hasStoredValue(OVLUPnPServiceWrapperImpl::kKnownUPnPDevicesKey));  // only stop saves
        wrapper->stop();
        EXPECT_TRUE(defaults_.hasStoredValue(OVLUPnPServiceWrapperImpl::kKnownUPnPDevicesKey));
    }

    // The next run inspects them before any answer to its searches.
    fakes::LogCapture log;
    platform::UserDefaults reread(defaultsFile_);
    OVLUPnPService::Config config;
    config.controlPointOverride = h_.controlPoint;
    config.timerLoop = &timers_;
    auto wrapper = OVLUPnPServiceWrapperImpl::create(std::move(config), reread);
    wrapper->start();
    // The new wrapper fetches r1's stored description at start, so the listener reports it ready
    // and the first HTTP request is for /r1.xml.
    EXPECT_EQ(h_.listener->next(), "ready r1");
    EXPECT_TRUE(log.contains("[UPnPManager] started."));
    EXPECT_TRUE(log.contains("[UPnPManager] inspecting a known device with UUID: \"r1\" (modelName = \"Model\", "
                             "friendlyName = \"Renderer\") at " + h_.url("/r1.xml") + ". "));
    EXPECT_TRUE(log.contains("[UPnPManager] inspecting a known device with UUID: \"nolocation\""));
    ASSERT_FALSE(h_.server.requests().empty());
    EXPECT_EQ(h_.server.requests().front().path(), "/r1.xml");
}

// The memory of earlier runs forgets devices not seen for a month and keeps the newest
// when there are more than it holds, so that a flood of fake devices cannot grow it.
TEST_F(OVLUPnPServiceWrapperImplTest, ForgetsOldDevicesAndKeepsTheNewestWithinTheCap) {
    const auto now = std::chrono::system_clock::now();
    const auto seen = [&](std::chrono::hours ago) {
        return platform::Value(int64_t(
            std::chrono::duration_cast<std::chrono::seconds>((now - ago).time_since_epoch()).count()));
    };
    const size_t cap = OVLUPnPServiceWrapperImpl::kMaxRememberedDevices;
    platform::ValueDictionary stored;
    stored.set("old", platform::Value(
                          platform::ValueDictionary{{"Location", platform::Value("http://10.0.0.1/d.xml")},
                                                    {"LastSeen", seen(std::chrono::hours(24 * 40))}}));
    stored.set(
        "undated",
        platform::Value(platform::ValueDictionary{{"Location", platform::Value("http://10.0.0.2/d.xml")}}));
    // Entries e0 to e(cap+5) were seen 1 to cap+6 hours ago, so a lower index is newer.
    for (size_t i = 0; i < cap + 6; ++i) {
        stored.set(fmt::format("e{}", i),
                   platform::Value(platform::ValueDictionary{
                       {"Location", platform::Value(fmt::format("http://10.0.1.{}/d.xml", i))},
                       {"LastSeen", seen(std::chrono::hours(i + 1))}}));
    }
    defaults_.setObject(OVLUPnPServiceWrapperImpl::kKnownUPnPDevicesKey, platform::Value(stored));

    auto wrapper = makeWrapper();
    auto known = wrapper->rememberedDevices();
    // "old" at 40 days is dropped for age; "undated" is stamped now and so is newest; with e0 to
    // e(cap-2) that makes exactly cap, pushing out e(cap-1) and later.
    EXPECT_EQ(known.size(), cap);
    EXPECT_FALSE(known.contains("old"));
    ASSERT_TRUE(known.contains("undated"));  // an entry of an earlier run counts as seen now
    EXPECT_TRUE(known.find("undated")->dictionary()->contains("LastSeen"));
    EXPECT_TRUE(known.contains(fmt::format("e{}", cap - 2)));
    EXPECT_FALSE(known.contains(fmt::format("e{}", cap - 1)));

    // A new device takes the newest place, so the oldest kept entry, e(cap-2), leaves to hold the
    // size at cap.
    wrapper->rememberUPnPDeviceWithUUID("new", "http://10.0.2.1/d.xml", "M", "N");
    known = wrapper->rememberedDevices();
    EXPECT_EQ(known.size(), cap);
    EXPECT_TRUE(known.contains("new"));
    EXPECT_FALSE(known.contains(fmt::format("e{}", cap - 2)));

    wrapper->stop();
    const platform::Value saved = defaults_.objectForKey(OVLUPnPServiceWrapperImpl::kKnownUPnPDevicesKey);
    ASSERT_TRUE(saved.dictionary());
    // The saved dictionary holds the same capped set, not the cap+8 entries first stored.
    EXPECT_EQ(saved.dictionary()->size(), cap);
}

// A UDN holding 0xFF once made the save at stop throw: from then on no setting was saved.
TEST_F(OVLUPnPServiceWrapperImplTest, ADeviceWhoseTextIsNotUTF8NeverStopsTheSettingsFromSaving) {
    {
        auto wrapper = makeWrapper();
        // The literal is split so that \xfc does not swallow the following "c" as another hex
        // digit.
        wrapper->rememberUPnPDeviceWithUUID("ab\xff", "http://127.0.0.1:1/x.xml", "M",
                                            "K\xfc"
                                            "che");
        EXPECT_NO_THROW(wrapper->stop());
    }
    // Setting and rereading another key proves the defaults file still saves after stop handled
    // the odd bytes.
    defaults_.setInteger("later", 1);
    platform::UserDefaults reread(defaultsFile_);
    EXPECT_EQ(reread.integerForKey("later"), 1);
    const auto known = reread.objectForKey(OVLUPnPServiceWrapperImpl::kKnownUPnPDevicesKey);
    ASSERT_TRUE(known.dictionary());
    // Each stray byte is read back as the character of the same code point, 0xFF as U+00FF and
    // 0xFC as U+00FC.
    EXPECT_EQ(known["ab\u00ff"]["FriendlyName"].stringValue(), "K\u00fcche");
}

}  // namespace
}  // namespace orv
