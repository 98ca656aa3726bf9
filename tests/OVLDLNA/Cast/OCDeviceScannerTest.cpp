/*
 * Tests OCDeviceScanner's mDNS discovery against an independent responder that runs inside a
 * private network namespace, and also tests the conversion OCDeviceFromResolvedService on its own.
 * The fixture creates the namespace, giving up through ORV_PEER_UNAVAILABLE when the namespace or
 * loopback multicast is missing. It starts a responder configured with JSON service records and
 * creates the scanner once, starting each scan on the scanner loop from inside the namespace. A
 * recording listener turns each online or offline callback into a string, so tests compare the
 * sequence the scanner reported. The responder is then told to add services or say goodbye to
 * drive later events.
 */
#include "OVLDLNA/Cast/OCDeviceScanner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fakes/MDNSResponderPeer.h"
#include "fakes/NetworkNamespace.h"
#include "fakes/PeerAvailability.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// What the scanner told its listener, in order: "online <name> <address> <port>" and
// "offline <name> <address> <port>".
class RecordingListener final : public OCDeviceScannerListener {
public:
    void deviceDidComeOnline(const std::shared_ptr<OCDevice>& device) override { add("online", device); }
    void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) override { add("offline", device); }

    // Waits for the n-th event (counted from the start) and answers it, or "" after 10 s.
    std::string waitForEvent(size_t n) {
        std::unique_lock lock(mutex_);
        // wait_for also returns on timeout, so the size is checked again and an empty string marks
        // a missing event instead of blocking forever.
        changed_.wait_for(lock, fakes::kPatience, [&] { return events_.size() > n; });
        return events_.size() > n ? events_[n] : std::string();
    }
    // Returns a copy taken under the lock, so callers can read it while callbacks keep adding.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void add(const char* what, const std::shared_ptr<OCDevice>& device) {
        std::lock_guard lock(mutex_);
        // A device without a friendly name prints as ?; an offline event after a goodbye shows an
        // empty address and port 0, as in "offline Den  0".
        events_.push_back(std::string(what) + " " + device->friendlyName().value_or("?") + " " +
                          device->ipAddress() + " " + std::to_string(device->servicePort()));
        changed_.notify_all();
    }
    // mutable lets the const events() lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// A namespace of the test's own holding the independent responder; the scanner's socket is
// opened inside it, so nothing leaves the namespace.
class OCDeviceScannerPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ns_ = fakes::NetworkNamespace::create(&error);
        if (!ns_) ORV_PEER_UNAVAILABLE(error);
        if (!ns_->enableLoopbackMulticast()) ORV_PEER_UNAVAILABLE("no multicast on the namespace's loopback");
        net_.start();
        loop_.start();
    }
    void TearDown() override {
        // stopScan runs on the same loop that startScan used, and before that loop is stopped.
        if (scanner_) loop_.postAndWait([&] { scanner_->stopScan(); });
        loop_.stop();
        net_.stop();
    }

    bool startResponder(const std::string& services) {
        std::string error;
        responder_ = fakes::MDNSResponderPeer::start(
            *ns_, R"({"port":5353,"group":"224.0.0.251","interface":"127.0.0.1","services":)" + services + "}",
            &error);
        if (!responder_) ADD_FAILURE() << error;
        return responder_ != nullptr;
    }

    void startScanning() {
        // The scanner and its listener are set up only on the first call, so a restart reuses the
        // same listener and its event count continues.
        if (!scanner_) {
            OCDeviceScanner::Options options;
            options.ioContext = [this] { return &net_.ioContext(); };
            options.loop = &loop_;
            options.interfaceAddresses = {"127.0.0.1"};
            scanner_ = OCDeviceScanner::create(options);
            scanner_->addListener(listener_);
        }
        loop_.postAndWait([&] {
            fakes::NetworkNamespace::Scope inside(*ns_);
            // ASSERT_TRUE returns only from this lambda, so a failed entry skips startScan and the
            // failure is still recorded.
            ASSERT_TRUE(inside.entered());
            scanner_->startScan();
        });
    }

    std::unique_ptr<fakes::NetworkNamespace> ns_;
    platform::AsioRunLoop net_{"net"};
    platform::AsioRunLoop loop_{"scanner-loop"};
    std::unique_ptr<fakes::MDNSResponderPeer> responder_;
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    std::shared_ptr<OCDeviceScanner> scanner_;
};

// The responder answers from 127.0.0.1: only that address of its records is taken, so
// nothing it says can send us to a third host.
TEST_F(OCDeviceScannerPeerTest, TakesOnlyTheAnsweringHostsAddress) {
    ASSERT_TRUE(startResponder(
        R"([{"name":"Elsewhere","host":"cast-9.local","port":8009,"addresses":["127.0.0.9"]},
            {"name":"Living Room","host":"cast-1.local","port":8009,"addresses":["fe80::1234","127.0.0.9","127.0.0.1"]}])"));
    startScanning();
    EXPECT_EQ(listener_->waitForEvent(0), "online Living Room 127.0.0.1 8009");
    ASSERT_TRUE(responder_->command(R"({"op":"goodbye","name":"Living Room"})"));
    EXPECT_EQ(listener_->waitForEvent(1), "offline Living Room  0");
    // Exactly two events in all proves that Elsewhere produced none.
    EXPECT_EQ(listener_->events().size(), 2u);
}

