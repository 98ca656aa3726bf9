/*
 * Runs the port scanner against real sockets on loopback addresses and, where one can be created,
 * inside a private network namespace. Local HTTP servers hand out a UPnP device description. A
 * counting wrapper around the curl client tells when every description fetch has finished. A
 * recording delegate collects the uuid and URL pairs the scanner reports. The fixture's scan
 * helper plugs the network loop, client and delegate into the configuration. It then waits in turn
 * for the finish handler, for every fetch to settle and for the loop to drain, and only then are
 * results checked.
 */
#include "OVLCommon/OVLPortScanner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "fakes/LogCapture.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/NetworkNamespace.h"
#include "fakes/PeerAvailability.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "fakes/WaitUntil.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using fakes::LoopbackHttpServer;

// Every address used here lies in 127.0.0.0/24: the scan never leaves the machine.
std::string description(const std::string& udn, bool closeTag = true) {
    // With closeTag false the closing UDN tag is left out, so no UDN can be read from the reply. A
    // UDN of "uuid:renderer-three" reaches the delegate as "renderer-three".
    return "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
           "</deviceType><UDN>" +
           udn + (closeTag ? "</UDN>" : "") + "</device></root>";
}

// Every request, whatever its target, gets the same XML body as text/xml. The body is moved into
// the handler, so it lives as long as the server.
std::unique_ptr<LoopbackHttpServer> describingServer(const std::string& address, std::string body) {
    auto server = std::make_unique<LoopbackHttpServer>(std::nullopt, address);
    server->setHandler([body = std::move(body)](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply;
        reply.body = body;
        reply.headers = {{"Content-Type", "text/xml"}};
        return reply;
    });
    return server;
}

// A port that accepts nothing in time: its one-slot accept queue is already full, so the
// kernel drops every further connection attempt.
class UnansweringPort {
public:
    // sin_port is left zero, so bind picks a free port, and getsockname reads it back into port_.
    explicit UnansweringPort(const char* address) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listener_, 0);
        socklen_t len = sizeof sa;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        // The filler's connection is never accepted and stays in the queue for the object's whole
        // life.
        connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~UnansweringPort() {
        close(filler_);
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

// Binds to a kernel-chosen loopback port, reads its number and closes the socket without
// listening. Connections to that port then find no listener, as long as nothing else takes it
// meanwhile.
uint16_t closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    close(s);
    return ntohs(sa.sin_port);
}

// Counts description fetches so the test knows when every answer has been handed back.
class CountingHttpClient : public platform::HttpClient {
public:
    // sent_ rises before the request goes out, and done_ only after the completion has returned.
    // So settled() is true only once each answer has been fully handled.
    void send(platform::HttpRequest request, Completion completion) override {
        ++sent_;
        inner_.send(std::move(request), [this, completion = std::move(completion)](platform::HttpResponse response) {
            completion(std::move(response));
            ++done_;
        });
    }
    // Both counters are atomics because the test thread polls them while completions update done_.
    bool settled() const { return sent_ == done_; }

private:
    platform::CurlHttpClient inner_;
    std::atomic<int> sent_{0};
    std::atomic<int> done_{0};
};

class RecordingDelegate : public OVLPortScannerDelegate {
public:
    // Guarded by the mutex because the scanner may call this from a thread other than the test's.
    void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) override {
        std::lock_guard lock(mutex);
        found.emplace_back(uuid, url);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> found;
};

class OVLPortScannerTest : public ::testing::Test {
protected:
    // Runs `step` on a thread of its own inside the namespace; threads it starts stay there.
    template <class Step>
    static void inNamespace(const fakes::NetworkNamespace& ns, Step step) {
        // The thread is joined at once, so the by-reference captures stay valid. A failed enter
        // returns from the lambda before step runs.
        std::thread([&] {
            ASSERT_TRUE(ns.enter());
            step();
        }).join();
    }

    void SetUp() override { networkLoop_.start(); }
    void TearDown() override { networkLoop_.stop(); }

    // Scans and waits until the scan finished and every description answer was handled.
    void scan(OVLPortScanner::Configuration configuration) {
        // The fixture's loop and client replace whatever the test set, so test cases only describe
        // addresses and ports.
        configuration.networkLoop = &networkLoop_;
        configuration.httpClient = client_;
        auto scanner = OVLPortScanner::init(std::move(configuration));
        scanner->setDelegate(delegate_);
        std::promise<void> finished;
        scanner->setFinishHandler([&finished] { finished.set_value(); });
        scanner->scanNetwork();
        scanner.reset();  // the scan keeps itself alive
        // Bounded by kPatience, so a scan that never reports completion fails here instead of
        // hanging.
        ASSERT_EQ(finished.get_future().wait_for(fakes::kPatience), std::future_status::ready);
        // A finished scan may still have description fetches in flight, so wait until every sent
        // request has completed.
        fakes::waitUntil([&] { return client_->settled(); });
        ASSERT_TRUE(client_->settled());
        networkLoop_.postAndWait([] {});  // answers are handled in posting order
    }

