#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>

#include "OVLCommon/OVLNotifications.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "OVLModel/OVLRendererDeviceList.h"
#include "OVLModel/OVLPlayerCapabilitiesCache.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "fakes/CallLog.h"
#include "fakes/FakeChromecastConnection.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/LogCapture.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

std::string description(const std::string& name, const std::string& udn) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<friendlyName>" + name + "</friendlyName><modelName>Chromecast</modelName>"
           "<manufacturer>Google Inc.</manufacturer><UDN>uuid:" + udn + "</UDN></device></root>";
}

std::shared_ptr<OVLPlaybackOptions> options(std::optional<std::string> forcedType = std::nullopt,
                                            bool forceNativeHLS = false) {
    return std::make_shared<OVLPlaybackOptions>(false, false, forceNativeHLS, std::move(forcedType), std::nullopt);
}

OCMediaStatus status(int64_t playerState, double duration = 0) {
    OCMediaStatus s;
    s.playerState = playerState;
    s.mediaInformation.streamDuration = duration;
    return s;
}

// The controller with a fake Cast connection, a fake HTTP client for the description and
// heartbeat, a real registry and a manual main loop.
class ChromecastControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        OVLMediaControllerWrapper::Services services;
        services.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        services.isMediaRendererSupportLimited = [] { return false; };
        services.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        registry_ = OVLMediaControllerWrapper::create(nullptr, services);

        ChromecastController::Options o;
        o.center = &platform::NotificationCenter::defaultCenter();
        o.scanner.ioContext = [this] { return &io_; };
        o.scanner.port = 0;
        o.scanner.interfaceAddresses = {"127.0.0.1"};
        o.deviceEnvironment.http = http_;
        o.deviceEnvironment.loop = &loop_;
        o.connectionFactory = fakes::FakeChromecastConnection::factory(log_, &connection_);
        o.loop = &loop_;
        o.httpServerURL = [] { return std::optional<std::string>("http://10.0.0.2:8080"); };
        o.liveStreamToken = [] { return std::string("tok"); };
        o.hlsProxyURL = [](const std::string&) { return std::string("http://10.0.0.2:8080/hls/proxied.m3u8"); };
        o.registry = [this] { return registry_; };
        o.gateway = std::make_shared<OVLNotifications>(*o.loop, *o.center);
        controller_ = ChromecastController::create(o);

        for (const char* name : {OVLChromecastRendererStateChangedNotification,
                                 OVLChromecastRendererPlaybackFailureNotification,
                                 OVLChromecastRendererAvailabilityChangedNotification}) {
            tokens_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this](const platform::Notification& n) {
                    log_->add(n.name.substr(std::string("OVLChromecastRenderer").size()) +
                              (n.userInfo.empty() ? "" : " with info"));
                }));
        }
    }
    void TearDown() override {
        tokens_.clear();
        controller_->stopScanningChromecastDevices();
        // The browser's socket lives on io_: let its handlers finish before io_ goes.
        loop_.runUntilIdle();
        io_.restart();
        io_.poll();
        controller_.reset();
        registry_.reset();
    }

    // A receiver reported by discovery whose description the fake client answers.
    std::shared_ptr<OCDevice> online(const std::string& name, const std::string& address, const std::string& udn) {
        auto device = OCDevice::initWithIPAddress(address, 8009);
        device->setFriendlyName(name);
        const size_t request = http_->requestCount();
        controller_->deviceDidComeOnline(device);
        if (http_->requestCount() > request) http_->respond(request, 200, description(name, udn));
        loop_.runUntilIdle();
        return device;
    }

    std::vector<std::string> registered() const {
        std::vector<std::string> out;
        for (const auto& d : registry_->rendererDevices()) out.push_back(d->uuid().value_or("?"));
        return out;
    }

    // Plays on a receiver whose connection then opens and whose application launches.
    void playAndConnect(const std::shared_ptr<ChromecastDevice>& device, const std::string& url,
                        std::shared_ptr<OVLPlaybackOptions> opts = options()) {
        controller_->playOnDevice(device, url, "title", opts);
        connection_->connected = true;
        controller_->deviceManagerDidConnect();
        loop_.advance(1s);
        controller_->applicationDidLaunchSuccessfully();
        loop_.advance(1s);
    }

    std::shared_ptr<ChromecastDevice> castDevice(const std::string& address = "10.0.0.7") {
        auto device = OCDevice::initWithIPAddress(address, 8009);
        device->setFriendlyName("TV");
        return ChromecastDevice::initWithDevice(device, controller_, {http_, 8008, &loop_});
    }

    platform::ManualRunLoop loop_;
    boost::asio::io_context io_;  // the scanner's socket opens here and is never used
    std::shared_ptr<fakes::CallLog> log_ = std::make_shared<fakes::CallLog>();
    std::shared_ptr<fakes::FakeHttpClient> http_ = std::make_shared<fakes::FakeHttpClient>();
    std::shared_ptr<fakes::FakeChromecastConnection> connection_;
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
    std::shared_ptr<ChromecastController> controller_;
    std::vector<platform::NotificationCenter::Subscription> tokens_;
};

// ---- receiver list ----

TEST_F(ChromecastControllerTest, AReceiverReportedWhileDiscoveryIsStoppedIsIgnoredAndLogged) {
    fakes::LogCapture logCapture;
    online("TV", "10.0.0.7", "tv-1");
    EXPECT_TRUE(controller_->chromeCastDevices().empty());
    EXPECT_EQ(http_->requestCount(), 0u);
    EXPECT_EQ(logCapture.count("New Chromecast device detected but we are no longer accepting any new devices so "
                               "this one is ignored"),
              1u);
}

