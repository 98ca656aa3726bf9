/*
 * Tests the Orvanelle entry point: how it starts, how it reports its status, how it raises alerts,
 * how it rotates logs, which broadcasts it relays, which facade commands it forwards, and how it
 * seeds capabilities. Each test runs in SDKTestEnvironment. OrvanelleTest subscribes to
 * OrvanelleStatusChangedNotification in SetUp, so every status change is caught twice: by
 * RecordingDelegate and in notified_. The SDK refuses a second start, so table-driven tests run
 * TearDown and SetUp between cases. They also replace the delegate and any recorded state, because
 * SetUp does not recreate fixture members.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <sstream>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLCommon/OVLResourceManager.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/Orvanelle.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "fakes/CallLog.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/LogCapture.h"

using namespace orv;
using fakes::SwitchableFeatures;
using Calls = std::vector<std::string>;

namespace {

// A delegate that implements only what the test switches on, and records what it is told.
class RecordingDelegate final : public OrvanelleDelegate {
public:
    // When set, showSDKAlertForType records "ask <type>" and returns this answer. When empty it
    // records nothing and returns nullopt, which the tests use to mean the method is not
    // implemented.
    std::optional<bool> askAnswer;  // empty: showSDKAlertForType not implemented
    // When false, alertFromSDK returns false and records nothing; the alert-rule cases use this as
    // the "not implemented" side.
    bool implementsAlert = false;
    // When false, orvanelleStatusChanged refuses every status and keeps none, so statuses() stays
    // empty while notifications still go out.
    bool implementsStatus = true;
    // Returned unchanged by automaticDevicePicker; the InformalDelegate test shows that the SDK
    // reads the empty answer as no.
    std::optional<bool> picksAutomatically;

    std::optional<bool> showSDKAlertForType(int type) override {
        if (askAnswer) record(fmt::format("ask {}", type));
        return askAnswer;
    }
    // Returning true tells the caller the delegate took the alert; only taken alerts are recorded,
    // as "alert title|message|type".
    bool alertFromSDK(const std::string& title, const std::string& message, int type) override {
        if (!implementsAlert) return false;
        record(fmt::format("alert {}|{}|{}", title, message, type));
        return true;
    }
    // statuses_ is appended and copied only under mutex_, and statuses() hands back a copy, so a
    // caller never holds the live vector.
    bool orvanelleStatusChanged(OVLSDKStatus status) override {
        if (!implementsStatus) return false;
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
        return true;
    }
    std::optional<bool> automaticDevicePicker() override { return picksAutomatically; }

    // The calls come back in the order record added them; the tests compare whole sequences such
    // as {"ask 3", failed}.
    Calls calls() const { return log_.calls(); }
    std::vector<OVLSDKStatus> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

private:
    void record(std::string call) { log_.add(std::move(call)); }
    fakes::CallLog log_;
    mutable std::mutex mutex_;
    std::vector<OVLSDKStatus> statuses_;
};

// Reads the whole file in binary mode into one string, so the log checks can search it with find.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class OrvanelleTest : public fakes::SDKTestEnvironment {
protected:
    void SetUp() override {
        SDKTestEnvironment::SetUp();
        // Subscribing in SetUp catches the statuses posted during startWithDelegate itself. The
        // observer reads Orvanelle::status() at post time, so notified_ holds the status the SDK
        // had when it announced. notifiedFromSDK_ is ANDed, so one notification whose object is
        // not sdk() turns it false for good.
        statusToken_ = center_.addObserver(
            OrvanelleStatusChangedNotification, nullptr, [this](const platform::Notification& n) {
                notifiedFromSDK_ = notifiedFromSDK_ && n.object.get() == &sdk();
                notified_.push_back(Orvanelle::status());
            });
    }
    void TearDown() override {
        // The subscription is dropped before the environment is torn down, so its callback, which
        // captures this, is gone first.
        statusToken_.reset();
        SDKTestEnvironment::TearDown();
    }

    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    platform::NotificationCenter::Subscription statusToken_;
    std::vector<OVLSDKStatus> notified_;
    // Starts true and is only ever ANDed; each test checks it once, after all announcements.
    bool notifiedFromSDK_ = true;
    boost::asio::io_context io_;
};

// networkChanges are applied one at a time, each followed by pollNetwork. expected is every status
// the delegate and the notification observer should see, in order.
struct StatusCase {
    const char* name;
    bool networkAtStart;
    std::vector<bool> networkChanges;
    std::vector<OVLSDKStatus> expected;
};

// Trace of "lost and regained": with a network at start the SDK reports Starting and then Running.
// Losing the network gives NoWiFi, and regaining it gives Running. Without a network at start, the
// SDK reports NoWiFi twice in place of Starting and Running.
TEST_F(OrvanelleTest, ReportsTheRunningStatusWithANetworkAndNoWiFiWithoutOne) {
    using S = OVLSDKStatus;
    const StatusCase cases[] = {
        {"network at start", true, {}, {S::Starting, S::Running}},
        {"none at start", false, {}, {S::NoWiFi, S::NoWiFi}},
        {"none at start, then found", false, {true}, {S::NoWiFi, S::NoWiFi, S::Running}},
        {"lost while running", true, {false}, {S::Starting, S::Running, S::NoWiFi}},
        {"lost and regained", true, {false, true}, {S::Starting, S::Running, S::NoWiFi, S::Running}},
        {"regained twice over",
         true,
         {false, true, false, true},
         {S::Starting, S::Running, S::NoWiFi, S::Running, S::NoWiFi, S::Running}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setNetworkAvailable(c.networkAtStart);
        // Each case begins at NotStarted only because the previous case ended with TearDown and
        // SetUp.
        EXPECT_EQ(Orvanelle::status(), S::NotStarted);
        Orvanelle::startWithDelegate(delegate_, std::make_shared<Features>());
        for (bool available : c.networkChanges) {
            setNetworkAvailable(available);
            pollNetwork();
        }
        EXPECT_EQ(delegate_->statuses(), c.expected);
        EXPECT_EQ(notified_, c.expected);
        EXPECT_TRUE(notifiedFromSDK_);
        // The last announced status must also be the one status() returns afterwards.
        EXPECT_EQ(Orvanelle::status(), c.expected.back());

        // Resets the SDK between cases. delegate_ and notified_ are fixture members that SetUp
        // does not recreate, so they are replaced and cleared here.
        TearDown();
        delegate_ = std::make_shared<RecordingDelegate>();
        notified_.clear();
        SetUp();
    }
}

TEST_F(OrvanelleTest, AStreamingServerWithoutAPortIsReportedOnceAndClearedWhenOneIsFree) {
    using S = OVLSDKStatus;
    setenv(OVLNetworking::kLocalAddressOverride, "127.0.0.1", 1);
    auto taken = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), firstPort_));
    // With alerts implemented, the single failure alert can be read back from calls().
    delegate_->implementsAlert = true;

    Orvanelle::startWithDelegate(delegate_, std::make_shared<Features>());
    EXPECT_EQ(delegate_->statuses(), (std::vector<S>{S::Starting, S::NoStreamingServer}));
    EXPECT_EQ(notified_, delegate_->statuses());
    const Calls alerts = delegate_->calls();
    ASSERT_EQ(alerts.size(), 1u) << ::testing::PrintToString(alerts);
    EXPECT_THAT(alerts[0], ::testing::StartsWith("alert The streaming server could not start|No free port"));
    // The alert carries type 1 and starts with the server-failure title and the no-free-port
    // message.
    EXPECT_THAT(alerts[0], ::testing::EndsWith("|1"));

    // Another failed try is no news: no second alert, no report.
    manager().refresh();
    // refresh makes another start attempt on the main loop; runMainUntil drives the loop until the
    // second attempt has run.
    ASSERT_TRUE(runMainUntil([&] { return serverStarts() == 2; }));
    EXPECT_EQ(delegate_->calls().size(), 1u);
    // Still two statuses (Starting, NoStreamingServer): a repeat of the same failure is not
    // reported again.
    EXPECT_EQ(delegate_->statuses().size(), 2u);

    // Once the port is free, the next try brings the status back to running.
    taken.reset();
    manager().refresh();
    ASSERT_TRUE(runMainUntil([&] { return serverStarts() == 3; }));
    EXPECT_TRUE(currentServer()->isListening());
    EXPECT_EQ(delegate_->statuses(), (std::vector<S>{S::Starting, S::NoStreamingServer, S::Running}));
    EXPECT_EQ(Orvanelle::status(), S::Running);
    // Recovery brings no alert of its own; calls() still holds only the first failure.
    EXPECT_EQ(delegate_->calls().size(), 1u);
}

// Notifications go out whether or not the delegate accepts the status call.
TEST_F(OrvanelleTest, ADelegateWithoutTheStatusMethodStillGetsTheNotifications) {
    delegate_->implementsStatus = false;
    Orvanelle::startWithDelegate(delegate_, std::make_shared<Features>());
    EXPECT_EQ(delegate_->statuses(), std::vector<OVLSDKStatus>{});
    EXPECT_EQ(notified_, (std::vector{OVLSDKStatus::Starting, OVLSDKStatus::Running}));
}

// Lines logged before the start must end up in the last log, while the current log starts fresh
// with the SDK's startup line.
TEST_F(OrvanelleTest, StartRotatesTheLogsAndSetsUpTheSDK) {
    auto& logger = OVLLogger::instance();
    logger.prepare();
    OVLLogMessage(nullptr, "written before the SDK start");
    logger.flush();

    // Before any start there is no server, so HttpServerURL is empty.
    EXPECT_EQ(Orvanelle::HttpServerURL(), "");
    Orvanelle::startWithDocumentRoot("/srv/media", delegate_, std::make_shared<Features>());
    logger.flush();

    EXPECT_NE(readFile(logger.lastLogURL()).find("written before the SDK start"), std::string::npos);
    const std::string current = readFile(logger.currentLogURL());
    EXPECT_EQ(current.find("written before the SDK start"), std::string::npos);
    EXPECT_NE(current.find("Orvanelle iOS SDK starting..."), std::string::npos);

    // startWithDocumentRoot stores the root, and the first start keeps the delegate.
    EXPECT_EQ(sdk().documentRoot(), "/srv/media");
    EXPECT_EQ(Orvanelle::delegate(), delegate_);
    ASSERT_NE(currentServer(), nullptr);
    EXPECT_EQ(Orvanelle::HttpServerURL(), currentServer()->serverURL());
    EXPECT_NE(Orvanelle::HttpServerURL(), "");
    EXPECT_EQ(Orvanelle::SDKVersion(), "not defined");

    // The SDK's alerts and the logger's activity indication now go through the SDK.
    delegate_->implementsAlert = true;
    // After start, OVLCommon alerts reach the delegate's alertFromSDK with title, message and type
    // unchanged.
    OVLCommon::showAlertWithType(5, "Title", "Message");
    EXPECT_EQ(delegate_->calls(), Calls{"alert Title|Message|5"});
    // Start installs OVLLogger::networkIndicatorHide. One didStartNetworkActivity raises the
    // counter to 1, and the hook brings it back to 0.
    ASSERT_TRUE(OVLLogger::networkIndicatorHide);
    root().networkActivity().didStartNetworkActivity();
    OVLLogger::networkIndicatorHide();
    EXPECT_EQ(root().networkActivity().networkActivityCounter(), 0);
}

TEST_F(OrvanelleTest, ASecondStartOnlyLogsAndTheFirstDelegateStays) {
    auto features = std::make_shared<Features>();
    Orvanelle::startWithDelegate(delegate_, features);
    const auto server = currentServer();
    // Clears the calls from the first start, so the final check sees only what the refused starts
    // did.
    log_->take();

    struct Variant {
        const char* name;
        std::function<void(std::shared_ptr<OrvanelleDelegate>)> start;
        std::function<std::string()> stored;  // what a variant stores even when refused
    };
    auto& manager = this->manager();
    const Variant variants[] = {
        {"plain", [](auto d) { Orvanelle::startWithDelegate(d, SwitchableFeatures::allOff()); }, nullptr},
        {"document root",
         [](auto d) { Orvanelle::startWithDocumentRoot("/elsewhere", d, SwitchableFeatures::allOff()); },
         nullptr},
        {"application name",
         [](auto d) { Orvanelle::startWithDelegateAndAppName(d, "Other App", SwitchableFeatures::allOff()); },
         [&] { return manager.applicationName(); }},
        {"Cast application id",
         [](auto d) {
             Orvanelle::startWithDelegateChromecastAppID(d, "CAFEF00D", SwitchableFeatures::allOff());
         },
         [&] { return manager.chromecastAppID(); }},
        {"Roku channel id",
         [](auto d) { Orvanelle::startWithDelegateRokuChannelID(d, "777", SwitchableFeatures::allOff()); },
         [&] { return manager.rokuChannelID(); }},
    };
    // Parallel to variants by index. The two empty entries are never read, because those variants
    // have no stored function.
    const std::string storedValues[] = {"", "", "Other App", "CAFEF00D", "777"};
    auto other = std::make_shared<RecordingDelegate>();
    for (size_t i = 0; i < std::size(variants); ++i) {
        SCOPED_TRACE(variants[i].name);
        fakes::LogCapture logs;
        variants[i].start(other);
        // The refusal is logged as two lines: exactly one carries the "[OVL WARNING]" prefix, and
        // both contain the phrase.
        EXPECT_EQ(logs.count("[OVL WARNING] Framework started twice!"), 1u);
        EXPECT_EQ(logs.count("Framework started twice!"), 2u);
        EXPECT_FALSE(logs.contains("Orvanelle iOS SDK starting..."));
        if (variants[i].stored) {
            // A refused start still stores the application name and the two channel ids it was
            // given.
            EXPECT_EQ(variants[i].stored(), storedValues[i]);
        }
    }
    // The refused starts start no service and stop none.
    EXPECT_EQ(log_->take(), Calls{});
    EXPECT_EQ(currentServer(), server);
    EXPECT_EQ(Orvanelle::delegate(), delegate_);
    EXPECT_EQ(Orvanelle::features(), features);
    // Unlike the names, the refused "/elsewhere" root is not stored; the first start gave no root.
    EXPECT_EQ(sdk().documentRoot(), "");

    // Losing the network reaches only the first delegate; the refused one hears nothing.
    setNetworkAvailable(false);
    pollNetwork();
    EXPECT_EQ(delegate_->statuses().back(), OVLSDKStatus::NoWiFi);
    EXPECT_EQ(other->statuses(), std::vector<OVLSDKStatus>{});
}

// terminateAllServices stops http, upnp and proxy, in that order. It leaves the status at Running
// and the start flag set, so the next start is refused and calls nothing.
TEST_F(OrvanelleTest, TerminatingTheServicesLeavesStatusAndStartFlag) {
    Orvanelle::startWithDelegate(delegate_, std::make_shared<Features>());
    log_->take();
    sdk().terminateAllServices();
    EXPECT_EQ(log_->take(), (Calls{"http.stop", "upnp.stop", "proxy.stop"}));
    EXPECT_EQ(Orvanelle::status(), OVLSDKStatus::Running);
    EXPECT_EQ(Orvanelle::HttpServerURL(), "");
    Orvanelle::startWithDelegate(delegate_, std::make_shared<Features>());
    EXPECT_EQ(log_->take(), Calls{});
}

// One alert-rule case: the delegate's two switches, the logger outcome to post, and the calls the
// delegate should record.
struct AlertCase {
    const char* name;
    std::optional<bool> askAnswer;
    bool implementsAlert;
    const char* outcome;
    Calls expected;
};

// The rule as the cases trace it. If showSDKAlertForType answers, it is asked first with type 3.
// An answer of true ends the matter. An answer of false, or no answer, falls through to
// alertFromSDK, which shows the sent or not-sent text when implemented.
TEST_F(OrvanelleTest, LogUploadOutcomeFollowsTheAlertRule) {
    const std::string failed =
        "alert Orvanelle log file not sent.|An error occurred while sending log file. Please try again "
        "later.|3";
    const AlertCase cases[] = {
        {"neither method", std::nullopt, false, OVLLoggerLogNotSentNotification, {}},
        {"alert only", std::nullopt, true, OVLLoggerLogNotSentNotification, {failed}},
        {"ask only, NO", false, false, OVLLoggerLogNotSentNotification, {"ask 3"}},
        {"both, YES", true, true, OVLLoggerLogNotSentNotification, {"ask 3"}},
        {"both, NO", false, true, OVLLoggerLogNotSentNotification, {"ask 3", failed}},
        {"both, NO, sent",
         false,
         true,
         OVLLoggerLogSentNotification,
         {"ask 3", "alert Orvanelle log sent|Thank you for your cooperation!|3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_->askAnswer = c.askAnswer;
        delegate_->implementsAlert = c.implementsAlert;
        Orvanelle::startWithDelegate(delegate_, std::make_shared<Features>());
        // The outcome is posted straight on the centre, as the logger would post it after an
        // upload.
        center_.post(c.outcome);
        EXPECT_EQ(delegate_->calls(), c.expected);

        TearDown();
        delegate_ = std::make_shared<RecordingDelegate>();
        SetUp();
    }
}

// Each internal broadcast is posted again under its public name with sdk() as the object. Two of
// them also write a log line.
TEST_F(OrvanelleTest, RelaysInternalBroadcastsAsPublicOnes) {
    struct Relay {
        const char* internal;
        const char* published;
        const char* logged;
    };
    const Relay relays[] = {
        {OVLDidCancelDeviceSelection, OrvanelleDidCancelDeviceSelection, nullptr},
        {OVLDidStartNetworkActivityNotification, OrvanelleDidStartNetworkActivityNotification, nullptr},
        {OVLDidStopNetworkActivityNotification, OrvanelleDidStopNetworkActivityNotification, nullptr},
        {OVLDidStopPlayingContent, OrvanelleDidStopPlayingContent, "orvanelleDidStopPlayingContent"},
        {OVLButtonNeedsLayoutNotification, OrvanelleButtonNeedsLayoutNotification,
         "orvanelleButtonNeedsLayoutNotification"},
    };
    auto& center = center_;
    for (const auto& r : relays) {
        SCOPED_TRACE(r.internal);
        std::vector<const void*> objects;
        // The token lives only for one iteration, so observers of earlier relays do not pile up.
        auto token = center.addObserver(r.published, nullptr, [&](const platform::Notification& n) {
            objects.push_back(n.object.get());
        });
        fakes::LogCapture logs;
        center.post(r.internal);
        // Exactly one repost per internal post, and its object is the SDK instance.
        EXPECT_EQ(objects, std::vector<const void*>{&sdk()});
        if (r.logged) {
            EXPECT_TRUE(logs.contains(r.logged));
        }
    }
}

TEST_F(OrvanelleTest, FacadeCommandsReachTheServices) {
    Orvanelle::startWithDelegate(delegate_, std::make_shared<Features>());
    // Lets the work queued by start finish before the call log is cleared, so only the facade
    // commands remain.
    main_.runUntilIdle();
    log_->take();

    Orvanelle::loadDevices();
    Orvanelle::enterBackground();
    Orvanelle::connectToZUZSession("session-1");
    // loadDevices searches, enterBackground stops looking, and connectToZUZSession passes its id
    // through; each call arrives in order.
    EXPECT_EQ(log_->take(), (Calls{"upnp.search", "upnp.stopLooking", "zuz.connect session-1"}));
    Orvanelle::reloadDevices();
    // reloadDevices asks the registry to drop its Platinum renderer devices and reload, with the
    // flag true.
    EXPECT_EQ(registry_->calls().back(), "removePlatinumRendererDevicesAndReload true");

    // A live server: the health check keeps it and searches again.
    const auto server = currentServer();
    Orvanelle::refreshServices();
    // refreshServices checks the server on the main loop; the test drives the loop until the first
    // service call appears.
    ASSERT_TRUE(runMainUntil([&] { return !log_->calls().empty(); }));
    EXPECT_EQ(log_->take(), Calls{"upnp.search"});
    EXPECT_EQ(currentServer(), server);
}

TEST_F(OrvanelleTest, RelaySessionsNeedTheRelaySwitch) {
    // No features record exists yet, so the session is dropped; with every switch off after start
    // it is dropped too.
    Orvanelle::connectToZUZSession("before-start");  // no features record yet
    Orvanelle::startWithDelegate(delegate_, SwitchableFeatures::allOff());
    Orvanelle::connectToZUZSession("session-1");
    // No "zuz." call of any kind may appear in the whole log.
    for (const auto& call : log_->calls()) EXPECT_EQ(call.find("zuz."), std::string::npos) << call;
}

TEST_F(OrvanelleTest, InformalDelegateQuestionsAnswerNoWhenUnimplemented) {
    // With no delegate, the SDK answers false; the observer relays the same answer.
    EXPECT_FALSE(sdk().automaticDevicePicker());  // no delegate at all
    EXPECT_FALSE(root().moviePlayerObserver()->automaticDevicePicker());
    Orvanelle::startWithDelegate(delegate_, std::make_shared<Features>());
    EXPECT_FALSE(sdk().automaticDevicePicker());
    delegate_->picksAutomatically = true;
    EXPECT_TRUE(sdk().automaticDevicePicker());
    // The movie-player observer asks the SDK at the time, not once when it was made.
    EXPECT_TRUE(root().moviePlayerObserver()->automaticDevicePicker());
}

struct SeedCase {
    const char* name;
    bool userListExists;
    Calls expectedAtCreation;
};

// Creating OrvanellePrivate seeds capabilities only when the user list file is absent. Starting it
// sets the default device list before http, proxy and upnp start, in that order.
TEST_F(OrvanelleTest, CapabilitiesAreSeededOnlyWithoutAUserListAndSetBeforeTheServices) {
    const SeedCase cases[] = {
        {"no user list", false, {"caps.seed"}},
        {"user list present", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user list is looked up through the resource manager's library path; each case
        // creates it or removes it before the instance is made.
        const auto userList = OVLResourceManager::sharedResourceManager().pathForResourceInLibrary(
            "RendererCapabilities", "plist");
        std::filesystem::create_directories(userList.parent_path());
        if (c.userListExists) {
            std::ofstream(userList) << "<plist/>";
        } else {
            std::filesystem::remove(userList);
        }
        // Edges wires this instance to the fixture's centre and networking, a fresh OVLCore, and
        // capability hooks that only log, so seeding shows up in log_.
        OrvanellePrivate::Edges edges;
        edges.notifications = &center_;
        edges.networking = &root().networking();
        edges.networkActivity = std::make_shared<OVLCore>(
            std::make_shared<OVLNotifications>(main_, center_));
        edges.capabilities = {[this] { log_->add("caps.seed"); },
                              [this] { log_->add("caps.setDefaultDevicesList"); }};
        auto sdk = OrvanellePrivate::create(std::move(edges));
        EXPECT_EQ(log_->take(), c.expectedAtCreation);

        // The root's service manager provides the http, proxy and upnp starts that are logged
        // next.
        sdk->setServiceManager(root().serviceManager());
        sdk->startWithDelegate(delegate_, SwitchableFeatures::allOff());
        EXPECT_EQ(log_->take(),
                  (Calls{"caps.setDefaultDevicesList", "http.start", "proxy.start", "upnp.start"}));

        // Resets between the two cases, so the next one gets a fresh log and environment.
        TearDown();
        SetUp();
    }
}

}  // namespace
