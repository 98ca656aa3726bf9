/*
 * Tests OVLNetworking, which picks an IPv4 address from the interfaces FakeNetworkFacts reports,
 * keeps polling for changes, and posts address and availability notices through a
 * NotificationCenter. timers_ is a manual loop advanced by hand to drive polls, and main_ carries
 * delayed main-loop callbacks. Observers added in SetUp record each notice along with the
 * availability the object reports while that notice is delivered, so tests check order as well as
 * count. The object is created on first use by networking() or rebuilt by remake(), after a test
 * has set the interfaces.
 */
#include "OVLCommon/OVLNetworking.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <future>

#include "fakes/FakeNetworkFacts.h"
#include "fakes/LogCapture.h"
#include "fakes/WaitUntil.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

using namespace orv;
using fakes::FakeNetworkFacts;
using platform::NetworkInterface;

namespace {

// A loopback interface at index 1, flagged so that the chooser must skip it.
NetworkInterface loopback() {
    auto i = FakeNetworkFacts::ipv4("lo", 1, "127.0.0.1", "255.0.0.0");
    i.loopback = true;
    return i;
}

}  // namespace

class OVLNetworkingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The override is process-wide, so a value left behind by another test would pin the
        // address.
        unsetenv(OVLNetworking::kLocalAddressOverride);
        auto& center = center_;
        for (const char* name : {OVLNetworkingWiFiIPAddressChangedNotification,
                                 OVLNetworkingWiFiAvailabilityChangedNotification}) {
            // Registered with no object, so notices from any sender are heard; sameObject_ turns
            // false if one came from anything but net_.
            tokens_.push_back(center.addObserver(name, nullptr, [this](const platform::Notification& n) {
                // Observers read the object's state while being told.
                auto* net = static_cast<OVLNetworking*>(n.object.get());
                const bool addressChange = n.name == OVLNetworkingWiFiIPAddressChangedNotification;
                events_.push_back(std::string(addressChange ? "address" : "availability") +
                                  (net->wifiAvailable() ? "/up" : "/down"));
                sameObject_ = sameObject_ && net == net_.get();
            }));
        }
    }
    void TearDown() override {
        // Observers go first, since they read net_ and events_; then the object is destroyed and
        // the override cleared.
        tokens_.clear();
        net_.reset();
        unsetenv(OVLNetworking::kLocalAddressOverride);
    }

    // Returns the recorded events and empties the list, so each check sees only the new notices.
    std::vector<std::string> takeEvents() { return std::exchange(events_, {}); }
    // Made on first use, so that a test sets the interfaces up before the first poll.
    OVLNetworking& networking() {
        if (!net_) net_ = OVLNetworking::create({&facts_, &timers_, &center_, &main_});
        return *net_;
    }
    OVLNetworking& remake(OVLNetworking::Options options) {
        // The old instance is destroyed before the new one is created, so two never run at once.
        net_.reset();
        net_ = OVLNetworking::create(std::move(options));
        return *net_;
    }

    platform::NotificationCenter center_;
    FakeNetworkFacts facts_;
    platform::ManualRunLoop timers_;
    // timers_ drives the polls, and main_ runs delayed main-loop callbacks such as the callstack
    // report.
    platform::ManualRunLoop main_;
    std::vector<platform::NotificationCenter::Subscription> tokens_;
    std::vector<std::string> events_;
    bool sameObject_ = true;
    std::shared_ptr<OVLNetworking> net_;
};