TEST_F(ChromecastControllerTest, AReceiverResolvedTwiceIsListedTwiceAndRegisteredOnce) {
    controller_->scanChromecastDevices();
    online("TV", "10.0.0.7", "tv-1");
    online("TV", "10.0.0.7", "tv-1");
    EXPECT_EQ(controller_->chromeCastDevices().size(), 2u);
    EXPECT_EQ(registered(), std::vector<std::string>{"tv-1"});
    EXPECT_EQ(http_->request(0).url, "http://10.0.0.7:8008/ssdp/device-desc.xml");
    EXPECT_EQ(controller_->deviceAtIndex(-1), nullptr);
    EXPECT_EQ(controller_->deviceAtIndex(2), nullptr);
}

// A receiver is bound to the host it was resolved at: another host resolving to its name, or
// serving its description under another name, neither replaces it in the list or the registry
// nor moves the selection, and nothing is read from that host under its name. A reload of the
// list (a network change, or a companion's goodbye on the other host) keeps where it was found:
// the other host answering first is held off until the receiver answers there again, or until
// our own look at its old address finds it gone; then the other host is taken. A record of the
// other host's that the registry refused never becomes the receiver's home, and description
// reads the other host holds open delay neither the look nor the receiver's own read. Once it
// has gone offline, it is found wherever it is.
TEST_F(ChromecastControllerTest, AnotherHostAnsweringForAListedReceiverLeavesItAndTheSelection) {
    enum class Reload { None, NetworkChange, CompanionGoodbye };
    struct Case {
        const char* what;
        const char* name;       // the receiver's
        const char* uuid;
        const char* otherName;  // what the other host announces
        int net;                // the receiver at 10.0.N.7, the other host at 10.0.N.66
        Reload reload;
        bool goneThere;         // the receiver's old address no longer answers our look
        bool claimsBefore = false;  // the other host's record is listed, after the receiver's, before the reload
        size_t held = 0;  // services of the other host's own, announced after the reload, never described
    };
    const Case cases[] = {
        {"the receiver's own name", "TV", "tv-1", "TV", 1, Reload::None, false},
        {"another name, the receiver's description", "Den", "den-1", "Evil", 2, Reload::None, false},
        {"its own name, answered first after a network change", "TV3", "tv-3", "TV3", 3, Reload::NetworkChange, false},
        {"another name, its description, first after a network change", "Den4", "den-4", "Evil4", 4,
         Reload::NetworkChange, false},
        {"its own name, answered first after a companion's goodbye", "TV5", "tv-5", "TV5", 5,
         Reload::CompanionGoodbye, false},
        {"its own name after a network change, once gone where it was", "TV6", "tv-6", "TV6", 6,
         Reload::NetworkChange, true},
        {"another name after a network change, once gone where it was", "Den7", "den-7", "Evil7", 7,
         Reload::NetworkChange, true},
        {"another name, its description, listed after it, then the other host's companion's goodbye", "Den8",
         "den-8", "Evil8", 8, Reload::CompanionGoodbye, false, true},
        {"its own name after a network change, the other host holding every fetch slot", "TV9", "tv-9", "TV9", 9,
         Reload::NetworkChange, false, false, 20},
        {"its own read after a network change, the other host holding every fetch slot", "TV10", "tv-10", nullptr,
         10, Reload::NetworkChange, false, false, 20},
    };
    registry_->attachReceivers({}, controller_, nullptr);
    controller_->scanChromecastDevices();
    size_t answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string own = fmt::format("10.0.{}.7", c.net), other = fmt::format("10.0.{}.66", c.net);
        // Answers every request made since the last call as the two hosts would.
        std::vector<std::string> otherReads;
        bool goneThere = false;
        const auto serve = [&] {
            for (; answered < http_->requestCount(); ++answered) {
                const std::string url = http_->request(answered).url;
                if (url.find("//" + other + ":") != std::string::npos) {
                    otherReads.push_back(url);
                    if (!c.held) http_->respond(answered, 200, description(c.otherName, c.uuid));
                } else if (url.find("//" + own + ":") != std::string::npos && !goneThere) {
                    http_->respond(answered, 200, description(c.name, c.uuid));
                } else if (url.find("//" + own + ":") != std::string::npos) {
                    http_->fail(answered, "Connection refused");
                }
                loop_.runUntilIdle();
            }
        };
        const auto resolve = [&](const std::string& name, const std::string& address) {
            auto device = OCDevice::initWithIPAddress(address, 8009);
            device->setFriendlyName(name);
            controller_->deviceDidComeOnline(device);
            loop_.runUntilIdle();
            serve();
        };
        fakes::LogCapture logCapture;
        resolve(c.name, own);
        ASSERT_TRUE(registry_->setCurrentDeviceWithUUID(c.uuid, true));
        const auto current = registry_->currentDevice();
        if (c.claimsBefore) {
            resolve(c.otherName, other);
            ASSERT_EQ(registry_->deviceAtIndex(registry_->indexOfDeviceWithUUID(c.uuid))->host(), own);
        }
        switch (c.reload) {
            case Reload::None:
                break;
            case Reload::NetworkChange: {
                platform::Notification change;
                change.name = OVLNetworkingWiFiIPAddressChangedNotification;
                controller_->didReceiveNotification(change);
                break;
            }
            case Reload::CompanionGoodbye:
                // Two renderers of a kind that shares its host with a Cast receiver, on the other
                // host; one says goodbye, and the registry drops the other and reloads the Cast list.
                for (const char* uuid : {"sony-a", "sony-b"}) {
                    auto renderer = std::make_shared<OVLRendererDevice>();
                    renderer->setUuid(uuid);
                    renderer->setAlias("SonyTV");
                    renderer->setHost(other);
                    registry_->addMediaRenderer(renderer);
                }
                registry_->removeDeviceWithUUID(std::string("sony-a"));
                loop_.runUntilIdle();
                ASSERT_EQ(registry_->indexOfDeviceWithUUID("sony-b"), -1);
                break;
        }
        loop_.runUntilIdle();
        if (c.reload != Reload::None) {
            ASSERT_EQ(registry_->indexOfDeviceWithUUID(c.uuid), -1) << "withdrawn by the reload";
        }
        goneThere = c.goneThere;
        for (size_t i = 0; i < c.held; ++i) resolve(fmt::format("Held {}", i), other);
        if (c.otherName)
            for (int i = 0; i < 2; ++i) resolve(c.otherName, other);
        if (c.goneThere) {
            loop_.advance(ChromecastController::kDetailsFetchLimit);
            serve();
            const auto index = registry_->indexOfDeviceWithUUID(c.uuid);
            ASSERT_GE(index, 0) << "taken where it is announced once gone from where it was";
            EXPECT_EQ(registry_->deviceAtIndex(index)->host(), other);
            EXPECT_EQ(logCapture.count("no longer answers where it was found"), 1u);
            auto gone = OCDevice::initWithIPAddress("", 0);
            gone->setFriendlyName(c.otherName);
            controller_->deviceDidGoOffline(gone);
            loop_.runUntilIdle();
            continue;
        }
        loop_.advance(ChromecastController::kDetailsFetchLimit);
        serve();
        // The receiver answers where it was found, after the other host.
        if (c.reload != Reload::None) resolve(c.name, own);
        size_t listedHere = 0;
        for (const auto& d : controller_->chromeCastDevices()) {
            if (d->gckDevice()->friendlyName() != c.name) continue;
            ++listedHere;
            EXPECT_EQ(d->gckDevice()->ipAddress(), own);
        }
        EXPECT_EQ(listedHere, 1u);
        if (c.otherName && std::string(c.name) == c.otherName) {
            EXPECT_LE(otherReads.size(), c.held) << "nothing read there under its name";
        }
        const auto index = registry_->indexOfDeviceWithUUID(c.uuid);
        ASSERT_GE(index, 0);
        EXPECT_EQ(registry_->deviceAtIndex(index)->host(), own);
        ASSERT_TRUE(registry_->currentDevice());
        EXPECT_EQ(registry_->currentDevice()->uuid(), c.uuid);
        EXPECT_EQ(registry_->currentDevice()->host(), own);
        if (c.reload == Reload::None) {
            EXPECT_EQ(registry_->currentDevice(), current);
        }
        EXPECT_EQ(registry_->indexOfDeviceWithUUID(c.uuid), registry_->currentDeviceIndex());
        // Once per device, by the registry before the reload and by the controller after it.
        const size_t refusals = !c.otherName ? 0 : c.claimsBefore ? 2 : 1;
        EXPECT_EQ(logCapture.count("ignored a"), refusals);
        EXPECT_EQ(logCapture.count(fmt::format("from {} for a device found at {}", other, own)), refusals);
        EXPECT_FALSE(logCapture.contains("no longer answers where it was found"));
        // A Start goes to the receiver.
        const auto selected = std::dynamic_pointer_cast<ChromecastDevice>(registry_->currentDevice());
        ASSERT_TRUE(selected);
        log_->take();
        controller_->playOnDevice(selected, "http://10.0.0.2:8080/a.mp4", "title", options());
        const auto calls = log_->take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "connect " + own);
        controller_->disconnect();

        // Gone from where it was found: found again where it is now.
        auto gone = OCDevice::initWithIPAddress("", 0);
        gone->setFriendlyName(c.name);
        controller_->deviceDidGoOffline(gone);
        loop_.runUntilIdle();
        EXPECT_EQ(registry_->indexOfDeviceWithUUID(c.uuid), -1) << "its own goodbye removes it";
        const std::string moved = fmt::format("10.0.{}.8", c.net);
        auto device = OCDevice::initWithIPAddress(moved, 8009);
        device->setFriendlyName(c.name);
        controller_->deviceDidComeOnline(device);
        loop_.runUntilIdle();
        for (; answered < http_->requestCount(); ++answered) {
            if (http_->request(answered).url.find("//" + moved + ":") == std::string::npos) continue;
            http_->respond(answered, 200, description(c.name, c.uuid));
            loop_.runUntilIdle();
        }
        const auto movedIndex = registry_->indexOfDeviceWithUUID(c.uuid);
        ASSERT_GE(movedIndex, 0);
        EXPECT_EQ(registry_->deviceAtIndex(movedIndex)->host(), moved);
        // The other host's own receivers leave the list with their goodbyes.
        std::vector<std::string> otherOwn;
        if (c.otherName && std::string(c.name) != c.otherName) otherOwn = {c.otherName, c.otherName};
        for (size_t i = 0; i < c.held; ++i) otherOwn.push_back(fmt::format("Held {}", i));
        for (const auto& name : otherOwn) {
            auto otherGone = OCDevice::initWithIPAddress("", 0);
            otherGone->setFriendlyName(name);
            controller_->deviceDidGoOffline(otherGone);
        }
        loop_.runUntilIdle();
    }
}

