/*
 * Tests how TLSWebSocketClient's verify policies decide whether a TLS connection to a loopback
 * peer opens. Each case goes through connect, which builds Options and Events, opens a client on
 * the fixture's AsioRunLoop and waits until a callback records the first end into a shared
 * Outcome. ChainAndHost must open only when the extra CA file makes the chain trusted and the
 * chain names the dialled host. ReportChain opens to any certificate but hands the chain's keys to
 * checkPeer, whose refusal ends the connection. A last test checks that an unreadable CA file
 * fails at the set-up stage.
 */
#include "OVLDLNA/Families/TLSWebSocketClient.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fakes/FakeCloudRelay.h"
#include "fakes/FakeLGTV.h"
#include "fakes/PeerAvailability.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"

namespace orv {
namespace {

using Policy = TLSWebSocketClient::VerifyPolicy;
using Stage = TLSWebSocketClient::Stage;

// What one connection ended in: "open", "fail <stage>" or "refused", and the keys it was shown.
struct Outcome {
    // Guards end and keys, which the client's callbacks write from the network thread while the
    // test thread reads them.
    std::mutex mutex;
    std::string end;
    std::vector<std::string> keys;

    // Only the first end is kept, so the didClose that follows client->close() after an open, or a
    // didFail after a refusal, cannot overwrite it.
    void set(std::string e) {
        std::lock_guard lock(mutex);
        if (end.empty()) end = std::move(e);
    }
    std::string get() {
        std::lock_guard lock(mutex);
        return end;
    }
};

// Returns the stage's name as Failure::describe prints it: the text before the first ':'. A test
// can then compare against "fail TLS handshake" without the detail part; with no ':' the whole
// text comes back.
std::string stageText(Stage stage) {
    TLSWebSocketClient::Failure failure;
    failure.stage = stage;
    const std::string text = failure.describe();
    return text.substr(0, text.find(':'));
}

// Three loopback peers: a relay whose chain names this host, one whose chain names another
// host, and a TV with a self-signed certificate.
class TLSWebSocketClientPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        relay_ = fakes::FakeCloudRelay::start(&why);
        // Without the first relay, ORV_PEER_UNAVAILABLE is called with the reason; the other two
        // peers are then required to start.
        if (!relay_) ORV_PEER_UNAVAILABLE(why);
        misnamed_ = fakes::FakeCloudRelay::start(&why, "DNS:other.example");
        ASSERT_NE(misnamed_, nullptr) << why;
        tv_ = fakes::FakeLGTV::start(&why);
        ASSERT_NE(tv_, nullptr) << why;
        network_.start();
    }
    void TearDown() override { network_.stop(); }

    // Connects with the policy and waits for the connection to open or end.
    std::string connect(Policy policy, const std::string& host, uint16_t port, const std::string& caFile,
                        std::vector<std::string>* keys = nullptr, bool acceptPeer = true) {
        // Every callback holds this shared_ptr, so a callback that fires after connect returns
        // still writes to live memory.
        auto outcome = std::make_shared<Outcome>();
        TLSWebSocketClient::Options options;
        options.host = host;
        options.port = std::to_string(port);
        // For example, host "localhost" and port 8443 give "localhost:8443".
        options.hostHeader = host + ":" + options.port;
        options.verify = policy;
        options.extraCAFile = caFile;
        TLSWebSocketClient::Events events;
        // checkPeer is installed only for ReportChain, so ChainAndHost cases never record keys.
        if (policy == Policy::ReportChain)
            events.checkPeer = [outcome, acceptPeer](const std::vector<std::string>& shown) {
                {
                    std::lock_guard lock(outcome->mutex);
                    outcome->keys = shown;
                }
                // "refused" is recorded before returning false, so it wins over whatever didFail
                // or didClose reports afterwards.
                if (!acceptPeer) outcome->set("refused");
                return acceptPeer;
            };
        events.didOpen = [outcome] { outcome->set("open"); };
        events.didFail = [outcome](const TLSWebSocketClient::Failure& f) { outcome->set("fail " + stageText(f.stage)); };
        events.didClose = [outcome](int, std::string, bool) { outcome->set("close"); };
        auto client = TLSWebSocketClient::create(network_.ioContext(), options, events);
        client->open();
        EXPECT_TRUE(fakes::waitUntil([&] { return !outcome->get().empty(); }));
        // The didClose this causes does not change outcome, because set keeps the first end.
        client->close();
        if (keys) {
            std::lock_guard lock(outcome->mutex);
            *keys = outcome->keys;
        }
        return outcome->get();
    }