    platform::AsioRunLoop networkLoop_{"scanner test network"};
    // Replaced in the namespace test so that its curl client is created inside the namespace.
    std::shared_ptr<CountingHttpClient> client_ = std::make_shared<CountingHttpClient>();
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(OVLPortScannerTest, FindsTheRendererAndNothingElse) {
    auto renderer = describingServer("127.0.0.3", description("uuid:renderer-three"));
    auto ourselves = describingServer("127.0.0.4", description("uuid:our-own-address"));
    auto broken = describingServer("127.0.0.5", description("uuid:no-closing-tag", false));
    UnansweringPort stalled("127.0.0.6");
    fakes::LogCapture log;

    OVLPortScanner::Configuration c;
    c.myIP = "127.0.0.4";
    c.firstAddress = 1;
    c.lastAddress = 6;
    // Every listed port is tried on each address from .1 to .6. Only .3 serves a complete
    // description on its own port. .4 is the scanner's own address, .5 lacks the closing tag, .6
    // never accepts, and the last port has no listener.
    c.renderers = {{std::to_string(renderer->port()), "dmr.xml"},
                   {std::to_string(ourselves->port()), ""},
                   {std::to_string(broken->port()), "MediaRenderer1.xml"},
                   {std::to_string(stalled.port()), ""},
                   {std::to_string(closedPort()), "x.xml"}};
    scan(c);

    const std::string url = "http://127.0.0.3:" + std::to_string(renderer->port()) + "/dmr.xml";
    ASSERT_EQ(delegate_->found.size(), 1u) << log.text();
    EXPECT_EQ(delegate_->found[0], std::make_pair(std::string("renderer-three"), url));
    ASSERT_EQ(renderer->requests().size(), 1u);
    EXPECT_EQ(renderer->requests()[0].target, "/dmr.xml");
    EXPECT_TRUE(ourselves->requests().empty()) << "our own address is skipped";
    ASSERT_EQ(broken->requests().size(), 1u) << "fetched, but yields no UDN";
    // The scanner's log lines show the own address, the address base up to the last dot, and the
    // successful connect to the renderer.
    EXPECT_TRUE(log.contains("MY IP 127.0.0.4"));
    EXPECT_TRUE(log.contains("ADDRESS BASE: 127.0.0."));
    EXPECT_TRUE(log.contains(fmt::format("IS CONNECTED TO 127.0.0.3:{} -> 1", renderer->port())));
    EXPECT_TRUE(log.contains("UUID renderer-three"));
}

// Checks that the own address is left out when it is the first, the last or a middle address of
// the range.
TEST_F(OVLPortScannerTest, OwnAddressAtTheEdgesOfTheRange) {
    struct Case {
        const char* myIP;
        int32_t first, last;
        std::vector<const char*> listening;
        std::vector<std::string> expected;
    };
    // Case one skips .1 and finds .2. Case two finds .2 and stops after the own address .3. Case
    // three skips .7 between .6 and .8.
    const Case cases[] = {
        {"127.0.0.1", 1, 3, {"127.0.0.1", "127.0.0.2"}, {"at-2"}},      // starts at .2
        {"127.0.0.3", 1, 3, {"127.0.0.2", "127.0.0.3"}, {"at-2"}},      // own address last: done
        {"127.0.0.7", 6, 8, {"127.0.0.6", "127.0.0.7", "127.0.0.8"}, {"at-6", "at-8"}},  // .8 follows .6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.myIP);
        // The delegate is shared by every case, so old reports are cleared first. The previous
        // scan has fully settled, so no lock is needed.
        delegate_->found.clear();
        std::vector<std::unique_ptr<LoopbackHttpServer>> servers;
        OVLPortScanner::Configuration configuration;
        for (const char* address : c.listening) {
            const std::string last = std::string(address).substr(std::string(address).rfind('.') + 1);
            servers.push_back(describingServer(address, description("uuid:at-" + last)));
            configuration.renderers.emplace_back(std::to_string(servers.back()->port()), "");
        }
        configuration.myIP = c.myIP;
        configuration.firstAddress = c.first;
        configuration.lastAddress = c.last;
        scan(configuration);
        std::vector<std::string> uuids;
        for (const auto& [uuid, url] : delegate_->found) uuids.push_back(uuid);
        // Sorted so the comparison does not depend on the order in which addresses answer.
        std::sort(uuids.begin(), uuids.end());
        EXPECT_EQ(uuids, c.expected);
    }
}

// The UDN text after the "uuid:" prefix is returned. "uuid:" alone gives an empty string, not
// nullopt, while a missing tag or too short a value gives nullopt.
TEST(OVLPortScannerDescription, ReadsTheUDN) {
    struct Case {
        const char* text;
        std::optional<std::string> uuid;
    };
    const Case cases[] = {
        {"<root><UDN>uuid:1234-abcd</UDN></root>", "1234-abcd"},
        {"<UDN>uuid:</UDN>", ""},
        {"<root><UDN>uuid:1234</root>", std::nullopt},  // no closing tag
        {"<root>uuid:1234</UDN></root>", std::nullopt},  // no opening tag
        {"<UDN>ab</UDN>", std::nullopt},                 // shorter than the prefix
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OVLPortScanner::uuidFromDescription(c.text), c.uuid);
    }
}