// A flood of receivers: the list stops at its cap and a few descriptions are read at a
// time, the rest in turn, leaving the slots kept for receivers we know; a slot whose answer
// never comes is given back after a while.
TEST_F(ChromecastControllerTest, AFloodOfReceiversIsCappedAndReadAFewAtATime) {
    fakes::LogCapture logCapture;
    // Receivers whose description was asked for: a registered receiver's heartbeat asks
    // for it again.
    const auto descriptions = [&] {
        std::set<std::string> urls;
        for (size_t i = 0; i < http_->requestCount(); ++i) urls.insert(http_->request(i).url);
        return urls.size();
    };
    controller_->scanChromecastDevices();
    const size_t flood = ChromecastController::kMaxDevices + 20;
    for (size_t i = 0; i < flood; ++i) {
        auto device = OCDevice::initWithIPAddress(fmt::format("10.2.{}.{}", i / 200, i % 200 + 1), 8009);
        device->setFriendlyName(fmt::format("TV {}", i));
        controller_->deviceDidComeOnline(device);
    }
    loop_.runUntilIdle();
    EXPECT_EQ(controller_->chromeCastDevices().size(), ChromecastController::kMaxDevices);
    EXPECT_EQ(logCapture.count("Chromecast devices known, further ones are ignored"), 1u);
    const size_t share = ChromecastController::kMaxParallelDetailsFetches - ChromecastController::kReservedDetailsFetches;
    ASSERT_EQ(descriptions(), share);

    http_->respond(0, 200, description("TV 0", "tv-0"));
    http_->fail(1, "Connection refused");
    loop_.runUntilIdle();
    EXPECT_EQ(descriptions(), share + 2);
    EXPECT_EQ(registered(), std::vector<std::string>{"tv-0"});
    // The fetches never answered have had their time: eight more start.
    loop_.advance(ChromecastController::kDetailsFetchLimit);
    EXPECT_EQ(descriptions(), 2 * share + 2);

    // Clearing the list drops those waiting their turn.
    controller_->stopScanningChromecastDevices();
    controller_->clearDeviceList();
    loop_.advance(ChromecastController::kDetailsFetchLimit);
    EXPECT_EQ(descriptions(), 2 * share + 2);
}