    platform::AsioRunLoop network_{"tls-client-test-network"};
    std::unique_ptr<fakes::FakeCloudRelay> relay_;
    std::unique_ptr<fakes::FakeCloudRelay> misnamed_;
    std::unique_ptr<fakes::FakeLGTV> tv_;
};

TEST_F(TLSWebSocketClientPolicyTest, ChainAndHostOpensOnlyToTheHostTheTrustedChainNames) {
    struct Case {
        const char* what;
        fakes::FakeCloudRelay* relay;  // null: the self-signed TV
        const char* host;
        bool trustTheAuthority;
        const char* expected;
    };
    const Case cases[] = {
        {"the chain names the host", relay_.get(), "localhost", true, "open"},
        {"the chain names the address", relay_.get(), "127.0.0.1", true, "open"},
        {"the chain names another host", misnamed_.get(), "localhost", true, "fail TLS handshake"},
        {"an authority the system does not know", relay_.get(), "localhost", false, "fail TLS handshake"},
        {"a self-signed certificate", nullptr, "127.0.0.1", false, "fail TLS handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = c.relay ? c.relay->port() : tv_->port();
        // Only the trusted relay cases pass the relay's CA file; the TV and the unknown-authority
        // case pass an empty path.
        const std::string ca = c.relay && c.trustTheAuthority ? c.relay->caFile() : "";
        EXPECT_EQ(connect(Policy::ChainAndHost, c.host, port, ca), c.expected);
    }
    // Nothing the refused peers could have taken for an upgrade reached them.
    EXPECT_TRUE(misnamed_->relay().eventsNamed("connected").empty());
    EXPECT_EQ(tv_->peer().count("upgrade"), 0u);
}

TEST_F(TLSWebSocketClientPolicyTest, ReportChainOpensToAnyCertificateAndShowsItsKeyFirst) {
    std::vector<std::string> keys;
    EXPECT_EQ(connect(Policy::ReportChain, "127.0.0.1", tv_->port(), "", &keys), "open");
    ASSERT_FALSE(keys.empty());
    // The first key shown must be the leaf's, equal to the pin the TV reports for itself.
    EXPECT_EQ(keys.front(), tv_->keyPin());

    EXPECT_EQ(connect(Policy::ReportChain, "localhost", misnamed_->port(), "", &keys), "open");
    EXPECT_FALSE(keys.empty());

    // The owner's refusal ends the connection before the upgrade goes out.
    const size_t upgrades = tv_->peer().count("upgrade");
    EXPECT_EQ(connect(Policy::ReportChain, "127.0.0.1", tv_->port(), "", &keys, false), "refused");
    // caughtUp lets the TV process whatever reached it before the upgrade count is compared, so a
    // late upgrade cannot slip past the check.
    ASSERT_TRUE(tv_->caughtUp());
    EXPECT_EQ(tv_->peer().count("upgrade"), upgrades);
}

TEST(TLSWebSocketClient, AnUnreadableAuthorityFileFailsBeforeConnecting) {
    platform::AsioRunLoop network{"tls-client-test-network"};
    network.start();
    std::mutex mutex;
    std::string failure;
    TLSWebSocketClient::Options options;
    options.host = "127.0.0.1";
    // Port "1" is only an address; the CA file has to fail before any connection is tried.
    options.port = "1";
    options.extraCAFile = "/nonexistent/ca.pem";
    TLSWebSocketClient::Events events;
    events.didFail = [&](const TLSWebSocketClient::Failure& f) {
        std::lock_guard lock(mutex);
        failure = f.describe();
    };
    auto client = TLSWebSocketClient::create(network.ioContext(), options, events);
    client->open();
    EXPECT_TRUE(fakes::waitUntil([&] {
        std::lock_guard lock(mutex);
        return !failure.empty();
    }));
    // rfind at position 0 is a prefix test: the description must start with "TLS set-up:".
    EXPECT_EQ(failure.rfind("TLS set-up:", 0), 0u) << failure;
    network.stop();
}

}  // namespace
}  // namespace orv