TEST_F(OVLNetworkingTest, ChoosesTheFirstUsableIPv4Interface) {
    auto up = [](NetworkInterface i, bool isUp, bool running) {
        i.up = isUp;
        i.running = running;
        return i;
    };
    auto p2p = [](NetworkInterface i) {
        i.pointToPoint = true;
        return i;
    };
    auto v6 = [](NetworkInterface i) {
        i.family = NetworkInterface::Family::IPv6;
        return i;
    };
    struct Case {
        const char* description;
        std::optional<std::vector<NetworkInterface>> interfaces;
        std::optional<std::string> address;
    };
    // The cases trace the rule: the lowest interface index wins among IPv4 interfaces that are up,
    // running, neither loopback nor point-to-point, and not self-assigned. An empty or unreadable
    // list leaves no address.
    const Case kCases[] = {
        {"two interfaces: the first wins",
         std::vector{loopback(), FakeNetworkFacts::ipv4("en0", 2, "192.168.1.20"), FakeNetworkFacts::ipv4("en1", 3, "10.0.0.5")},
         "192.168.1.20"},
        {"interface-index order, not list order",
         std::vector{FakeNetworkFacts::ipv4("wlan0", 3, "10.0.0.5"), FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.20")},
         "192.168.1.20"},
        {"self-assigned address skipped",
         std::vector{FakeNetworkFacts::ipv4("eth0", 2, "169.254.7.7"), FakeNetworkFacts::ipv4("wlan0", 3, "10.0.0.5")},
         "10.0.0.5"},
        {"down or without link skipped",
         std::vector{up(FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.20"), false, false),
                     up(FakeNetworkFacts::ipv4("eth1", 3, "192.168.2.20"), true, false),
                     FakeNetworkFacts::ipv4("wlan0", 4, "10.0.0.5")},
         "10.0.0.5"},
        {"loopback only", std::vector{loopback()}, std::nullopt},
        {"point-to-point and IPv6 never chosen",
         std::vector{loopback(), p2p(FakeNetworkFacts::ipv4("tun0", 2, "10.8.0.2")),
                     v6(FakeNetworkFacts::ipv4("eth0", 3, "fe80::1"))},
         std::nullopt},
        {"no interfaces", std::vector<NetworkInterface>{}, std::nullopt},
        {"list unreadable", std::nullopt, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.description);
        facts_.setInterfaces(c.interfaces);
        // Each case gets a fresh object, and the checks follow start() without advancing timers_,
        // so start() itself must yield the address.
        auto& net = remake({&facts_, &timers_, &center_, &main_});
        net.start();
        EXPECT_EQ(net.wifiIPAddress(), c.address);
        // Availability is expected exactly when an address was found.
        EXPECT_EQ(net.wifiAvailable(), c.address.has_value());
    }
}

TEST_F(OVLNetworkingTest, AnnouncesEachChangeOnceInTheOrderObserversRelyOn) {
    facts_.setInterfaces(std::vector{loopback(), FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.20")});
    auto& net = networking();
    timers_.advance(OVLNetworking::kAddressPollInterval);
    // New address, then availability: the address notice still sees the old availability.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"address/down", "address/down", "availability/up"}));

    // Three more intervals with unchanged interfaces post no notice.
    timers_.advance(OVLNetworking::kAddressPollInterval * 3);
    EXPECT_TRUE(takeEvents().empty()) << "the same address posts nothing";

    // A changed address while up gives one address notice, seen with availability still up.
    facts_.setInterfaces(std::vector{loopback(), FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.21")});
    timers_.advance(OVLNetworking::kAddressPollInterval);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"address/up"}));

    facts_.setInterfaces(std::vector{loopback()});
    timers_.advance(OVLNetworking::kAddressPollInterval);
    // Losing the interface posts the address notice while still up, then availability goes down,
    // yet wifiIPAddress keeps the last address.
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"address/up", "availability/down"}));
    EXPECT_FALSE(net.wifiAvailable());
    EXPECT_EQ(net.wifiIPAddress(), "192.168.1.21") << "the last address stays";
    timers_.advance(OVLNetworking::kAddressPollInterval * 3);
    EXPECT_TRUE(takeEvents().empty());

    // The same address coming back still posts an address notice, seen while down, followed by
    // availability going up.
    facts_.setInterfaces(std::vector{loopback(), FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.21")});
    timers_.advance(OVLNetworking::kAddressPollInterval);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"address/down", "availability/up"}));
    EXPECT_TRUE(sameObject_);
}