TEST_F(OCDeviceScannerPeerTest, AServiceOnPortZeroIsNotReportedWhileOthersAre) {
    // Broken's port 0 keeps it from being reported, while Kitchen beside it is reported normally.
    ASSERT_TRUE(startResponder(
        R"([{"name":"Broken","host":"cast-0.local","port":0,"addresses":["127.0.0.1"]},
            {"name":"Kitchen","host":"cast-2.local","port":8009,"addresses":["127.0.0.1"]}])"));
    startScanning();
    EXPECT_EQ(listener_->waitForEvent(0), "online Kitchen 127.0.0.1 8009");
    // The goodbye of the working one proves the scanner has heard everything before it.
    ASSERT_TRUE(responder_->command(R"({"op":"goodbye","name":"Kitchen"})"));
    EXPECT_EQ(listener_->waitForEvent(1), "offline Kitchen  0");
    EXPECT_EQ(listener_->events().size(), 2u);
}

TEST_F(OCDeviceScannerPeerTest, AGoodbyeReportsTheServiceOfflineWithItsNameOnly) {
    ASSERT_TRUE(
        startResponder(R"([{"name":"Den","host":"cast-3.local","port":8009,"addresses":["127.0.0.1"]}])"));
    startScanning();
    ASSERT_EQ(listener_->waitForEvent(0), "online Den 127.0.0.1 8009");
    ASSERT_TRUE(responder_->command(R"({"op":"goodbye","name":"Den"})"));
    EXPECT_EQ(listener_->waitForEvent(1), "offline Den  0");
}

TEST_F(OCDeviceScannerPeerTest, TwoServicesOfOneNameAreTwoRecords) {
    ASSERT_TRUE(startResponder(
        R"([{"name":"TV","host":"cast-a.local","port":8009,"addresses":["127.0.0.1"]},
            {"name":"TV","host":"cast-b.local","port":8010,"addresses":["127.0.0.1"]}])"));
    startScanning();
    // The two records can arrive in either order, so they are sorted before comparing.
    std::vector<std::string> seen = {listener_->waitForEvent(0), listener_->waitForEvent(1)};
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"online TV 127.0.0.1 8009", "online TV 127.0.0.1 8010"}));
}

TEST_F(OCDeviceScannerPeerTest, ARestartReportsEveryReceiverAgain) {
    ASSERT_TRUE(
        startResponder(R"([{"name":"Office","host":"cast-4.local","port":8009,"addresses":["127.0.0.1"]}])"));
    startScanning();
    ASSERT_EQ(listener_->waitForEvent(0), "online Office 127.0.0.1 8009");
    // After a stop, the next startScan reports the still-present Office again as event 1.
    loop_.postAndWait([&] { scanner_->stopScan(); });
    startScanning();
    EXPECT_EQ(listener_->waitForEvent(1), "online Office 127.0.0.1 8009");
}

TEST_F(OCDeviceScannerPeerTest, AReceiverAnnouncedLaterIsFound) {
    // Starting with no services makes the later add the only possible source of an event.
    ASSERT_TRUE(startResponder("[]"));
    startScanning();
    ASSERT_TRUE(responder_->command(
        R"({"op":"add","service":{"name":"Late","host":"cast-5.local","port":8009,"addresses":["127.0.0.1"]}})"));
    EXPECT_EQ(listener_->waitForEvent(0), "online Late 127.0.0.1 8009");
}

TEST(OCDeviceFromResolvedService, TakesTheFirstAddressWithAPort) {
    using Service = MDNSServiceBrowser::Service;
    // make_address parses both IPv4 and IPv6 text, so this lambda also builds the fe80:: cases.
    auto v4 = [](const char* a) { return boost::asio::ip::make_address(a); };
    struct Case {
        const char* what;
        std::vector<MDNSServiceBrowser::ResolvedAddress> addresses;
        const char* address;  // nullptr: no record
        uint32_t port;
    } cases[] = {
        {"IPv6 first", {{v4("fe80::1"), 8009}, {v4("10.0.0.2"), 8009}}, "fe80::1", 8009},
        {"IPv4 first", {{v4("10.0.0.2"), 8009}, {v4("fe80::1"), 8009}}, "10.0.0.2", 8009},
        {"port 0 skipped", {{v4("10.0.0.2"), 0}, {v4("10.0.0.3"), 8010}}, "10.0.0.3", 8010},
        {"only port 0", {{v4("10.0.0.2"), 0}}, nullptr, 0},
        {"no addresses", {}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Service service;
        service.name = "Hall";
        service.addresses = c.addresses;
        auto device = OCDeviceFromResolvedService(service);
        if (!c.address) {
            EXPECT_EQ(device, nullptr);
            continue;
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->ipAddress(), c.address);
        EXPECT_EQ(device->servicePort(), c.port);
        // The friendly name comes from the service name.
        EXPECT_EQ(device->friendlyName(), "Hall");
    }
}

}  // namespace
}  // namespace orv