// Only init is called here, so the default port list, the known description paths and the address
// base can be read without any network traffic.
TEST(OVLPortScannerSetup, KnownPortsAndPathsInOrder) {
    platform::AsioRunLoop loop;
    OVLPortScanner::Configuration c;
    c.myIP = "192.0.2.17";  // never scanned here
    c.networkLoop = &loop;
    auto scanner = OVLPortScanner::init(c);
    EXPECT_EQ(scanner->portList(), (std::vector<std::string>{"56634", "55000", "52323", "52235", "10184", "37904"}));
    EXPECT_EQ(scanner->knownRenderers().at("52235"), "dmr/SamsungMRDesc.xml");
    EXPECT_EQ(scanner->knownRenderers().at("10184"), "");
    EXPECT_EQ(scanner->ipAddressBase(), "192.0.2.");
}

// A /24 network of its own: the scanner's address .1, a renderer at .3, and addresses that
// nobody answers (the link's other end has no address and ignores every request), so their
// ports time out.
TEST_F(OVLPortScannerTest, ScansAPrivateNetworkInANamespace) {
    // When the namespace cannot be created, the reason left in why is passed to
    // ORV_PEER_UNAVAILABLE.
    std::string why;
    auto ns = fakes::NetworkNamespace::create(&why);
    if (!ns) ORV_PEER_UNAVAILABLE(why);
    // Both the scanner's address .1 and the renderer's .3 sit on v0, so the scan reaches the
    // renderer through the namespace's own /24.
    ASSERT_TRUE(ns->ip("link add v0 type veth peer name v1"));
    ASSERT_TRUE(ns->ip("addr add 10.77.0.1/24 dev v0"));
    ASSERT_TRUE(ns->ip("addr add 10.77.0.3/24 dev v0"));
    ASSERT_TRUE(ns->ip("link set v0 up"));
    ASSERT_TRUE(ns->ip("link set v1 up"));

    std::unique_ptr<LoopbackHttpServer> renderer;
    // Created on a thread inside the namespace, so the server's socket and the new client belong
    // to it.
    inNamespace(*ns, [&] {
        renderer = describingServer("10.77.0.3", description("uuid:namespace-renderer"));
        client_ = std::make_shared<CountingHttpClient>();
    });
    // The network loop's thread enters the namespace as well, so the scanner's connections are
    // made there.
    networkLoop_.postAndWait([&] { ASSERT_TRUE(ns->enter()); });

    OVLPortScanner::Configuration c;
    c.myIP = "10.77.0.1";
    c.firstAddress = 1;
    c.lastAddress = 5;
    c.renderers = {{std::to_string(renderer->port()), "MediaRenderer1.xml"}, {std::to_string(closedPort()), ""}};
    scan(c);

    const std::string url = "http://10.77.0.3:" + std::to_string(renderer->port()) + "/MediaRenderer1.xml";
    ASSERT_EQ(delegate_->found.size(), 1u);
    EXPECT_EQ(delegate_->found[0], std::make_pair(std::string("namespace-renderer"), url));
    EXPECT_EQ(renderer->requests().size(), 1u);
    renderer.reset();
}

// Even with no own address the scan must still report completion, since the scan helper asserts on
// the finish handler, yet nothing is found.
TEST_F(OVLPortScannerTest, WithoutALocalAddressNothingIsScanned) {
    OVLPortScanner::Configuration c;
    c.myIP = "";
    scan(c);
    EXPECT_TRUE(delegate_->found.empty());
}

}  // namespace
}  // namespace orv