TEST_F(OVLNetworkingTest, AskingForTheAddressPollsWhenNoneIsKnown) {
    facts_.setInterfaces(std::vector{FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.20")});
    // No timers are advanced: asking for the address when none is known polls on the spot and
    // posts the same three notices as a first poll.
    EXPECT_EQ(networking().wifiIPAddress(), "192.168.1.20");
    EXPECT_TRUE(networking().wifiAvailable());
    EXPECT_EQ(takeEvents().size(), 3u);
}

TEST_F(OVLNetworkingTest, EnvironmentOverrideFixesTheAddress) {
    // The override wins over the interfaces, and it keeps availability even after the list becomes
    // unreadable.
    setenv(OVLNetworking::kLocalAddressOverride, "127.0.0.1", 1);
    facts_.setInterfaces(std::vector{FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.20")});
    EXPECT_EQ(networking().wifiIPAddress(), "127.0.0.1");
    facts_.setInterfaces(std::nullopt);
    timers_.advance(OVLNetworking::kAddressPollInterval);
    EXPECT_TRUE(networking().wifiAvailable());
}

TEST_F(OVLNetworkingTest, LogsFoundInterfacesOnChangeAndSkipsAtEveryPoll) {
    facts_.setSSID("wlan0", "Home");
    facts_.setInterfaces(std::vector{FakeNetworkFacts::ipv4("eth0", 2, "169.254.7.7"),
                                     FakeNetworkFacts::ipv4("wlan0", 3, "10.0.0.5")});
    // LogCapture is created before the object, so the lines from every poll are captured. After
    // three polls, each self-assigned eth0 line appears once per poll, while the wlan0 line with
    // its SSID appears once, when the address changed.
    fakes::LogCapture log;
    auto& net = networking();
    timers_.advance(OVLNetworking::kAddressPollInterval * 3);
    EXPECT_EQ(net.wifiIPAddress(), "10.0.0.5");
    EXPECT_EQ(log.count("Found Wired ethernet network interface \"eth0\" with ip \"169.254.7.7\""), 3u);
    EXPECT_EQ(log.count("Found WiFi network interface eth0 with self assigned ip 169.254.7.7. Skipping...."), 3u);
    EXPECT_EQ(log.count("Found WiFi network interface wlan0 with ip 10.0.0.5 network SSID \"Home\""), 1u);
}

TEST_F(OVLNetworkingTest, LinkInformation) {
    struct Case {
        const char* description;
        bool route;
        std::optional<platform::WirelessLinkInfo> link;
        std::vector<const char*> lines;
    };
    // The table expects mode 4 to be printed as 802.11n and mode 0 as the unknown marker; a link
    // with rate 0 is logged as wired.
    const Case kCases[] = {
        {"no default route", false, std::nullopt, {"Connection not found"}},
        {"wired",
         true,
         std::nullopt,
         {"Found ethernet network interface ",
          "Found Wired ethernet network interface \"eth0\" with ipAddress \"192.168.1.20\" network hostname "
          "\"192.168.1.20\""}},
        {"Wi-Fi at rate 0 counts as wired", true, platform::WirelessLinkInfo{"wlan0", "Home", 0, 4},
         {"Found ethernet network interface "}},
        {"Wi-Fi",
         true,
         platform::WirelessLinkInfo{"wlan0", "Home", 300, 4},
         {"Found WiFi network interface with transmission rate 300 Mbps, physical mode \"802.11n\" SSID \"Home\""}},
        {"Wi-Fi of unknown mode",
         true,
         platform::WirelessLinkInfo{"wlan0", "Cafe", 54, 0},
         {"physical mode \"?unknown mode?\" SSID \"Cafe\""}},
    };
    facts_.setInterfaces(std::vector{FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.20")});
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.description);
        facts_.setDefaultRouteReachable(c.route);
        facts_.setWirelessLink(c.link);
        // The object is rebuilt after the facts change and after log starts capturing, so start()
        // logs this case's link.
        net_.reset();
        fakes::LogCapture log;
        networking().start();
        for (const char* line : c.lines) EXPECT_EQ(log.count(line), 1u) << line << "\n" << log.text();
        // The SSID is returned whenever there is a route, a link and a non-empty SSID, so the
        // rate-0 case still yields "Home" even though it is logged as wired.
        const bool wifi = c.route && c.link && !c.link->ssid.empty();
        EXPECT_EQ(networking().fetchSSIDInfo(), wifi ? std::optional(c.link->ssid) : std::nullopt);
    }
}

TEST_F(OVLNetworkingTest, NetworkThreadRunsItsOwnLoop) {
    auto& net = networking();
    const std::thread::id id = net.networkThread();
    // The network thread is distinct from the test thread.
    EXPECT_NE(id, std::this_thread::get_id());
    std::thread::id ranOn;
    // 16 bytes hold the 15-character name and its terminator.
    char name[16] = {};
    // postAndWait runs the task on the network loop and blocks until it finishes, so ranOn and
    // name are set when it returns.
    net.networkRunLoop().postAndWait([&] {
        ranOn = std::this_thread::get_id();
        pthread_getname_np(pthread_self(), name, sizeof name);
    });
    EXPECT_EQ(ranOn, id);
    EXPECT_STREQ(name, "Orvanelle Netwo");  // the kernel keeps 15 characters
}

TEST_F(OVLNetworkingTest, PollsRunOnTheNetworkThreadByDefault) {
    // The fixture's observers are removed, since notices will now arrive on the network thread.
    tokens_.clear();
    facts_.setInterfaces(std::vector{FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.20")});
    std::promise<std::thread::id> postedOn;
    auto token = center_.addObserver(
        OVLNetworkingWiFiAvailabilityChangedNotification, nullptr,
        [&](const platform::Notification&) { postedOn.set_value(std::this_thread::get_id()); });
    auto& net = remake({&facts_, nullptr, &center_, &main_});  // real timers on the network thread
    auto future = postedOn.get_future();
    // Allows up to ten seconds for the first real poll to post availability.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), net.networkThread());
    // Dropped before postedOn goes out of scope, because the observer refers to it.
    token.reset();
}

TEST_F(OVLNetworkingTest, CallstackSampleOfTheNetworkThread) {
    auto& net = networking();
    net.networkThread();
    std::optional<std::string> text;
    net.getNetworkThreadCallstack([&](const std::string& t) { text = t; });
    // The signal lands on a real thread: the sample is read only after it was taken.
    ASSERT_TRUE(fakes::waitUntil([] { return OVLNetworking::callstackSampledForTesting(); }));
    // One millisecond short of kCallstackDelay the callback has not run yet; the last millisecond
    // delivers it on main_.
    main_.advance(OVLNetworking::kCallstackDelay - std::chrono::milliseconds(1));
    EXPECT_FALSE(text);
    main_.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(text);
    // At least three line breaks are expected, so the sample holds several lines.
    EXPECT_GE(std::count(text->begin(), text->end(), '\n'), 3) << *text;
}

// The timer loop may be null, as the previous test shows, but a missing centre or main loop makes
// create throw.
TEST_F(OVLNetworkingTest, RefusesToStartWithoutItsCentreOrMainLoop) {
    struct Case {
        const char* missing;
        OVLNetworking::Options options;
    };
    const Case cases[] = {
        {"centre", {&facts_, &timers_, nullptr, &main_}},
        {"main loop", {&facts_, &timers_, &center_, nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        EXPECT_THROW(OVLNetworking::create(c.options), std::invalid_argument);
    }
}