// One host's new receivers take at most its share of the reads, so another host's wait no
// longer; a read that never answers ends when its slot is given back.
TEST_F(ChromecastControllerTest, OneHostsNewReceiversTakeAtMostItsShareOfTheReads) {
    controller_->scanChromecastDevices();
    const auto requestsTo = [&](const std::string& address) {
        size_t n = 0;
        for (size_t i = 0; i < http_->requestCount(); ++i)
            n += http_->request(i).url.find("//" + address + ":") != std::string::npos;
        return n;
    };
    for (int i = 0; i < 5; ++i) {
        auto device = OCDevice::initWithIPAddress("10.3.0.66", 8009);
        device->setFriendlyName(fmt::format("Held {}", i));
        controller_->deviceDidComeOnline(device);
    }
    auto device = OCDevice::initWithIPAddress("10.3.0.7", 8009);
    device->setFriendlyName("TV");
    controller_->deviceDidComeOnline(device);
    loop_.runUntilIdle();
    EXPECT_EQ(requestsTo("10.3.0.66"), ChromecastController::kMaxDetailsFetchesPerHost);
    EXPECT_EQ(requestsTo("10.3.0.7"), 1u);
    EXPECT_EQ(http_->request(0).timeout, ChromecastController::kDetailsFetchLimit);
    loop_.advance(ChromecastController::kDetailsFetchLimit);
    EXPECT_EQ(requestsTo("10.3.0.66"), 2 * ChromecastController::kMaxDetailsFetchesPerHost);
}

TEST_F(ChromecastControllerTest, ADescriptionThatCannotBeFetchedLeavesTheReceiverListedButUnregistered) {
    controller_->scanChromecastDevices();
    auto device = OCDevice::initWithIPAddress("10.0.0.8", 8009);
    device->setFriendlyName("Den");
    controller_->deviceDidComeOnline(device);
    http_->fail(0, "Connection refused");
    loop_.runUntilIdle();
    EXPECT_EQ(controller_->chromeCastDevices().size(), 1u);
    EXPECT_TRUE(registered().empty());
}

TEST_F(ChromecastControllerTest, ABonjourRemovalTakesTheReceiverOutAndAnnouncesItASecondLater) {
    controller_->scanChromecastDevices();
    online("Kitchen", "10.0.0.7", "k-1");
    online("Hall", "10.0.0.9", "h-1");
    log_->take();
    auto gone = OCDevice::initWithIPAddress("", 0);
    gone->setFriendlyName("Kitchen");
    controller_->deviceDidGoOffline(gone);
    EXPECT_EQ(registered(), std::vector<std::string>{"h-1"});
    EXPECT_EQ(controller_->chromeCastDevices().size(), 1u);
    EXPECT_TRUE(log_->take().empty());
    loop_.advance(1s);
    EXPECT_EQ(log_->take(), std::vector<std::string>{"AvailabilityChangedNotificationForDeviceAndMedia"});

    // A name nobody lists changes nothing and is still announced.
    controller_->deviceDidGoOffline(gone);
    loop_.advance(1s);
    EXPECT_EQ(registered(), std::vector<std::string>{"h-1"});
    EXPECT_EQ(log_->take(), std::vector<std::string>{"AvailabilityChangedNotificationForDeviceAndMedia"});
}

