/*
 * Tests OVLServiceManager's start, stop, retry, health-check and background handling, mostly
 * through the SDK facade. Each test starts the SDK with Orvanelle::startWithDelegate and then
 * reads the fake services' shared call log, where take() returns the recorded calls and clears
 * them, to check which services ran and in what order. Work posted to the manual main loop runs
 * only on runUntilIdle or advance, so retries, timeouts and activity delays are driven by moving
 * that loop's clock. Port tests hold firstPort_ with a boost acceptor so the server cannot bind
 * it. The last test builds a manager from bare Services to show that an HTTP answer arriving after
 * the manager is gone is dropped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/Orvanelle.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/LateAnswerCase.h"
#include "fakes/LogCapture.h"

using namespace orv;
using fakes::SwitchableFeatures;
using Calls = std::vector<std::string>;

namespace {

// Built on the shared SDK environment that supplies log_, main_, center_, the fake server and
// registry; this SetUp adds only the loopback override.
class OVLServiceManagerTest : public fakes::SDKTestEnvironment {
protected:
    void SetUp() override {
        SDKTestEnvironment::SetUp();
        // Every URL handed out points at the loopback fake server.
        setenv(OVLNetworking::kLocalAddressOverride, "127.0.0.1", 1);
    }

    // The SDK start, which starts the manager with the features record.
    OVLServiceManager& startSDK(std::shared_ptr<FeatureProtocol> features = std::make_shared<Features>()) {
        // Goes through the facade rather than manager().start(), so the manager starts the way the
        // SDK starts it and with this features record.
        Orvanelle::startWithDelegate(nullptr, std::move(features));
        return manager();
    }
};

// duringStart holds the calls expected before the main loop runs; afterMainLoop holds those that
// appear once runUntilIdle drains it.
struct OrderCase {
    const char* name;
    std::shared_ptr<FeatureProtocol> features;
    Calls duringStart;
    Calls afterMainLoop;  // the Cast scan waits for the main loop
};

TEST_F(OVLServiceManagerTest, StartsTheServicesInTheirOrderByFeatures) {
    const OrderCase cases[] = {
        // What this build's own feature switches turn on.
        {"this build",
         std::make_shared<Features>(),
         {"http.start", "proxy.start", "cast.setAppID 7E41C9D0", "zuz.start", "upnp.start"},
         {"cast.scan"}},
        {"every family",
         SwitchableFeatures::allOn(),
         {"http.start", "proxy.start", "cast.setAppID 7E41C9D0", "roku.setRokuChannelID 483617", "samsung.start",
          "lg.startWebOSSearch", "zuz.start", "upnp.start"},
         {"cast.scan"}},
        {"no family", SwitchableFeatures::allOff(), {"http.start", "proxy.start", "upnp.start"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& manager = startSDK(c.features);
        // take() reads and clears the log, so every later check sees only calls made after this
        // point.
        EXPECT_EQ(log_->take(), c.duringStart);
        EXPECT_TRUE(manager.isStarted());
        EXPECT_TRUE(upnp_->isStarted());
        ASSERT_NE(currentServer(), nullptr);
        EXPECT_TRUE(currentServer()->isListening());
        EXPECT_EQ(manager.httpServerError(), "");
        main_.runUntilIdle();
        EXPECT_EQ(log_->take(), c.afterMainLoop);

        // Without Cast nothing touches the Cast controller when discovery stops either.
        manager.stopDeviceDiscovery();
        // The expected stop calls are chosen from the same switch the manager reads, so the
        // no-family case expects the UPnP stop alone.
        const Calls expected = c.features->CHROMECAST_SUPPORT() ? Calls{"upnp.stopLooking", "cast.stopScan"}
                                                                : Calls{"upnp.stopLooking"};
        EXPECT_EQ(log_->take(), expected);

        // The fixture is rebuilt for the next case, because a second start on the same environment
        // starts nothing.
        TearDown();
        SetUp();
    }
}

// The first start's calls are drained before the capture begins, so any call or "] start" log line
// seen afterwards would come from the second start; serverStarts staying at 1 shows the server was
// not started again.
TEST_F(OVLServiceManagerTest, SecondStartLogsNothingAndStartsNothing) {
    auto& manager = startSDK();
    main_.runUntilIdle();
    log_->take();
    fakes::LogCapture logs;
    manager.start();
    main_.runUntilIdle();
    EXPECT_EQ(log_->take(), Calls{});
    EXPECT_EQ(serverStarts(), 1u);
    EXPECT_FALSE(logs.contains("] start"));
}

// Stop shuts down http, upnp and proxy in that order and clears the manager's server pointer, but
// the next start reuses the same server object on the same port.
TEST_F(OVLServiceManagerTest, StopThenStartServesAgainOnTheSameServerAndStartsEverythingAgain) {
    auto& manager = startSDK();
    main_.runUntilIdle();
    const auto first = currentServer();
    const uint16_t port = first->port();
    log_->take();

    manager.stop();
    EXPECT_EQ(log_->take(), (Calls{"http.stop", "upnp.stop", "proxy.stop"}));
    EXPECT_EQ(manager.httpServer(), nullptr);
    EXPECT_FALSE(first->isListening());
    EXPECT_FALSE(manager.isStarted());
    EXPECT_EQ(manager.state(), OVLServiceManager::kStateStopped);
    manager.stop();  // only once started
    EXPECT_EQ(log_->take(), Calls{});

    manager.start();
    main_.runUntilIdle();
    // The finders were made once, when the services were assembled; the relay opens again.
    EXPECT_EQ(log_->take(),
              (Calls{"http.start", "proxy.start", "cast.setAppID 7E41C9D0", "zuz.start", "upnp.start", "cast.scan"}));
    EXPECT_EQ(currentServer(), first);
    EXPECT_EQ(serverStarts(), 2u);
    EXPECT_TRUE(first->isListening());
    EXPECT_EQ(first->port(), port);
    EXPECT_EQ(Orvanelle::HttpServerURL(), "http://127.0.0.1:" + std::to_string(port));
}

TEST_F(OVLServiceManagerTest, StartAfterStopDeviceDiscoveryRestartsTheServerOnItsPort) {
    auto& manager = startSDK();
    main_.runUntilIdle();
    const auto first = currentServer();
    ASSERT_EQ(first->port(), firstPort_);

    // After stopDeviceDiscovery the manager counts as not started, and its next start stops and
    // starts the server again, which is why http.stop leads the log below.
    manager.stopDeviceDiscovery();
    EXPECT_FALSE(manager.isStarted());
    log_->take();

    manager.start();
    main_.runUntilIdle();
    EXPECT_EQ(currentServer(), first);
    EXPECT_TRUE(first->isListening());
    EXPECT_EQ(first->port(), firstPort_);
    EXPECT_EQ(log_->take(), (Calls{"http.stop", "http.start", "proxy.start", "cast.setAppID 7E41C9D0",
                                   "zuz.start", "upnp.start", "cast.scan"}));
}

TEST_F(OVLServiceManagerTest, AServerWithoutAPortStaysAndTheStartGoesOn) {
    boost::asio::io_context io;
    // Holding firstPort_ leaves the server no port to listen on, as the error text counted below
    // shows.
    boost::asio::ip::tcp::acceptor taken(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), firstPort_));
    fakes::LogCapture log;

    auto& manager = startSDK();
    ASSERT_NE(currentServer(), nullptr);
    EXPECT_FALSE(currentServer()->isListening());
    EXPECT_NE(manager.httpServerError(), "");
    EXPECT_EQ(log.count("ERROR: the streaming server found no free port to listen on"), 1u) << log.text();
    // A failed server does not end the start: the other services still start, and the SDK status
    // reports NoStreamingServer.
    EXPECT_EQ(log_->take(),
              (Calls{"http.start", "proxy.start", "cast.setAppID 7E41C9D0", "zuz.start", "upnp.start"}));
    EXPECT_EQ(Orvanelle::status(), OVLSDKStatus::NoStreamingServer);
}

// All ports taken at start: the failure was reported, but the server never came up once a
// port came free.
TEST_F(OVLServiceManagerTest, AServerWithoutAPortComesUpOnceOneIsFree) {
    boost::asio::io_context io;
    // Kept in a unique_ptr so that the port can be released partway through with reset().
    auto taken = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), firstPort_));
    fakes::LogCapture log;
    auto& manager = startSDK();
    const auto server = currentServer();
    ASSERT_FALSE(server->isListening());
    ASSERT_EQ(Orvanelle::status(), OVLSDKStatus::NoStreamingServer);
    size_t statusReports = 0;
    auto observer = center_.addObserver(
        OVLHTTPServerAvailabilityChangedNotification, nullptr, [&](const platform::Notification&) { ++statusReports; });
    main_.runUntilIdle();
    log_->take();

    // Tries again, less and less often, without telling the user again.
    main_.advance(std::chrono::seconds(1 + 2 + 4));
    // The retries come after 1, 2 and 4 seconds, so advancing 7 seconds gives three http.start
    // attempts, and no availability notification is posted while they fail.
    EXPECT_EQ(log_->take(), (Calls{"http.start", "http.start", "http.start"}));
    EXPECT_FALSE(server->isListening());
    EXPECT_EQ(statusReports, 0u);

    // Releasing the port lets the retry at kHTTPServerLastRetry bind firstPort_; that success
    // posts one availability notification and turns the status to Running, while the error line is
    // still logged only once.
    taken.reset();
    main_.advance(OVLServiceManager::kHTTPServerLastRetry);
    EXPECT_EQ(currentServer(), server) << "the same server, with the URLs already handed out";
    EXPECT_TRUE(server->isListening());
    EXPECT_EQ(server->port(), firstPort_);
    EXPECT_EQ(manager.httpServerError(), "");
    EXPECT_EQ(statusReports, 1u);
    EXPECT_EQ(Orvanelle::status(), OVLSDKStatus::Running);
    EXPECT_EQ(log.count("ERROR: the streaming server found no free port to listen on"), 1u) << log.text();

    // Listening, it is left alone.
    log_->take();
    main_.advance(OVLServiceManager::kHTTPServerLastRetry * 2);
    EXPECT_EQ(log_->take(), Calls{});
}

// answerStatus is what the fake server answers the health check with; serverDies stops it before
// the refresh; restarted says whether the refresh should stop and start it.
struct HealthCase {
    const char* name;
    int answerStatus;
    bool serverDies;
    bool restarted;
};

// Any HTTP status, 500 included, counts as an answer, so only a server that no longer listens is
// restarted; every case ends with upnp.search on an unchanged server object.
TEST_F(OVLServiceManagerTest, RefreshRestartsOnlyAServerThatDoesNotAnswer) {
    const HealthCase cases[] = {
        {"answers 200", 200, false, false},
        {"answers 500", 500, false, false},
        {"stopped listening", 200, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->setAnswerStatus(c.answerStatus);
        auto& manager = startSDK();
        main_.runUntilIdle();
        const auto checked = currentServer();
        if (c.serverDies) checked->stop();
        log_->take();

        manager.refresh();
        // The check is asynchronous, so the main loop runs until the first call is logged.
        ASSERT_TRUE(runMainUntil([&] { return !log_->calls().empty(); }));
        const Calls expected =
            c.restarted ? Calls{"http.stop", "http.start", "upnp.search"} : Calls{"upnp.search"};
        EXPECT_EQ(log_->take(), expected);
        EXPECT_EQ(currentServer(), checked);
        EXPECT_TRUE(checked->isListening());

        TearDown();
        SetUp();
    }
}

// The manager asks a client that answers only when the test says so.
class OVLServiceManagerQuietClientTest : public OVLServiceManagerTest {
protected:
    void SetUp() override {
        // http_ is set before the base setup runs, so this quiet client is already in place when
        // that setup uses it.
        http_ = client = std::make_shared<fakes::FakeHttpClient>();
        OVLServiceManagerTest::SetUp();
    }
    std::shared_ptr<fakes::FakeHttpClient> client;
};

TEST_F(OVLServiceManagerQuietClientTest, RefreshDoesNotBlockAndTimesOutOnTheMainLoopClock) {
    auto& manager = startSDK();
    main_.runUntilIdle();
    const auto checked = currentServer();
    log_->take();

    manager.refresh();  // returns at once: nothing answers
    // The health check is a single HEAD request to the server's own URL.
    ASSERT_EQ(client->requestCount(), 1u);
    EXPECT_EQ(client->request(0).method, "HEAD");
    EXPECT_EQ(client->request(0).url, checked->serverURL());

    // One millisecond short of kHealthCheckTimeout nothing happens; the last millisecond times the
    // check out, and the manager then restarts the server as it would one that does not answer.
    main_.advance(OVLServiceManager::kHealthCheckTimeout - std::chrono::milliseconds(1));
    EXPECT_EQ(log_->take(), Calls{});
    main_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(log_->take(), (Calls{"http.stop", "http.start", "upnp.search"}));
    EXPECT_EQ(currentServer(), checked);
    EXPECT_TRUE(checked->isListening());

    // The late answer changes nothing more.
    client->respond(0, 200);
    main_.runUntilIdle();
    EXPECT_EQ(log_->take(), Calls{});
}

TEST_F(OVLServiceManagerQuietClientTest, RefreshFailingAfterAStopDoesNotBringAServerBack) {
    auto& manager = startSDK();
    main_.runUntilIdle();
    manager.refresh();
    manager.stop();
    log_->take();

    // A failure that arrives after stop still leads to the search but brings no server back:
    // httpServer stays null and no http.start is logged.
    client->fail(0, "Connection refused");
    main_.runUntilIdle();
    EXPECT_EQ(manager.httpServer(), nullptr);
    EXPECT_EQ(log_->take(), Calls{"upnp.search"});
}

// refreshDevices reloads the registry's devices and raises the activity counter by one, and lowers
// it again exactly at kDeviceListRefreshDelay and not a millisecond sooner.
TEST_F(OVLServiceManagerTest, RefreshDevicesShowsActivityForFiveSeconds) {
    auto& manager = startSDK();
    main_.runUntilIdle();
    manager.refreshDevices();
    EXPECT_EQ(registry_->calls().back(), "removePlatinumRendererDevicesAndReload true");
    EXPECT_EQ(root().networkActivity().networkActivityCounter(), 1);
    main_.advance(OVLServiceManager::kDeviceListRefreshDelay - std::chrono::milliseconds(1));
    EXPECT_EQ(root().networkActivity().networkActivityCounter(), 1);
    main_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(root().networkActivity().networkActivityCounter(), 0);
}

TEST_F(OVLServiceManagerTest, SearchCommandsReachTheUPnPEngine) {
    auto& manager = startSDK();
    main_.runUntilIdle();
    log_->take();
    manager.scanForDevices();
    manager.lookForKnownDevices();
    manager.backgroundMode();
    // Each search command maps to one UPnP call, and backgroundMode only stops the looking.
    EXPECT_EQ(log_->take(), (Calls{"upnp.search", "upnp.lookForKnownDevices", "upnp.stopLooking"}));
    EXPECT_EQ(manager.mediaControllerWrapper(), registry_);
}

TEST_F(OVLServiceManagerTest, BackgroundAndForegroundStopAndRestartTheServices) {
    auto& manager = startSDK();
    main_.runUntilIdle();
    const auto first = currentServer();
    log_->take();

    // The state moves through kStatePreparedForBackground to kStateBackground, and the services
    // stop in the same order as stop().
    manager.prepareForBackgroundMode();
    EXPECT_EQ(manager.state(), OVLServiceManager::kStatePreparedForBackground);
    manager.enterBackgroundMode();
    EXPECT_EQ(manager.state(), OVLServiceManager::kStateBackground);
    EXPECT_EQ(manager.httpServer(), nullptr);
    EXPECT_FALSE(first->isListening());
    EXPECT_EQ(log_->take(), (Calls{"http.stop", "upnp.stop", "proxy.stop"}));

    // The return restarts the same services as a fresh start and has the registry halt, reload and
    // restore playback in the order listed below.
    manager.applicationWillEnterForeground();
    EXPECT_EQ(manager.state(), OVLServiceManager::kStateForeground);
    ASSERT_NE(currentServer(), nullptr);
    EXPECT_TRUE(currentServer()->isListening());
    main_.runUntilIdle();
    // The first call is the root's facade's, made with the root.
    EXPECT_EQ(registry_->calls(),
              (Calls{"setAutoplay 0", "setLastRequestedURI ", "setLastRequestedMediaItem null", "haltPlaybackInBackgroundMode",
                     "removePlatinumRendererDevicesAndReload false synchronized=true",
                     "restoreHaltedPlayback", "removePlatinumRendererDevicesAndReload true"}));
    EXPECT_EQ(log_->take(),
              (Calls{"http.start", "proxy.start", "cast.setAppID 7E41C9D0", "zuz.start", "upnp.start", "cast.scan"}));

    // A second foreground return without a background in between changes nothing.
    manager.applicationWillEnterForeground();
    main_.runUntilIdle();
    EXPECT_EQ(log_->take(), Calls{});
}

// The health check's answer, like every HTTP answer, reaches only a manager that is still there.
TEST(AnswerAfterItsClientHasGone, IsDroppedAndTheNextServiceManagerGetsItsOwn) {
    // The case starts a manager built from bare Services and calls refresh, so that a health check
    // is pending on the given fake client; Held keeps the centre, the log and the manager alive
    // together until the helper releases them.
    const fakes::LateAnswerCase manager{
        "OVLServiceManager",
        [](std::shared_ptr<fakes::FakeHttpClient> http, platform::RunLoop& loop) {
            struct Held {
                platform::NotificationCenter centre;
                std::shared_ptr<fakes::CallLog> log = std::make_shared<fakes::CallLog>();
                std::shared_ptr<OVLServiceManager> manager;
            };
            auto held = std::make_shared<Held>();
            const uint16_t port = fakes::FakeHTTPServer::freeLoopbackPort();
            OVLServiceManager::Services services;
            services.httpServer = std::make_shared<fakes::FakeHTTPServer>(port, port, held->log);
            services.http = http;
            services.upnp = std::make_shared<fakes::RecordingUPnPServiceWrapper>(held->log);
            services.networkActivity =
                std::make_shared<OVLCore>(std::make_shared<OVLNotifications>(loop, held->centre));
            services.center = &held->centre;
            services.mainLoop = &loop;
            held->manager = OVLServiceManager::create(std::move(services));
            held->manager->start();
            held->manager->refresh();
            // The probe holds the log weakly, so once Held is released it reports false instead of
            // keeping the log alive.
            std::weak_ptr<fakes::CallLog> log = held->log;
            auto searched = [log] {
                auto calls = log.lock();
                return calls && std::ranges::count(calls->calls(), std::string("upnp.search")) > 0;
            };
            return fakes::LateAnswerCase::Asked{held, searched};
        },
        ""};
    fakes::expectLateAnswerDropped(manager);
}

}  // namespace
