/*
 * Tests MDNSServiceBrowser, which reads mDNS responses for one service type and tells its Delegate
 * when an instance is found, resolved to address and port, and removed. Packets are built with
 * MDNSMessage from PTR, SRV and A/AAAA records and passed straight to handlePacket with a chosen
 * sender address. The ManualRunLoop then runs pending work and advances time for resolve timeouts,
 * goodbye delays and TTL expiry. Recorder turns each callback into a string, so a test compares
 * whole event sequences.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "OVLDLNA/mDNS/MDNSServiceBrowser.h"
#include "fakes/LogCapture.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using Record = MDNSMessage::Record;

// Delegate that logs each callback as one string. A resolve lists every address as ip:port in the
// order given, so comparisons also check the address list.
class Recorder final : public MDNSServiceBrowser::Delegate {
public:
    void didFindService(const MDNSServiceBrowser::Service& s) override { events.push_back("find " + s.name); }
    void didResolveService(const MDNSServiceBrowser::Service& s) override {
        std::string e = "resolve " + s.name;
        for (const auto& a : s.addresses) e += " " + a.address.to_string() + ":" + std::to_string(a.port);
        events.push_back(e);
    }
    void didRemoveService(const MDNSServiceBrowser::Service& s) override { events.push_back("remove " + s.name); }
    void didStopSearch() override { events.push_back("stop"); }
    std::vector<std::string> events;
};

// PTR for _googlecast._tcp.local whose target is the instance name prepended as a first label. A
// ttl of 0 is used as a goodbye.
Record ptr(const std::string& instance, uint32_t ttl = 120) {
    Record r;
    r.name = MDNSMessage::nameFromString("_googlecast._tcp.local");
    r.type = MDNSMessage::PTR;
    r.ttl = ttl;
    r.target = MDNSMessage::nameFromString("_googlecast._tcp.local");
    r.target.insert(r.target.begin(), instance);
    return r;
}

// SRV owned by the instance's full name (the PTR target), pointing at host and port. It starts
// from ptr, so it inherits the 120 s TTL.
Record srv(const std::string& instance, const std::string& host, uint16_t port) {
    Record r = ptr(instance);
    r.name = r.target;
    r.type = MDNSMessage::SRV;
    r.port = port;
    r.target = MDNSMessage::nameFromString(host);
    return r;
}

// Address record for host. The type follows the address family: AAAA for IPv6, A otherwise.
Record addr(const std::string& host, const std::string& address) {
    Record r;
    r.name = MDNSMessage::nameFromString(host);
    r.address = boost::asio::ip::make_address(address);
    r.type = r.address.is_v6() ? MDNSMessage::AAAA : MDNSMessage::A;
    r.ttl = 120;
    return r;
}

// Every test packet goes through MDNSMessage's serializer before the browser parses it.
std::vector<uint8_t> response(std::vector<Record> records) {
    MDNSMessage m;
    m.isResponse = true;
    m.records = std::move(records);
    return m.serialize();
}

// Packets go straight into the browser on a manual loop; the socket is bound to a port
// the system picks on loopback and never used by these tests.
class MDNSServiceBrowserTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(browse()); }
    // A new browse in place of the one running, as a reload of the receiver list makes it.
    void browse() {
        if (browser_) browser_->stop();
        // Port 0 lets the system choose a free port, and only loopback is listed as an interface.
        // The same foundAt_ object is given to every browser this fixture creates.
        MDNSServiceBrowser::Config config;
        config.ioContext = &io_;
        config.loop = &loop_;
        config.port = 0;
        config.interfaceAddresses = {"127.0.0.1"};
        config.foundAt = foundAt_;
        browser_ = MDNSServiceBrowser::create(config);
        browser_->setDelegate(recorder_);
        ASSERT_TRUE(browser_->searchForServicesOfType("_googlecast._tcp.", ""));
        // Runs whatever the start of the search queued, so each test begins from a settled
        // browser.
        loop_.runUntilIdle();
    }
    void TearDown() override {
        browser_->stop();
        // The socket lives on io_: let its handlers finish before io_ goes.
        loop_.runUntilIdle();
        // io_ never ran, so restart plus poll runs the handlers now ready without blocking.
        // browser_ is released only after that.
        io_.restart();
        io_.poll();
        browser_.reset();
    }

    // Delivers a packet as if it came from sender, then drains the loop, so any delegate calls it
    // causes are in events before the test checks them.
    void feed(const std::vector<uint8_t>& packet, const std::string& sender) {
        browser_->handlePacket(packet.data(), packet.size(), boost::asio::ip::make_address(sender));
        loop_.runUntilIdle();
    }

    boost::asio::io_context io_;  // run only at the end: queries are never sent
    platform::ManualRunLoop loop_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<DeviceAddressRule> foundAt_ = std::make_shared<DeviceAddressRule>(nullptr, "mDNS");
    std::shared_ptr<MDNSServiceBrowser> browser_;
};

TEST_F(MDNSServiceBrowserTest, ResolvesFromAdditionalRecordsInAnyOrder) {
    // Records come address first and PTR last in one packet, yet the result is one find and one
    // resolve.
    feed(response({addr("tv.local", "192.168.1.5"), srv("TV", "tv.local", 8009), ptr("TV")}), "192.168.1.5");
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find TV", "resolve TV 192.168.1.5:8009"}));
}

TEST_F(MDNSServiceBrowserTest, ResolvesAcrossPacketsAndOnlyOnce) {
    feed(response({ptr("TV")}), "192.168.1.5");
    feed(response({srv("TV", "tv.local", 8009)}), "192.168.1.5");
    feed(response({addr("tv.local", "192.168.1.5")}), "192.168.1.5");
    feed(response({ptr("TV"), srv("TV", "tv.local", 8009), addr("tv.local", "192.168.1.6")}), "192.168.1.6");
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find TV", "resolve TV 192.168.1.5:8009"}));
}

TEST_F(MDNSServiceBrowserTest, AServiceThatDoesNotResolveInFiveSecondsIsNeverReported) {
    // The SRV arrives with the PTR but no address. After 6 s, past the five-second resolve window,
    // the late A no longer produces a resolve.
    feed(response({ptr("Slow"), srv("Slow", "slow.local", 8009)}), "192.168.1.9");
    loop_.advance(6s);
    feed(response({addr("slow.local", "192.168.1.9")}), "192.168.1.9");
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find Slow"}));
}

TEST_F(MDNSServiceBrowserTest, AGoodbyeRemovesOneSecondLaterUnlessReannounced) {
    feed(response({ptr("A"), srv("A", "a.local", 1), addr("a.local", "10.0.0.1")}), "10.0.0.1");
    feed(response({ptr("B"), srv("B", "b.local", 1), addr("b.local", "10.0.0.2")}), "10.0.0.2");
    recorder_->events.clear();
    // A and B both say goodbye. B re-announces 500 ms later and keeps its place. A is removed once
    // 1.1 s has passed, beyond the one-second delay.
    feed(response({ptr("A", 0)}), "10.0.0.1");
    feed(response({ptr("B", 0)}), "10.0.0.2");
    loop_.advance(500ms);
    feed(response({ptr("B")}), "10.0.0.2");  // B corrects its goodbye
    EXPECT_TRUE(recorder_->events.empty());
    loop_.advance(600ms);
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"remove A"}));
}

// Any host can send a goodbye naming an instance: it counts only from the host that announced
// the instance.
TEST_F(MDNSServiceBrowserTest, AGoodbyeCountsOnlyFromTheInstancesOwnHost) {
    struct Case {
        const char* instance;
        const char* net;
        const char* goodbyeFrom;
        bool removed;
    };
    // Each case uses its own subnet. The goodbye is sent twice to check that an ignored goodbye is
    // logged only once.
    const Case cases[] = {
        {"A", "10.0.1", "10.0.9.9", false},
        {"B", "10.0.2", "10.0.2.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        fakes::LogCapture log;
        const std::string host = fmt::format("{}.local", c.instance);
        const std::string own = fmt::format("{}.1", c.net);
        feed(response({ptr(c.instance), srv(c.instance, host, 1), addr(host, own)}), own);
        recorder_->events.clear();
        feed(response({ptr(c.instance, 0)}), c.goodbyeFrom);
        feed(response({ptr(c.instance, 0)}), c.goodbyeFrom);
        loop_.advance(2s);
        EXPECT_EQ(recorder_->events, c.removed ? std::vector<std::string>{fmt::format("remove {}", c.instance)}
                                               : std::vector<std::string>{});
        // The log line names both the goodbye's sender and the address where the device was found.
        EXPECT_EQ(log.count(fmt::format("mDNS: ignored a goodbye from {} for a device found at {}", c.goodbyeFrom, own)),
                  c.removed ? 0u : 1u);
    }
}

// A receiver is bound to the host that announced it (10.0.N.5). Another host (10.0.N.66)
// answering for it, with records of its own or for the receiver's host name, neither
// re-points, keeps nor ends it; it is logged once, without the instance's name. The
// receiver's own goodbye still removes it. A new browse (a reload of the receiver list) holds
// it to that host too: the other host answering first is not taken until the receiver has not
// answered our queries there for the resolve time, and a goodbye there ends that wait.
TEST_F(MDNSServiceBrowserTest, RecordsFromAnotherHostLeaveAReceiverWhereItWasFound) {
    struct Case {
        const char* what;
        // {name} is the instance, {host} its host name, {own} its address, {other} the other host.
        std::vector<std::vector<const char*>> forged;  // packets from the other host, records as
                                                       // "ptr", "ptr0" (goodbye), "srv <target> <port>",
                                                       // "a <name> <address>"
        bool duringResolve;  // forged between the receiver's PTR and its SRV + A
        bool reload = false;     // a new browse first; then the forged packets come before the receiver's
        bool goneThere = false;  // after the reload the receiver no longer answers
    };
    const Case cases[] = {
        {"its own SRV and A for the instance", {{"srv evil.local 8009", "a evil.local {other}"}}, false},
        {"its own SRV and A, while the instance resolves", {{"srv evil.local 8009", "a evil.local {other}"}}, true},
        {"an A for the receiver's host name, then a goodbye", {{"a {host} {other}"}, {"ptr0"}}, false},
        {"an SRV on the receiver's host name and an A for it, then a goodbye",
         {{"srv {host} 9000", "a {host} {other}"}, {"ptr0"}}, false},
        {"an SRV goodbye", {{"srv0 {host} 8009"}}, false},
        {"a PTR renewal and its goodbye", {{"ptr"}, {"ptr0"}}, false},
        {"after a reload, its PTR, SRV and A first", {{"ptr", "srv evil.local 8009", "a evil.local {other}"}}, false,
         true},
        {"after a reload, a goodbye, then its PTR with an A for the receiver's host name",
         {{"ptr0"}, {"ptr", "srv {host} 8009", "a {host} {other}"}}, false, true},
        {"after a reload, its PTR, SRV and A, once the receiver is gone",
         {{"ptr", "srv evil.local 8009", "a evil.local {other}"}}, false, true, true},
    };
    // Numbers each case, giving it its own instance name, host name and subnet, so earlier cases
    // cannot interfere.
    int net = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++net;
        const std::string name = fmt::format("Kitchen{}", net);
        const std::string host = fmt::format("kitchen{}.local", net);
        const std::string own = fmt::format("10.0.{}.5", net);
        const std::string other = fmt::format("10.0.{}.66", net);
        // Replaces every occurrence of each placeholder; find restarts from the beginning after
        // each replacement.
        auto fill = [&](std::string text) {
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"{name}", name}, {"{host}", host},
                                           {"{own}", own}, {"{other}", other}})
                for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
            return text;
        };
        // Turns specs such as "srv {host} 9000" into records. An srv0 is an SRV with TTL 0, and an
        // unknown kind adds nothing.
        auto records = [&](const std::vector<const char*>& spec) {
            std::vector<Record> out;
            for (const char* item : spec) {
                std::istringstream words(fill(item));
                std::string kind, a, b;
                words >> kind >> a >> b;
                if (kind == "ptr") out.push_back(ptr(name));
                if (kind == "ptr0") out.push_back(ptr(name, 0));
                if (kind == "srv" || kind == "srv0") {
                    out.push_back(srv(name, a, uint16_t(std::stoi(b))));
                    if (kind == "srv0") out.back().ttl = 0;
                }
                if (kind == "a") out.push_back(addr(a, b));
            }
            return out;
        };
        fakes::LogCapture log;
        recorder_->events.clear();
        // The receiver's PTR always comes first from its own address. Its SRV and A follow unless
        // the forged packets must land mid-resolve.
        feed(response({ptr(name)}), own);
        if (!c.duringResolve) feed(response({srv(name, host, 8009), addr(host, own)}), own);
        if (c.reload) {
            ASSERT_NO_FATAL_FAILURE(browse());
            recorder_->events.clear();
        }
        for (const auto& packet : c.forged) feed(response(records(packet)), other);
        // On the new browse, 6 s of silence passes the resolve time. The forged set sent again is
        // then taken and resolved at the other host, and the change is logged once.
        if (c.goneThere) {
            loop_.advance(6s);  // our queries go unanswered there
            EXPECT_TRUE(recorder_->events.empty());
            for (const auto& packet : c.forged) feed(response(records(packet)), other);
            loop_.advance(2s);
            EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find " + name,
                                                                   fmt::format("resolve {} {}:8009", name, other)}));
            EXPECT_EQ(log.count("mDNS: a service no longer answers where it was found"), 1u);
            // A goodbye from the host the receiver is now bound to, run past the removal delay,
            // before the next case.
            feed(response({ptr(name, 0)}), other);
            loop_.advance(2s);
            continue;
        }
        // Cases that held back the SRV and A, or reloaded, now get the receiver's full set from
        // its own address.
        if (c.duringResolve || c.reload) feed(response({ptr(name), srv(name, host, 8009), addr(host, own)}), own);
        loop_.advance(2s);
        // Whatever was forged, the result is one find and one resolve at the receiver's own
        // address on port 8009.
        EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find " + name, fmt::format("resolve {} {}:8009", name, own)}));
        EXPECT_EQ(log.count("mDNS: ignored"), 1u) << "once per device";
        EXPECT_EQ(log.count("mDNS: ignored"), log.count(fmt::format("from {} for a device found at {}", other, own)));
        // The instance name must appear in no log line.
        EXPECT_FALSE(log.contains(name));
        EXPECT_FALSE(log.contains("no longer answers"));

        // The receiver's own goodbye is followed 500 ms later by a PTR renewal from the other
        // host. At 1.1 s it is still removed.
        feed(response({ptr(name, 0)}), own);
        loop_.advance(500ms);
        feed(response(records({"ptr"})), other);  // a renewal from elsewhere does not undo it
        loop_.advance(600ms);
        EXPECT_EQ(recorder_->events.back(), "remove " + name);
    }
}

// A renewal from another host does not keep a receiver whose own records have expired.
TEST_F(MDNSServiceBrowserTest, OnlyTheReceiversOwnRenewalsKeepIt) {
    feed(response({ptr("Den", 10), srv("Den", "den.local", 8009), addr("den.local", "10.0.0.5")}), "10.0.0.5");
    loop_.advance(5s);
    feed(response({ptr("Den", 120)}), "10.0.0.66");
    loop_.advance(6s);
    EXPECT_EQ(recorder_->events.back(), "remove Den");
    recorder_->events.clear();
    feed(response({ptr("Den", 10), srv("Den", "den.local", 8009), addr("den.local", "10.0.0.5")}), "10.0.0.5");
    loop_.advance(5s);
    feed(response({ptr("Den", 10)}), "10.0.0.5");
    loop_.advance(6s);
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find Den", "resolve Den 10.0.0.5:8009"}));
}

TEST_F(MDNSServiceBrowserTest, AnInstanceWhoseRecordExpiresIsRemoved) {
    // With a 10 s TTL, the last event at 9 s is still the resolve; by 11 s the record has expired.
    Record shortLived = ptr("Brief", 10);
    feed(response({shortLived, srv("Brief", "brief.local", 1), addr("brief.local", "10.0.0.3")}), "10.0.0.3");
    loop_.advance(9s);
    EXPECT_EQ(recorder_->events.back(), "resolve Brief 10.0.0.3:1");
    loop_.advance(2s);
    EXPECT_EQ(recorder_->events.back(), "remove Brief");
}

TEST_F(MDNSServiceBrowserTest, IgnoresOtherTypesQueriesAndUnrelatedAddresses) {
    Record other = ptr("Printer");
    other.name = MDNSMessage::nameFromString("_ipp._tcp.local");
    other.target = MDNSMessage::nameFromString("Printer._ipp._tcp.local");
    // A PTR for _ipp._tcp is not this browser's type, so neither it nor the printer's address is
    // reported.
    feed(response({other, addr("printer.local", "10.0.0.9")}), "10.0.0.9");
    MDNSMessage query;
    // A PTR inside a query's record list is not taken as an announcement.
    query.records.push_back(ptr("FromAQuery"));  // a known answer inside someone's query
    query.questions.push_back({MDNSMessage::nameFromString("_googlecast._tcp.local"), MDNSMessage::PTR, false});
    feed(query.serialize(), "10.0.0.9");
    EXPECT_TRUE(recorder_->events.empty());
}

// Damaged or hostile packets: each is dropped with a log line and reports nothing, and none
// may read outside the packet (run under the sanitizer build to see that too).
TEST_F(MDNSServiceBrowserTest, MalformedPacketsAreDroppedWithALogLine) {
    const std::vector<uint8_t> good = response({ptr("TV"), srv("TV", "tv.local", 8009), addr("tv.local", "10.0.0.1")});
    // Builds a 12-byte header like the one at the start of good, with the answer count in bytes 6
    // and 7 and every other count zero.
    auto header = [](uint16_t an) {
        return std::vector<uint8_t>{0, 0, 0x84, 0, 0, 0, uint8_t(an >> 8), uint8_t(an), 0, 0, 0, 0};
    };
    auto with = [&](std::vector<uint8_t> head, std::vector<uint8_t> body) {
        head.insert(head.end(), body.begin(), body.end());
        return head;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
    };
    // The huge-count case declares 65535 answers but holds bytes for one. The pointer cases use
    // 0xC0 compression pointers aimed at their own name or past their position.
    std::vector<Case> cases = {
        {"empty", {}},
        {"half a header", {0, 0, 0x84, 0}},
        {"truncated by one byte", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"truncated in the middle", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2))},
        {"huge answer count", with(header(0xFFFF), {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0})},
        {"pointer to itself", with(header(1), {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0})},
        {"pointer forward", with(header(1), {0xC0, 40, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0})},
        {"two pointers in a loop",
         with(header(2), {1, 'a', 0xC0, 16, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0,  //
                          1, 'b', 0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0})},
        {"label past the end", with(header(1), {40, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0})},
        {"label over 63 bytes", with(header(1), [] {
             // Length byte 64 is one more than a label may hold, followed by 64 'x' bytes.
             std::vector<uint8_t> b{63 + 1};
             b.resize(65, 'x');
             b.insert(b.end(), {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0});
             return b;
         }())},
        {"name over 255 bytes", with(header(1), [] {
             // Five 60-byte labels, each with its length byte, make 305 bytes, over the 255-byte
             // name limit although every label is legal.
             std::vector<uint8_t> b;
             for (int i = 0; i < 5; ++i) {
                 b.push_back(60);
                 b.insert(b.end(), 60, 'y');
             }
             b.insert(b.end(), {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0});
             return b;
         }())},
        {"record data past the end", with(header(1), {0, 0, 1, 0, 1, 0, 0, 0, 120, 0xFF, 0xFF, 10, 0, 0, 1})},
        {"A record of 3 bytes", with(header(1), {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 3, 10, 0, 0})},
        {"PTR whose name leaves its data",
         with(header(1), {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 3, 'a', 'b', 'c', 0})},
        {"larger than any mDNS message", std::vector<uint8_t>(MDNSMessage::kMaxMessageSize + 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::LogCapture log;
        // Every case must report nothing and log exactly one line containing "mDNS packet of".
        feed(c.packet, "10.0.0.1");
        EXPECT_TRUE(recorder_->events.empty());
        EXPECT_EQ(log.count("mDNS packet of"), 1u);
    }
    feed(good, "10.0.0.1");  // still browsing afterwards
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find TV", "resolve TV 10.0.0.1:8009"}));
}

// Any host on the link can answer for any name; an address is taken only from the host it
// belongs to, so that no answer sends us to our own loopback or to a third host.
TEST_F(MDNSServiceBrowserTest, TakesAnAddressOnlyFromTheHostItBelongsTo) {
    struct Case {
        const char* what;
        std::vector<Record> records;
        const char* sender;
    };
    feed(response({ptr("TV"), srv("TV", "tv.local", 8009)}), "10.0.0.7");
    const Case ignored[] = {
        {"a third host's address",
         {ptr("TV"), srv("TV", "tv.local", 8009), addr("tv.local", "10.0.0.7")},
         "10.0.0.8"},
        {"our own loopback", {addr("tv.local", "127.0.0.1")}, "10.0.0.8"},
        {"IPv6 over IPv4", {addr("tv.local", "fe80::7")}, "10.0.0.7"},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.what);
        feed(response(c.records), c.sender);
    }
    loop_.advance(2s);  // the resolve questions go out again; nothing has resolved
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find TV"}));

    feed(response({addr("tv.local", "10.0.0.9"), addr("tv.local", "10.0.0.7")}), "10.0.0.7");
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find TV", "resolve TV 10.0.0.7:8009"}));
}

TEST_F(MDNSServiceBrowserTest, InstancesBeyondTheCapAreIgnoredUntilOneGoes) {
    fakes::LogCapture log;
    const size_t flood = MDNSServiceBrowser::kMaxInstances + 44;
    for (size_t i = 0; i < flood; ++i) {
        const std::string name = fmt::format("TV{}", i);
        const std::string address = fmt::format("10.0.{}.{}", i / 200, i % 200 + 1);
        feed(response({ptr(name), srv(name, name + ".local", 8009), addr(name + ".local", address)}),
             address);
    }
    const auto count = [&](const char* prefix) {
        return size_t(std::count_if(recorder_->events.begin(), recorder_->events.end(),
                                    [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    };
    EXPECT_EQ(count("find "), MDNSServiceBrowser::kMaxInstances);
    EXPECT_EQ(count("resolve "), MDNSServiceBrowser::kMaxInstances);
    // The cap is logged once, not once per refused instance.
    EXPECT_EQ(log.count("services known, ignoring further ones"), 1u);

    feed(response({ptr("TV0", 0)}), "10.0.0.1");
    loop_.advance(1100ms);
    recorder_->events.clear();
    feed(response({ptr("Late"), srv("Late", "late.local", 8009), addr("late.local", "10.9.9.9")}),
         "10.9.9.9");
    EXPECT_EQ(recorder_->events, (std::vector<std::string>{"find Late", "resolve Late 10.9.9.9:8009"}));
}

TEST(MDNSMessage, ReadsCompressedNamesAndRoundTripsQueries) {
    // A PTR whose target points back into the question name.
    std::vector<uint8_t> packet = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0,
                                   11, '_', 'g', 'o', 'o', 'g', 'l', 'e', 'c', 'a', 's', 't',
                                   4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,
                                   0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 5, 2, 'T', 'V', 0xC0, 12};
    // Hand-built response with one question and one answer. The answer's name is a pointer to
    // offset 12, the question name, and its 5-byte PTR data is the label TV followed by another
    // pointer to 12.
    auto m = MDNSMessage::parse(packet.data(), packet.size());
    ASSERT_TRUE(m);
    ASSERT_EQ(m->records.size(), 1u);
    EXPECT_EQ(MDNSMessage::nameToString(m->records[0].target), "TV._googlecast._tcp.local.");
    // Name comparison ignores letter case.
    EXPECT_TRUE(MDNSMessage::sameName(m->records[0].name, MDNSMessage::nameFromString("_GoogleCast._TCP.local")));

    MDNSMessage q;
    // A query whose question sets unicastResponse must keep that flag, its type and its
    // non-response header through serialize and parse.
    q.questions.push_back({MDNSMessage::nameFromString("x.local"), MDNSMessage::AAAA, true});
    const auto bytes = q.serialize();
    auto back = MDNSMessage::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->isResponse);
    ASSERT_EQ(back->questions.size(), 1u);
    EXPECT_EQ(back->questions[0].type, MDNSMessage::AAAA);
    EXPECT_TRUE(back->questions[0].unicastResponse);
}

}  // namespace
}  // namespace orv