TEST_F(ChromecastControllerTest, TwoHeartbeatsWithoutAnAnswerTakeTheReceiverOutAndEndItsProbes) {
    controller_->scanChromecastDevices();
    online("TV", "10.0.0.7", "tv-1");
    ASSERT_EQ(http_->requestCount(), 2u);  // the description, then the first probe
    EXPECT_EQ(http_->request(1).timeout, 1500ms);

    http_->fail(1, "timed out");  // one miss
    loop_.runUntilIdle();
    loop_.advance(1s);
    ASSERT_EQ(http_->requestCount(), 3u);
    http_->respond(2, 200, description("TV", "tv-1"));  // an answer resets the count
    loop_.runUntilIdle();
    EXPECT_EQ(controller_->deviceAtIndex(0)->heartBeatFailureCount(), 0);
    loop_.advance(1s);
    http_->fail(3, "timed out");
    loop_.runUntilIdle();
    loop_.advance(1s);
    EXPECT_EQ(registered(), std::vector<std::string>{"tv-1"});
    http_->fail(4, "timed out");  // second miss in a row
    loop_.runUntilIdle();
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(controller_->chromeCastDevices().empty());
    loop_.advance(5s);
    EXPECT_EQ(http_->requestCount(), 5u);  // no further probe
}

TEST_F(ChromecastControllerTest, AnAddressChangeEmptiesListAndRegistryAndBringsReceiversBackOnlyWhenRediscovered) {
    controller_->scanChromecastDevices();
    online("TV", "10.0.0.7", "tv-1");
    const size_t requests = http_->requestCount();
    platform::Notification change;
    change.name = OVLNetworkingWiFiIPAddressChangedNotification;
    controller_->didReceiveNotification(change);
    EXPECT_TRUE(controller_->chromeCastDevices().empty());
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(controller_->allowNewDevices());
    loop_.advance(5s);
    EXPECT_EQ(http_->requestCount(), requests);  // the dropped record's probes ended
    online("TV", "10.0.0.7", "tv-1");
    EXPECT_EQ(registered(), std::vector<std::string>{"tv-1"});
}

// ---- playback ----

struct LoadCase {
    const char* what;
    const char* url;
    std::optional<std::string> forcedType;
    bool forceNativeHLS;
    const char* load;
};

TEST_F(ChromecastControllerTest, ChoosesWhatToLoad) {
    const LoadCase cases[] = {
        {"mirroring with the alias", "mirror://OurScreen?alias=CAST", "video/x-other", false,
         "LOAD http://10.0.0.2:8080/spiegel?alias=CAST&chunked=true&token=tok video/mp4 true"},
        {"mirroring without a query", "mirror://OurScreen", std::nullopt, false,
         "LOAD http://10.0.0.2:8080/spiegel?chunked=true&token=tok video/mp4 true"},
        {"a path that merely contains mirror", "http://10.0.0.3/mirrored/clip.mp4", std::nullopt, false,
         "LOAD http://10.0.0.2:8080/spiegel?chunked=true&token=tok video/mp4 true"},
        {"a media file without a forced type", "http://10.0.0.2:8080/film.mkv", std::nullopt, false,
         "LOAD http://10.0.0.2:8080/film.mkv video/mp4 true"},
        {"a forced type", "http://10.0.0.2:8080/song.mp3", "audio/mpeg", false,
         "LOAD http://10.0.0.2:8080/song.mp3 audio/mpeg true"},
        {"HLS through the local proxy", "http://example.invalid/live/index.m3u8", std::nullopt, false,
         "LOAD http://10.0.0.2:8080/hls/proxied.m3u8 application/vnd.apple.mpegurl true"},
        {"native HLS unchanged", "http://example.invalid/live/index.m3u8", "video/mp4", true,
         "LOAD http://example.invalid/live/index.m3u8 application/vnd.apple.mpegurl true"},
    };
    auto device = castDevice();
    playAndConnect(device, "http://10.0.0.2:8080/first.mp4");
    log_->take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller_->playOnDevice(device, c.url, "title", options(c.forcedType, c.forceNativeHLS));
        // On an open connection the load goes out at once, without a launch.
        EXPECT_EQ(log_->take(), std::vector<std::string>{c.load});
    }
}

TEST_F(ChromecastControllerTest, AFirstPlayConnectsLaunchesThenLoads) {
    auto device = castDevice();
    controller_->setAppID("7E41C9D0");
    playAndConnect(device, "mirror://OurScreen?alias=CAST");
    EXPECT_EQ(log_->take(), (std::vector<std::string>{
                                "connect 10.0.0.7", "addReceiverChannel 7E41C9D0", "LAUNCH 7E41C9D0",
                                "LOAD http://10.0.0.2:8080/spiegel?alias=CAST&chunked=true&token=tok video/mp4 true"}));
}

TEST_F(ChromecastControllerTest, APlayWithoutAReceiverDoesNothing) {
    controller_->playOnDevice(nullptr, "mirror://OurScreen", "title", options());
    loop_.advance(30s);
    EXPECT_TRUE(log_->take().empty());
    EXPECT_EQ(controller_->playbackAttempt(), 0);
}

TEST_F(ChromecastControllerTest, TheWatchdogStopsAReceiverStillBufferingAfterTwentySeconds) {
    auto device = castDevice();
    playAndConnect(device, "http://10.0.0.2:8080/a.mp4");
    controller_->mediaStatusDidUpdate(status(4));  // BUFFERING
    log_->take();
    loop_.advance(17s);  // 19 s after the request
    EXPECT_TRUE(log_->take().empty());
    loop_.advance(1s);
    EXPECT_EQ(log_->take(), (std::vector<std::string>{"media STOP", "receiver STOP", "disconnect"}));
}

TEST_F(ChromecastControllerTest, OnlyTheNewestPlayRequestsWatchdogActs) {
    auto device = castDevice();
    playAndConnect(device, "http://10.0.0.2:8080/a.mp4");  // at 0 s (2 s spent connecting)
    loop_.advance(3s);
    controller_->playOnDevice(device, "http://10.0.0.2:8080/b.mp4", "title", options());  // at 5 s
    log_->take();
    loop_.advance(15s);  // the first watchdog fires and finds a newer attempt
    EXPECT_TRUE(log_->take().empty());
    loop_.advance(5s);
    EXPECT_EQ(log_->take(), (std::vector<std::string>{"media STOP", "receiver STOP", "disconnect"}));
}

TEST_F(ChromecastControllerTest, PlayingOrPausedByTwentySecondsKeepsTheSession) {
    auto device = castDevice();
    playAndConnect(device, "http://10.0.0.2:8080/a.mp4");
    controller_->mediaStatusDidUpdate(status(2, 60));
    EXPECT_EQ(log_->take().back(), "StateChangedNotificationForDeviceAndMedia with info");
    loop_.advance(30s);
    EXPECT_TRUE(log_->take().empty());
}

TEST_F(ChromecastControllerTest, PauseTogglesOnTheLastStatus) {
    auto device = castDevice();
    playAndConnect(device, "http://10.0.0.2:8080/a.mp4");
    log_->take();
    controller_->pause();
    connection_->status = status(3);
    controller_->pause();
    connection_->status = status(2);
    controller_->pause();
    EXPECT_EQ(log_->take(), (std::vector<std::string>{"PAUSE", "PLAY", "PAUSE"}));
}

TEST_F(ChromecastControllerTest, FailuresWithinOneSecondScheduleOneReconnectThatRestoresTheStatus) {
    auto device = castDevice();
    playAndConnect(device, "http://10.0.0.2:8080/a.mp4");
    controller_->mediaStatusDidUpdate(status(2));
    log_->take();
    controller_->deviceManagerDidFailToConnectWithError("lost");
    controller_->deviceManagerDidFailToConnectWithError("lost");
    loop_.advance(1s);
    controller_->deviceManagerDidConnect();
    loop_.advance(1s);
    controller_->applicationDidLaunchSuccessfully();
    loop_.advance(1s);
    EXPECT_EQ(log_->take(), (std::vector<std::string>{
                                "PlaybackFailureNotificationForDeviceAndMedia with info",
                                "PlaybackFailureNotificationForDeviceAndMedia with info", "clearDelegate",
                                "connect 10.0.0.7", "addReceiverChannel 9C07B3E5", "LAUNCH 9C07B3E5", "GET_STATUS 2"}));
}

TEST_F(ChromecastControllerTest, AChangeOfTheCurrentReceiverEndsTheConnection) {
    auto device = castDevice();
    playAndConnect(device, "http://10.0.0.2:8080/a.mp4");
    log_->take();
    platform::NotificationCenter::defaultCenter().post(OVLCurrentDeviceChangedNotification);
    controller_->deviceManagerDidDisconnectWithError(std::nullopt);  // what the connection reports
    loop_.advance(1s);
    EXPECT_EQ(log_->take(), (std::vector<std::string>{"receiver STOP", "disconnect",
                                                      "StateChangedNotificationForDeviceAndMedia", "clearDelegate"}));
}

// A receiver switched off mid-session: the controller reconnects until the session's stop
// (or a change of receiver) ends the connection; from then on nothing reconnects, no failure
// is reported, and a connection that still opens launches nothing.
TEST_F(ChromecastControllerTest, TheEndOfASessionEndsTheReconnectsOfItsLostConnection) {
    struct Case {
        const char* name;
        int failedReconnects;
        bool receiverChanged;  // else the stop task's stop
    };
    const Case cases[] = {
        {"stopped before the first reconnect", 0, false},
        {"stopped after three failed reconnects", 3, false},
        {"current receiver changed while reconnecting", 2, true},
    };
    auto device = castDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playAndConnect(device, "mirror://OurScreen?alias=CAST");
        controller_->mediaStatusDidUpdate(status(2));
        controller_->deviceManagerDidFailToConnectWithError("lost");
        for (int i = 0; i < c.failedReconnects; ++i) {
            loop_.advance(1s);
            controller_->deviceManagerDidFailToConnectWithError("Connection refused");
        }
        log_->take();
        if (c.receiverChanged) platform::NotificationCenter::defaultCenter().post(OVLCurrentDeviceChangedNotification);
        else controller_->stop();
        controller_->deviceManagerDidDisconnectWithError(std::nullopt);  // what the connection reports
        EXPECT_EQ(log_->take(), (std::vector<std::string>{"receiver STOP", "disconnect",
                                                          "StateChangedNotificationForDeviceAndMedia"}));
        // Reports still under way when it ended change nothing.
        controller_->deviceManagerDidFailToConnectWithError("late");
        controller_->deviceManagerDidConnect();
        loop_.advance(60s);
        EXPECT_EQ(log_->take(), std::vector<std::string>{"clearDelegate"});
        EXPECT_EQ(loop_.pendingCount(), 0u);
    }
}

// The user stopped the playback on an open connection; when that connection is lost later,
// there is nothing to resume: no reconnect, so a receiver coming back is left alone.
TEST_F(ChromecastControllerTest, AConnectionLostAfterTheStopIsNotReopened) {
    auto device = castDevice();
    playAndConnect(device, "http://10.0.0.2:8080/a.mp4");
    controller_->mediaStatusDidUpdate(status(2));
    controller_->stop();
    EXPECT_EQ(log_->take().back(), "media STOP");
    controller_->deviceManagerDidFailToConnectWithError("lost");
    loop_.advance(60s);
    EXPECT_EQ(log_->take(), std::vector<std::string>{"clearDelegate"});

    // A new play opens a new connection and plays as the first did.
    controller_->playOnDevice(device, "http://10.0.0.2:8080/b.mp4", "title", options());
    controller_->deviceManagerDidConnect();
    loop_.advance(1s);
    controller_->applicationDidLaunchSuccessfully();
    loop_.advance(1s);
    EXPECT_EQ(log_->take(), (std::vector<std::string>{"connect 10.0.0.7", "addReceiverChannel 9C07B3E5",
                                                      "LAUNCH 9C07B3E5",
                                                      "LOAD http://10.0.0.2:8080/b.mp4 video/mp4 true"}));
}

TEST_F(ChromecastControllerTest, AppInformationGoesToTheReceiverApplicationWithItsAction) {
    auto device = castDevice();
    playAndConnect(device, "http://10.0.0.2:8080/a.mp4");
    log_->take();
    device->sendAppInformationUpdate(platform::ValueDictionary{{"orientation", platform::Value("landscape")}});
    EXPECT_EQ(log_->take(),
              std::vector<std::string>{R"(APP_UPDATE {"action":"appupdate","orientation":"landscape"})"});
}

}  // namespace
}  // namespace orv

// ---- with the independent mDNS responder and a real description server ----

#include <atomic>
#include <condition_variable>

#include "fakes/LoopbackHttpServer.h"
#include "fakes/MDNSResponderPeer.h"
#include "fakes/NetworkNamespace.h"
#include "fakes/PeerAvailability.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

// A Cast controller and a registry that takes every receiver, scanning inside the test's
// namespace; the receivers' descriptions come from `server` on the host's loopback, where the
// advertised address 127.0.0.1 leads the HTTP client. The list is kept as "uuid@host".
struct PeerDiscovery {
    PeerDiscovery(fakes::NetworkNamespace& ns, const fakes::LoopbackHttpServer& server) {
        main.start();
        net.start();
        OVLMediaControllerWrapper::Services services;
        services.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        services.isMediaRendererSupportLimited = [] { return false; };
        services.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        // Its look-up by kind names the record, as in the SDK.
        services.playerCapabilities =
            std::make_shared<OVLPlayerCapabilitiesCache>(OVLRendererCapabilitiesManager::create({}));
        registry = OVLMediaControllerWrapper::create(nullptr, services);
        sub = registry->observeDevicesList([this](const auto&) {
            std::lock_guard lock(mutex);
            listed.clear();
            for (const auto& d : registry->rendererDevices()) {
                listed.push_back(d->uuid().value_or("?") + "@" + d->host().value_or("?"));
                hostsEverListed.push_back(d->host().value_or("?"));
            }
            changed.notify_all();
        });
        ChromecastController::Options o;
        o.center = &platform::NotificationCenter::defaultCenter();
        o.scanner.ioContext = [this] { return &net.ioContext(); };
        o.scanner.interfaceAddresses = {"127.0.0.1"};
        o.deviceEnvironment = {std::make_shared<platform::CurlHttpClient>(), server.port(), &main};
        o.loop = &main;
        o.registry = [r = registry] { return r; };
        o.gateway = std::make_shared<OVLNotifications>(*o.loop, *o.center);
        controller = ChromecastController::create(o);
        main.postAndWait([&] {
            fakes::NetworkNamespace::Scope inside(ns);
            controller->scanChromecastDevices();
        });
    }
    ~PeerDiscovery() {
        main.postAndWait([&] { controller->stopScanningChromecastDevices(); });
        main.stop();
        net.stop();
    }
    bool waitFor(const std::vector<std::string>& expected) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, fakes::kPatience, [&] { return listed == expected; });
    }

    // The network loop outlives the main loop: closures left on the main loop may hold the
    // last reference to a browser whose strand belongs to the network loop.
    platform::AsioRunLoop net{"net"};
    platform::AsioRunLoop main{"main"};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> listed;
    std::vector<std::string> hostsEverListed;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    OVLMediaControllerWrapper::DevicesListSubscription sub;
    std::shared_ptr<ChromecastController> controller;
};

TEST(ChromecastControllerPeer, AReceiverOnTheNetworkReachesTheRegistryAndLeavesItWhenItStopsAnswering) {
    std::string error;
    auto ns = fakes::NetworkNamespace::create(&error);
    if (!ns) ORV_PEER_UNAVAILABLE(error);
    if (!ns->enableLoopbackMulticast()) ORV_PEER_UNAVAILABLE("no multicast on the namespace's loopback");
    auto responder = fakes::MDNSResponderPeer::start(
        *ns,
        R"({"port":5353,"group":"224.0.0.251","interface":"127.0.0.1","services":[)"
        R"({"name":"Chromecast-Living","host":"living.local","port":8009,"addresses":["127.0.0.1"]}]})",
        &error);
    if (!responder) ORV_PEER_UNAVAILABLE(error);

    std::atomic<bool> answering{true};
    fakes::LoopbackHttpServer server;
    server.setHandler([&](const fakes::LoopbackHttpServer::Request&) {
        fakes::LoopbackHttpServer::Reply reply;
        if (!answering) {
            reply.neverAnswer = true;
            return reply;
        }
        reply.body = description("Living Room", "living-1");
        return reply;
    });
    PeerDiscovery discovery(*ns, server);

    EXPECT_TRUE(discovery.waitFor({"living-1@127.0.0.1"}));
    auto listed = discovery.registry->rendererDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->friendlyName(), "Living Room");
    EXPECT_EQ(listed[0]->alias(), "CASTGoogle");  // the capability tables name Google-made receivers so

    answering = false;  // two probes in a row without an answer
    EXPECT_TRUE(discovery.waitFor({}));
    EXPECT_TRUE(discovery.controller->chromeCastDevices().empty());
}

// Another host on the link (127.0.0.2, the same npm responder) announcing the listed receiver's
// instance with an SRV and an A record of its own, then its goodbye, moves nothing: the
// receiver stays listed at its own address and current, and is removed by its own goodbye.
// So too when the Cast list is reloaded (a network change) and the other host answers the new
// browse at once, the receiver only after a responder's wait for shared records.
TEST(ChromecastControllerPeer, AnotherHostsRecordsForAListedReceiverAreIgnored) {
    struct Case {
        const char* what;
        bool reload;
    };
    const Case cases[] = {
        {"its records and goodbye while the receiver is listed", false},
        {"its answer first after a network change", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto ns = fakes::NetworkNamespace::create(&error);
        if (!ns) ORV_PEER_UNAVAILABLE(error);
        if (!ns->enableLoopbackMulticast()) ORV_PEER_UNAVAILABLE("no multicast on the namespace's loopback");
        auto receiver = fakes::MDNSResponderPeer::start(
            *ns,
            R"({"port":5353,"group":"224.0.0.251","interface":"127.0.0.1","delay":100,"services":[)"
            R"({"name":"Chromecast-Living","host":"living.local","port":8009,"addresses":["127.0.0.1"]}]})",
            &error);
        if (!receiver) ORV_PEER_UNAVAILABLE(error);
        auto other = fakes::MDNSResponderPeer::start(
            *ns, R"({"port":5353,"group":"224.0.0.251","interface":"127.0.0.2","services":[]})", &error);
        ASSERT_TRUE(other) << error;

        fakes::LoopbackHttpServer server;
        server.setHandler([&](const fakes::LoopbackHttpServer::Request&) {
            fakes::LoopbackHttpServer::Reply reply;
            reply.body = description("Living Room", "living-1");
            return reply;
        });
        PeerDiscovery discovery(*ns, server);
        auto& registry = discovery.registry;
        auto& controller = discovery.controller;
        ASSERT_TRUE(discovery.waitFor({"living-1@127.0.0.1"}));
        discovery.main.postAndWait([&] { EXPECT_TRUE(registry->setCurrentDeviceWithUUID("living-1", true)); });

        fakes::LogCapture log;
        ASSERT_TRUE(other->command(
            R"({"op":"add","service":{"name":"Chromecast-Living","host":"evil.local","port":8009,"addresses":["127.0.0.2"]}})"));
        if (c.reload) {
            discovery.main.postAndWait([&] {
                fakes::NetworkNamespace::Scope inside(*ns);  // where the new browse's socket opens
                platform::Notification change;
                change.name = OVLNetworkingWiFiIPAddressChangedNotification;
                controller->didReceiveNotification(change);
                EXPECT_TRUE(registry->rendererDevices().empty());
            });
            // Its answer is heard first, unless the machine is too busy to keep the responders' order.
            EXPECT_TRUE(fakes::waitUntil([&] {
                return log.contains("mDNS: ignored") && log.contains("from 127.0.0.2 for a device found at 127.0.0.1");
            }));
            EXPECT_TRUE(discovery.waitFor({"living-1@127.0.0.1"}));
        } else {
            ASSERT_TRUE(other->command(R"({"op":"goodbye","name":"Chromecast-Living"})"));
            // A service of the other host's own, announced last: once it is tried, all before it was heard.
            ASSERT_TRUE(other->command(
                R"({"op":"add","service":{"name":"Marker","host":"marker.local","port":8009,"addresses":["127.0.0.2"]}})"));
            EXPECT_TRUE(fakes::waitUntil([&] { return log.contains("We could not connect to a device we found earlier"); }));
            EXPECT_EQ(log.count("mDNS: ignored a renewal from 127.0.0.2 for a device found at 127.0.0.1"), 1u);
            EXPECT_EQ(log.count("mDNS: ignored"), 1u) << "once per device";
        }
        discovery.main.postAndWait([&] {
            for (const auto& d : controller->chromeCastDevices())
                if (d->gckDevice()->friendlyName() == "Chromecast-Living") {
                    EXPECT_EQ(d->gckDevice()->ipAddress(), "127.0.0.1");
                }
            const auto current = registry->currentDevice();
            ASSERT_TRUE(current);
            EXPECT_EQ(current->uuid(), "living-1");
            EXPECT_EQ(current->host(), "127.0.0.1");
        });

        ASSERT_TRUE(receiver->command(R"({"op":"goodbye","name":"Chromecast-Living"})"));
        EXPECT_TRUE(discovery.waitFor({}));
        std::lock_guard lock(discovery.mutex);
        for (const auto& host : discovery.hostsEverListed) EXPECT_EQ(host, "127.0.0.1");
    }
}

}  // namespace
}  // namespace orv
