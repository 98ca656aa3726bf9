/*
 * Tests the SSDP provider that finds LG webOS TVs, in two settings. The table tests feed datagrams
 * straight to handleDatagram and answer each description fetch by hand through a fake HTTP client,
 * while a manual run loop runs the callbacks and timers. Reports is the delegate in both settings:
 * it turns found, lost and error callbacks into strings and answers, or holds back, the address
 * checks the provider asks for. These tests cover which answers start a fetch, one fetch per
 * service, refetching after unusable descriptions, goodbyes, moves to another address, and stop
 * and start. The peer test runs a node-ssdp announcer inside a private network namespace and
 * checks the same flow over real sockets.
 */
#include "OVLDLNA/Families/LG/SSDPDiscoveryProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "fakes/FakeHttpClient.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/NetworkNamespace.h"
#include "fakes/NodePeer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Missing fields print as "?", so a test can compare the whole event list as plain strings. The
// mutex guards events, last, checked and pending, because the peer tests read the list from the
// test thread while discovery runs on the network loop's thread.
struct Reports : DiscoveryProviderDelegate {
    void didFindWebOSService(const ServiceDescription& s) override {
        // The expected strings carry "[LG] webOS TV" where kDescription has spaces around it, so
        // the reported friendly name is trimmed.
        add("found " + s.UUID.value_or("?") + " " + s.address.value_or("?") + " " + s.friendlyName.value_or("?"));
        std::lock_guard lock(mutex);
        last = s;
    }
    void didLoseWebOSService(const ServiceDescription& s) override {
        add("lost " + s.UUID.value_or("?") + " " + s.serviceId.value_or("?"));
    }
    void didFailWithError(const std::string& e) override { add("error " + e); }
    // Answers at once with `verdict` (or the address's own in `verdictAt`), or keeps the answer
    // for the test when there is none.
    void checkNewAddress(const std::string& uuid, const std::string& address, std::function<void(bool)> done) override {
        check(uuid + " " + address, address, std::move(done));
    }
    // A true answer makes the provider also call checkHeldAddress on the old address before it
    // moves a record.
    bool holdsCheckFor(const std::string&) override { return paired; }
    void checkHeldAddress(const std::string& uuid, const std::string& address, std::function<void(bool)> done) override {
        check("held " + uuid + " " + address, address, std::move(done));
    }
    // Each request is logged, including held ones. A verdict for that specific address wins over
    // the shared verdict. With neither set, done is parked in pending for the test to call later.
    // The lock is released before done runs, because done may lead back into add, which takes the
    // same non-recursive mutex.
    void check(std::string what, const std::string& address, std::function<void(bool)> done) {
        std::unique_lock lock(mutex);
        checked.push_back(std::move(what));
        const auto own = verdictAt.find(address);
        const auto answer = own != verdictAt.end() ? std::optional<bool>(own->second) : verdict;
        if (!answer) {
            pending.push_back(std::move(done));
            return;
        }
        lock.unlock();
        done(*answer);
    }
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::string> events;
    ServiceDescription last;
    // Defaults to true, so a new address passes the check unless a case says otherwise.
    std::optional<bool> verdict = true;
    std::map<std::string, bool> verdictAt;
    bool paired = false;  // a check of our own: a paired TV's key
    std::vector<std::string> checked;
    std::vector<std::function<void(bool)>> pending;
};

// One service on the device and two on its sub-device, which gives the three serviceList entries
// expected later. There is no UDN; describing adds one.
const char* kDescription =
    "<?xml version=\"1.0\"?><root><device><friendlyName> [LG] webOS TV </friendlyName>"
    "<manufacturer>LG Electronics</manufacturer><modelName>LG Smart TV</modelName><modelNumber>43UK</modelNumber>"
    "<serviceList><service><serviceType>urn:lge-com:service:webos-second-screen:1</serviceType></service></serviceList>"
    "<deviceList><device><serviceList><service><serviceType>av</serviceType></service><service><serviceType>rc"
    "</serviceType></service></serviceList></device></deviceList></device></root>";

// The description above, naming its device.
std::string describing(const std::string& udn) {
    // find always succeeds here because kDescription contains "<friendlyName>", so the UDN lands
    // inside the device element.
    std::string d = kDescription;
    return d.insert(d.find("<friendlyName>"), "<UDN>" + udn + "</UDN>");
}

// An empty usn or location leaves that header out, which is how the "no USN" and "no LOCATION"
// cases are made. By default the answer names the webOS filter and a description at 10.0.0.7.
std::string answer(const std::string& usn, const std::string& location = "http://10.0.0.7:1234/desc.xml",
                   const std::string& st = SSDPDiscoveryProvider::kServiceFilter, const std::string& status = "200 OK") {
    std::string d = "HTTP/1.1 " + status + "\r\nCACHE-CONTROL: max-age=1800\r\nST: " + st + "\r\n";
    if (!usn.empty()) d += "USN: " + usn + "\r\n";
    if (!location.empty()) d += "LOCATION: " + location + "\r\n";
    return d + "\r\n";
}

std::string notify(const std::string& nts, const std::string& usn = "uuid:tv-1::urn:lge-com:service:webos-second-screen:1",
                   const std::string& location = "http://10.0.0.7:1234/desc.xml") {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:lge-com:service:webos-second-screen:1\r\nNTS: " +
           nts + "\r\nUSN: " + usn + "\r\nLOCATION: " + location + "\r\n\r\n";
}

// Its key, as keyFromUSN reads it, is "tv-1", which is the UUID in the expected found and lost
// strings.
const std::string kUSN = "uuid:tv-1::urn:lge-com:service:webos-second-screen:1";

// A provider fed datagrams directly, with descriptions answered by the test. Its searches go
// to a loopback port nobody listens on.
class SSDPDiscoveryProviderTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        network_.start();
        makeProvider();
    }
    // Fresh client and delegate each time, so a table case never sees requests or events from an
    // earlier case.
    void makeProvider() {
        http_ = std::make_shared<fakes::FakeHttpClient>();
        reports_ = std::make_shared<Reports>();
        SSDPDiscoveryProvider::Config c;
        c.io = &network_.ioContext();
        c.loop = &loop_;
        c.http = http_;
        c.search.groupAddress = "127.0.0.1";
        c.search.port = 9;
        c.search.interfaceAddress = "127.0.0.1";
        c.search.listenForNotify = false;
        provider_ = SSDPDiscoveryProvider::create(c, reports_);
    }
    void TearDown() override {
        provider_.reset();
        network_.stop();
    }
    // Running the loop until idle lets the provider's posted work, such as starting a fetch,
    // finish before the test asserts.
    void hear(const std::string& datagram, const std::string& sender = "10.0.0.7") {
        provider_->handleDatagram(datagram, sender);
        loop_.runUntilIdle();
    }
    // i is the request's index in the fake client's send order, starting at 0.
    void describe(size_t i, int status = 200, const std::string& body = kDescription) {
        http_->respond(i, status, body);
        loop_.runUntilIdle();
    }

    platform::AsioRunLoop network_{"ssdp-table-network"};
    platform::ManualRunLoop loop_;
    std::shared_ptr<fakes::FakeHttpClient> http_ = std::make_shared<fakes::FakeHttpClient>();
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    std::shared_ptr<SSDPDiscoveryProvider> provider_;
};

TEST_F(SSDPDiscoveryProviderTableTest, WhichAnswersStartADescriptionFetch) {
    struct Case {
        const char* what;
        std::string datagram;
        std::string sender;
        const char* fetched;  // null: no fetch
    };
    const Case cases[] = {
        {"search answer with a full USN", answer(kUSN), "10.0.0.7", "http://10.0.0.7:1234/desc.xml"},
        {"search answer with a bare USN", answer("uuid:tv-1"), "10.0.0.7", "http://10.0.0.7:1234/desc.xml"},
        {"alive announcement", notify("ssdp:alive"), "10.0.0.7", "http://10.0.0.7:1234/desc.xml"},
        {"another service type", answer(kUSN, "http://10.0.0.7:1234/desc.xml", "urn:dial-multiscreen-org:service:dial:1"),
         "10.0.0.7", nullptr},
        {"status other than 200", answer(kUSN, "http://10.0.0.7:1234/desc.xml", SSDPDiscoveryProvider::kServiceFilter,
                                         "404 Not Found"),
         "10.0.0.7", nullptr},
        {"another searcher's M-SEARCH", SSDPDiscoveryProvider::searchDatagram(), "10.0.0.7", nullptr},
        {"no LOCATION", answer(kUSN, ""), "10.0.0.7", nullptr},
        {"LOCATION on another host", answer(kUSN, "http://10.0.0.99/desc.xml"), "10.0.0.7", nullptr},
        {"LOCATION on a name that starts with the sender's address",
         answer(kUSN, "http://10.0.0.7.evil:1234/desc.xml"), "10.0.0.7", nullptr},
        {"LOCATION on the sender's address run into a name", answer(kUSN, "http://10.0.0.7uuid:/desc.xml"),
         "10.0.0.7", nullptr},
        {"LOCATION with user info", answer(kUSN, "http://evil@10.0.0.7:1234/desc.xml"), "10.0.0.7", nullptr},
        {"LOCATION with the sender's address as user info", answer(kUSN, "http://10.0.0.7@10.0.0.99/desc.xml"),
         "10.0.0.7", nullptr},
        {"LOCATION that is not http", answer(kUSN, "file:///etc/passwd"), "10.0.0.7", nullptr},
        {"no USN", answer(""), "10.0.0.7", nullptr},
        {"USN too short", answer("uuid"), "10.0.0.7", nullptr},
        {"USN with an empty key", answer("uuid:::urn:x"), "10.0.0.7", nullptr},
    };
    // Every fetch is pinned to the sender's address, never follows redirects and caps the response
    // at 256 KiB. The LOCATION cases show that the host must equal the sender's address exactly: a
    // name that merely starts with it, user info and schemes other than http all stop the fetch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeProvider();
        hear(c.datagram, c.sender);
        if (c.fetched) {
            ASSERT_EQ(http_->requestCount(), 1u);
            EXPECT_EQ(http_->request(0).url, c.fetched);
            EXPECT_EQ(http_->request(0).onlyAddress, c.sender);
            EXPECT_FALSE(http_->request(0).followRedirects);
            EXPECT_LE(http_->request(0).maxResponseBytes, 256u * 1024);
            describe(0);
            EXPECT_EQ(reports_->all(), std::vector<std::string>{"found tv-1 10.0.0.7 [LG] webOS TV"});
        } else {
            EXPECT_EQ(http_->requestCount(), 0u);
        }
    }
}

TEST_F(SSDPDiscoveryProviderTableTest, AServiceIsFetchedOnceAndReportedOnce) {
    hear(answer(kUSN));
    // While the first fetch is still open, a repeat answer starts nothing.
    hear(answer(kUSN));  // still pending: no second fetch
    ASSERT_EQ(http_->requestCount(), 1u);
    describe(0);
    for (int i = 0; i < 6; ++i) hear(answer(kUSN));
    EXPECT_EQ(http_->requestCount(), 1u);
    EXPECT_EQ(reports_->all().size(), 1u);
    const auto record = reports_->last;
    // The port is 3001, not the 1234 in LOCATION, while commandURL keeps LOCATION as received.
    EXPECT_EQ(record.port, 3001u);
    EXPECT_EQ(record.serviceId, "webOS TV");
    EXPECT_EQ(record.type, SSDPDiscoveryProvider::kServiceFilter);
    EXPECT_EQ(record.modelNumber, "43UK");
    EXPECT_EQ(record.commandURL, "http://10.0.0.7:1234/desc.xml");
    EXPECT_EQ(record.serviceList.size(), 3u) << "the device's and its direct sub-device's services";
}

TEST_F(SSDPDiscoveryProviderTableTest, ADescriptionThatCannotBeUsedIsFetchedAgainOnTheNextAnswer) {
    struct Case {
        const char* what;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"not XML", 200, "<root><device>"},
        {"no root.device", 200, "<root><specVersion/></root>"},
        {"an error status", 500, kDescription},
    };
    // Counts fake-client requests, so each retry is answered at its own index.
    size_t request = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left no usable record, so this answer fetches again.
        hear(answer(kUSN));
        ASSERT_EQ(http_->requestCount(), request + 1);
        describe(request++, c.status, c.body);
        for (const auto& e : reports_->all()) EXPECT_EQ(e.find("passwd"), std::string::npos);
    }
    // After three failures, a good description brings exactly one new report.
    const size_t reportsBefore = reports_->all().size();
    hear(answer(kUSN));
    ASSERT_EQ(http_->requestCount(), request + 1);
    describe(request);
    EXPECT_EQ(reports_->all().size(), reportsBefore + 1);
}

TEST_F(SSDPDiscoveryProviderTableTest, ADocumentTypeIsNeverExpanded) {
    hear(answer(kUSN));
    describe(0, 200,
             "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><root><device>"
             "<friendlyName>&x;</friendlyName></device></root>");
    ASSERT_EQ(reports_->all().size(), 1u);
    // The report is still made, but its friendly name lacks text the named file would hold, so the
    // external entity was not read.
    EXPECT_EQ(reports_->last.friendlyName->find("root:"), std::string::npos);
}

TEST_F(SSDPDiscoveryProviderTableTest, DeparturesMovesAndSilence) {
    hear(answer(kUSN));
    describe(0);
    hear(notify("ssdp:byebye"));
    // The lost line carries the serviceId rather than an address, which is why it reads "webOS
    // TV".
    EXPECT_EQ(reports_->all().back(), "lost tv-1 webOS TV");
    hear(notify("ssdp:byebye"));  // already gone: reported once
    EXPECT_EQ(reports_->all().size(), 2u);

    // Back at a new address, where the old one no longer answers: described there and
    // reported again with it.
    hear(answer(kUSN));
    describe(1);
    hear(answer(kUSN, "http://10.0.0.8:1234/desc.xml"), "10.0.0.8");
    ASSERT_EQ(http_->requestCount(), 3u);
    EXPECT_EQ(http_->request(2).url, "http://10.0.0.7:1234/desc.xml");
    http_->fail(2, "Connection refused");
    loop_.runUntilIdle();
    ASSERT_EQ(http_->requestCount(), 4u);
    EXPECT_EQ(http_->request(3).url, "http://10.0.0.8:1234/desc.xml");
    describe(3);
    EXPECT_EQ(reports_->all().back(), "found tv-1 10.0.0.8 [LG] webOS TV");
    ASSERT_EQ(provider_->foundServices().size(), 1u);
    EXPECT_EQ(provider_->foundServices().front().address, "10.0.0.8");

    // Silence for a minute ends it, on the search passes of the virtual clock.
    provider_->startDiscovery();
    // Passes run on the virtual clock. The answer at 50 s is 50 s old at 100 s and is kept; at 120
    // s it is 70 s old and the TV is reported lost.
    loop_.advance(50s);
    hear(answer(kUSN, "http://10.0.0.8:1234/desc.xml"), "10.0.0.8");
    loop_.advance(50s);
    EXPECT_EQ(reports_->all().back(), "found tv-1 10.0.0.8 [LG] webOS TV") << "answered 50 s ago: kept";
    loop_.advance(20s);
    EXPECT_EQ(reports_->all().back(), "lost tv-1 webOS TV");
    provider_->stopDiscovery();
}

// A goodbye heard while the TV's description is being read ends that reading only when it
// comes from the TV's own address.
TEST_F(SSDPDiscoveryProviderTableTest, AGoodbyeDuringTheDescriptionFetchCountsOnlyFromTheTV) {
    struct Case {
        const char* sender;
        std::vector<std::string> reports;
    };
    // From another host, the goodbye is ignored and the fetch ends in a report. From the TV's own
    // address, it drops the fetch, so nothing is found.
    const Case cases[] = {
        {"10.0.0.8", {"found tv-1 10.0.0.7 [LG] webOS TV"}},
        {"10.0.0.7", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        makeProvider();
        hear(answer(kUSN));
        hear(notify("ssdp:byebye"), c.sender);
        describe(0);
        EXPECT_EQ(reports_->all(), c.reports);
    }
}

// Any host can repeat a known TV's USN: the TV moves to it only once its own address no
// longer describes it, with one look at that address at a time, and a look that found the
// TV in place does not count for the next answer from elsewhere, whose look may find it gone.
// The same holds after a reload, before the TV's own answer lists it again.
TEST_F(SSDPDiscoveryProviderTableTest, AnotherHostRepeatingAKnownUSNGetsTheTVOnlyOnceItsAddressNoLongerDescribesIt) {
    const std::string here = "http://10.0.0.7:1234/desc.xml";
    const std::string elsewhere = "http://10.0.0.8:1234/desc.xml";
    struct Case {
        const char* what;
        int status;  // 0: no answer at all
        std::string body;
        bool moves;
    };
    const Case cases[] = {
        {"still describes the TV", 200, describing("uuid:tv-1"), false},
        {"no longer answers", 0, "", true},
        {"describes another TV", 200, describing("uuid:tv-2"), true},
        {"describes a TV whose id only starts with the same", 200, describing("uuid:tv-10"), true},
        {"answers with an error", 500, describing("uuid:tv-1"), true},
    };
    // Every case runs twice, without and with a stop and start between the listing and the other
    // host's answers.
    for (const bool reload : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (reload ? ", after a reload" : ""));
        makeProvider();
        hear(answer(kUSN));
        describe(0, 200, describing("uuid:tv-1"));
        if (reload) {
            provider_->stopDiscovery();
            provider_->startDiscovery();
        }
        for (int i = 0; i < 3; ++i) hear(answer(kUSN, elsewhere), "10.0.0.8");
        ASSERT_EQ(http_->requestCount(), 2u) << "one look at a time";
        EXPECT_EQ(http_->request(1).url, here);
        EXPECT_EQ(http_->request(1).onlyAddress, "10.0.0.7");
        if (c.status) http_->respond(1, c.status, c.body);
        else http_->fail(1, "Connection refused");
        loop_.runUntilIdle();
        // Index of the fetch from 10.0.0.8. It is 2 when the first look finds the TV gone, and 3
        // when the first look finds it in place and a second look is needed.
        size_t fetch = 2;
        if (!c.moves) {
            EXPECT_EQ(http_->requestCount(), 2u);
            EXPECT_EQ(reports_->all().size(), 1u);
            if (reload) {
                EXPECT_TRUE(provider_->foundServices().empty()) << "listed nowhere until the TV answers";
            } else {
                EXPECT_EQ(provider_->foundServices().front().address, "10.0.0.7");
                hear(answer(kUSN));
                EXPECT_EQ(http_->requestCount(), 2u) << "the TV's own answers change nothing";
            }
            hear(answer(kUSN, elsewhere), "10.0.0.8");
            ASSERT_EQ(http_->requestCount(), 3u);
            EXPECT_EQ(http_->request(2).url, here) << "the next answer from elsewhere looks again";
            // The earlier look that found the TV does not cover this answer, so this look decides
            // again, and its failure lets the move go ahead.
            http_->fail(2, "Connection refused");  // the TV has gone meanwhile
            loop_.runUntilIdle();
            fetch = 3;
        }
        ASSERT_EQ(http_->requestCount(), fetch + 1);
        EXPECT_EQ(http_->request(fetch).url, elsewhere);
        EXPECT_EQ(http_->request(fetch).onlyAddress, "10.0.0.8");
        describe(fetch, 200, describing("uuid:tv-1"));
        EXPECT_EQ(reports_->all(),
                  (std::vector<std::string>{"found tv-1 10.0.0.7 [LG] webOS TV", "found tv-1 10.0.0.8 [LG] webOS TV"}));
        hear(answer(kUSN, elsewhere), "10.0.0.8");
        EXPECT_EQ(http_->requestCount(), fetch + 1) << "settled where it moved";
    }
}

// Another host's hello for a known TV: the record stays at the TV's address, and that host's
// goodbye does not count, until a look at the old address finds the TV gone and the
// delegate's own check at the new one (a paired TV's key) has passed; one look at a time.
// For a paired TV the key decides instead of the description: the record moves once the new
// address shows the key and the old one does not, even while the old one still describes it
// (whoever first answered for the TV). The TV's own goodbye still ends it. A reload (a stop
// and a start, as on a network change) lists the TV nowhere, yet holds it where it was listed
// by the same checks, whoever answers first: the TV's own answer lists it there again.
TEST_F(SSDPDiscoveryProviderTableTest, AKnownTVsRecordMovesOnlyOnceOurOwnChecksPass) {
    const std::string elsewhere = "http://10.0.0.8:1234/desc.xml";
    struct Case {
        const char* what;
        bool paired;
        bool oldAddressDescribesIt;
        // With no value, Reports parks the check in pending, so the provider is left waiting on
        // it.
        std::optional<bool> verdict;  // at the new address; none: the delegate's check is still under way
        std::optional<bool> heldVerdict;  // at the old address, for a paired TV
        std::vector<std::string> checked;
        bool moves;
        bool reload = false;  // between the TV's listing and the other host's answer
    };
    const Case cases[] = {
        {"still described where it was found", false, true, true, {}, {}, false},
        {"gone from there, the delegate's check fails", false, false, false, {}, {"tv-1 10.0.0.8"}, false},
        {"gone from there, the delegate's check under way", false, false, std::nullopt, {}, {"tv-1 10.0.0.8"}, false},
        {"gone from there, the delegate's check passes", false, false, true, {}, {"tv-1 10.0.0.8"}, true},
        {"paired, still described there, the key shown here and not there", true, true, true, false,
         {"tv-1 10.0.0.8", "held tv-1 10.0.0.7"}, true},
        {"paired, the key shown here and there", true, true, true, true, {"tv-1 10.0.0.8", "held tv-1 10.0.0.7"},
         false},
        {"paired, the key not shown here", true, true, false, false, {"tv-1 10.0.0.8"}, false},
        {"paired, the key shown here, the look there under way", true, true, true, std::nullopt,
         {"tv-1 10.0.0.8", "held tv-1 10.0.0.7"}, false},
        {"reloaded, still described where it was found", false, true, true, {}, {}, false, true},
        {"reloaded, gone from there, the delegate's check fails", false, false, false, {}, {"tv-1 10.0.0.8"}, false,
         true},
        {"reloaded, gone from there, the delegate's check under way", false, false, std::nullopt, {},
         {"tv-1 10.0.0.8"}, false, true},
        {"reloaded, gone from there, the delegate's check passes", false, false, true, {}, {"tv-1 10.0.0.8"}, true,
         true},
        {"reloaded, paired, the key shown here and not there", true, true, true, false,
         {"tv-1 10.0.0.8", "held tv-1 10.0.0.7"}, true, true},
        {"reloaded, paired, the key shown here and there", true, true, true, true,
         {"tv-1 10.0.0.8", "held tv-1 10.0.0.7"}, false, true},
        {"reloaded, paired, the key not shown here", true, true, false, false, {"tv-1 10.0.0.8"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeProvider();
        reports_->paired = c.paired;
        reports_->verdict = c.verdict;
        // Paired cases clear the shared verdict, so any address without its own verdict stays
        // pending. That is how "the look there under way" is made.
        if (c.paired) {  // each address answers for itself; a look with no verdict stays under way
            reports_->verdict = std::nullopt;
            if (c.verdict) reports_->verdictAt["10.0.0.8"] = *c.verdict;
            if (c.heldVerdict) reports_->verdictAt["10.0.0.7"] = *c.heldVerdict;
        }
        hear(answer(kUSN));
        describe(0, 200, describing("uuid:tv-1"));
        if (c.reload) {
            provider_->stopDiscovery();
            provider_->startDiscovery();
        }
        hear(notify("ssdp:alive", kUSN, elsewhere), "10.0.0.8");
        // Only unpaired TVs get a description look at the old address. For a paired TV the key
        // checks decide instead, so request 1 is the fetch at the new address when it moves.
        if (!c.paired) {
            ASSERT_EQ(http_->requestCount(), 2u);
            EXPECT_EQ(http_->request(1).url, "http://10.0.0.7:1234/desc.xml") << "the first look is at the old address";
            if (c.oldAddressDescribesIt) http_->respond(1, 200, describing("uuid:tv-1"));
            else http_->fail(1, "Connection refused");
            loop_.runUntilIdle();
        }
        EXPECT_EQ(reports_->checked, c.checked);
        hear(notify("ssdp:alive", kUSN, elsewhere), "10.0.0.8");
        if (c.moves) {
            // 2 for paired (first fetch plus new address), 3 for unpaired (plus the look at the
            // old address).
            ASSERT_EQ(http_->requestCount(), c.paired ? 2u : 3u) << "no description asked of the old address";
            const size_t fetch = http_->requestCount() - 1;
            EXPECT_EQ(http_->request(fetch).url, elsewhere);
            EXPECT_EQ(http_->request(fetch).onlyAddress, "10.0.0.8");
            describe(fetch, 200, describing("uuid:tv-1"));
            EXPECT_EQ(reports_->all().back(), "found tv-1 10.0.0.8 [LG] webOS TV");
            EXPECT_EQ(provider_->foundServices().front().address, "10.0.0.8");
            continue;
        }
        if (!c.verdict) {
            EXPECT_EQ(http_->requestCount(), 2u) << "one look at a time";
        }
        if (!c.verdict || (c.paired && !c.heldVerdict)) {
            EXPECT_EQ(reports_->checked, c.checked) << "one look at a time";
        }
        // A goodbye from the other host does not end a record still held at 10.0.0.7.
        hear(notify("ssdp:byebye", kUSN, elsewhere), "10.0.0.8");
        if (c.reload) {
            EXPECT_TRUE(provider_->foundServices().empty());
            hear(answer(kUSN));
            const size_t fetch = http_->requestCount() - 1;
            EXPECT_EQ(http_->request(fetch).onlyAddress, "10.0.0.7");
            describe(fetch, 200, describing("uuid:tv-1"));
        }
        ASSERT_EQ(provider_->foundServices().size(), 1u);
        EXPECT_EQ(provider_->foundServices().front().address, "10.0.0.7");
        const std::vector<std::string> listedHere(c.reload ? 2 : 1, "found tv-1 10.0.0.7 [LG] webOS TV");
        EXPECT_EQ(reports_->all(), listedHere);

        hear(notify("ssdp:byebye"), "10.0.0.7");
        EXPECT_EQ(reports_->all().back(), "lost tv-1 webOS TV");
        // Each parked check is answered with the value that would have moved the record, after the
        // TV has already said goodbye. The list stays empty and no further event appears.
        for (auto& done : std::exchange(reports_->pending, {})) done(c.paired ? false : true);  // too late: counts for nothing
        loop_.runUntilIdle();
        EXPECT_TRUE(provider_->foundServices().empty());
        EXPECT_EQ(reports_->all().size(), listedHere.size() + 1);
    }
}

TEST_F(SSDPDiscoveryProviderTableTest, StoppingForgetsEveryServiceSoTheNextStartReportsItAgain) {
    provider_->startDiscovery();
    hear(answer(kUSN));
    describe(0);
    provider_->stopDiscovery();
    EXPECT_TRUE(provider_->foundServices().empty());
    // Stopping empties foundServices without a lost report, so the next start's answer fetches and
    // reports the TV again.
    EXPECT_EQ(reports_->all().size(), 1u) << "no loss is reported for a stop";
    provider_->startDiscovery();
    hear(answer(kUSN));
    ASSERT_EQ(http_->requestCount(), 2u);
    describe(1);
    EXPECT_EQ(reports_->all().size(), 2u);
    provider_->stopDiscovery();
}

TEST_F(SSDPDiscoveryProviderTableTest, MalformedDatagramsAreDropped) {
    const std::string cases[] = {
        "",
        "\r\n\r\n",
        "HTTP/1.1 200 OK",
        "HTTP/1.1 2000 OK\r\nST: urn:lge-com:service:webos-second-screen:1\r\n\r\n",
        std::string("HTTP/1.1 200 OK\r\nST: urn:lge-com:service:webos-second-screen:1\r\nUSN: uuid:a\0b::x\r\n\r\n", 70),
        "HTTP/1.1 200 OK\r\nST urn:lge-com:service:webos-second-screen:1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nST: urn:lge-com:service:webos-second-screen:1\r\nUSN: uuid:" + std::string(5000, 'k') +
            "::x\r\nLOCATION: http://10.0.0.7/\r\n\r\n",
        "HTTP/1.1 200 OK\r\nST: urn:lge-com:service:webos-second-screen:1\r\nUSN: uuid:\xff\xfe::x\r\nLOCATION: "
        "http://10.0.0.7:99999999999/\r\n\r\n",
        "NOTIFY * HTTP/1.1\r\nNT: urn:lge-com:service:webos-second-screen:1\r\nNTS: ssdp:byebye\r\n\r\n",
        std::string(70000, 'A'),
    };
    // The datagrams arrive one after another on the same provider, so none may leave state that
    // makes a later one start a fetch or report.
    for (const auto& datagram : cases) hear(datagram);
    EXPECT_EQ(http_->requestCount(), 0u);
    EXPECT_TRUE(reports_->all().empty());
}

// Passes requests to a real client and counts the ones that have ended.
class CountingHttpClient final : public platform::HttpClient {
public:
    explicit CountingHttpClient(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
    void send(platform::HttpRequest request, Completion completion) override {
        ++sent;
        inner_->send(std::move(request), [this, completion](platform::HttpResponse response) {
            completion(std::move(response));
            ++ended;
        });
    }
    std::atomic<size_t> sent{0};
    std::atomic<size_t> ended{0};

private:
    std::shared_ptr<platform::HttpClient> inner_;
};

// Answers whose LOCATION only starts with the sender's address, with the names they hold
// answered by a loopback service of ours (as a hosts file would): it is never asked.
TEST_F(SSDPDiscoveryProviderTableTest, AHostThatOnlyStartsWithTheSendersAddressIsNeverAsked) {
    fakes::LoopbackHttpServer ours({}, "127.0.0.2");
    ours.setHandler([](const fakes::LoopbackHttpServer::Request&) {
        return fakes::LoopbackHttpServer::Reply{200, kDescription, {}};
    });
    const std::string port = std::to_string(ours.port());
    platform::CurlHttpClient::Options options;
    // Each entry follows curl's connect-to form, host:port:address:port, and sends both names to
    // the loopback service on 127.0.0.2. A fetch of either LOCATION would therefore reach it and
    // be recorded.
    options.connectTo = {"127.0.0.1.evil:" + port + ":127.0.0.2:" + port, "127.0.0.1uuid:80:127.0.0.2:" + port};
    auto counting = std::make_shared<CountingHttpClient>(std::make_shared<platform::CurlHttpClient>(options));
    SSDPDiscoveryProvider::Config c;
    c.io = &network_.ioContext();
    c.loop = &loop_;
    c.http = counting;
    provider_ = SSDPDiscoveryProvider::create(c, reports_);

    hear(answer(kUSN, "http://127.0.0.1.evil:" + port + "/desc.xml"), "127.0.0.1");
    hear(notify("ssdp:alive", "uuid:tv-2::urn:lge-com:service:webos-second-screen:1", "http://127.0.0.1uuid:/desc.xml"),
         "127.0.0.1");
    // Waits up to 20 s for any request to end, then runs the loop so its completions are delivered
    // before the checks.
    EXPECT_TRUE(fakes::waitUntil([&] { return counting->ended == counting->sent; }, 20s));
    loop_.runUntilIdle();
    EXPECT_TRUE(ours.requests().empty());
    EXPECT_TRUE(reports_->all().empty());
}

TEST(SSDPDiscoveryProvider, SearchDatagramAndKeys) {
    EXPECT_EQ(SSDPDiscoveryProvider::searchDatagram(),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\n"
              "ST: urn:lge-com:service:webos-second-screen:1\r\n\r\n");
    // The key ends before the last "::", so earlier "::" stay in it. A USN without "::" keeps
    // everything after the prefix.
    EXPECT_EQ(SSDPDiscoveryProvider::keyFromUSN("uuid:abc::urn:lge-com:service:webos-second-screen:1"), "abc");
    EXPECT_EQ(SSDPDiscoveryProvider::keyFromUSN("uuid:abc"), "abc");
    EXPECT_EQ(SSDPDiscoveryProvider::keyFromUSN("xuuid:a::b::c"), "a::b");
}

// The independent announcer in a namespace of the test's own: search, answer, description,
// goodbye, all over real sockets that cannot leave the namespace.
class SSDPDiscoveryProviderPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ns_ = fakes::NetworkNamespace::create(&why);
        // Without a namespace, or without the veth pair below, the test is marked as lacking its
        // peer instead of running.
        if (!ns_) ORV_PEER_UNAVAILABLE(why);
        // node-ssdp uses only interfaces that are not loopback: a veth pair with both ends
        // inside the namespace.
        if (!ns_->ip("link add v0 type veth peer name v1") || !ns_->ip("addr add 10.77.0.1/24 dev v0") ||
            !ns_->ip("link set v1 up") || !ns_->ip("link set v0 up multicast on") ||
            !ns_->ip("route add 224.0.0.0/4 dev v0"))
            ORV_PEER_UNAVAILABLE("no veth pair in the namespace");
        // The scope holds the test thread in the namespace while the network loop starts, so that
        // loop's thread and its sockets belong there.
        fakes::NetworkNamespace::Scope inside(*ns_);
        ASSERT_TRUE(inside.entered());
        network_.start();  // its thread stays in the namespace
        http_ = std::make_shared<platform::CurlHttpClient>();
    }
    void TearDown() override {
        if (provider_) provider_->stopDiscovery();
        provider_.reset();
        network_.stop();
        http_.reset();
        peer_.reset();
    }

    bool startPeer(const std::vector<std::string>& args) {
        std::string why;
        // Waits for the peer to print "listening" before returning, and runs it inside the test's
        // namespace.
        peer_ = fakes::NodePeer::start("lgtv", "ssdp-tv.js", args, "node-ssdp", &why, "listening", ns_->name());
        if (!peer_) ADD_FAILURE() << why;
        return peer_ != nullptr;
    }

    void startProvider() {
        SSDPDiscoveryProvider::Config c;
        c.io = &network_.ioContext();
        c.loop = &loop_;
        c.http = http_;
        // The v0 address, so searches leave by the veth end that carries the multicast route.
        c.search.interfaceAddress = "10.77.0.1";
        provider_ = SSDPDiscoveryProvider::create(c, reports_);
        // startDiscovery opens its sockets here, so it must run inside the namespace.
        fakes::NetworkNamespace::Scope inside(*ns_);
        provider_->startDiscovery();
    }

    bool waitFor(const std::string& event) {
        return fakes::waitUntil(
            [&] {
                // Results reach the delegate only through loop_, so each poll runs it before
                // scanning the events. The wait gives up after 10 s.
                loop_.runUntilIdle();
                for (const auto& e : reports_->all())
                    if (e == event) return true;
                return false;
            },
            10s);
    }

    std::unique_ptr<fakes::NetworkNamespace> ns_;
    platform::AsioRunLoop network_{"ssdp-peer-network"};
    platform::ManualRunLoop loop_;
    std::shared_ptr<platform::HttpClient> http_;
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    std::shared_ptr<SSDPDiscoveryProvider> provider_;
    std::unique_ptr<fakes::NodePeer> peer_;
};

TEST_F(SSDPDiscoveryProviderPeerTest, FindsTheTVByItsAnswersAndLosesItByItsGoodbye) {
    // Both USN forms the peer can announce, each with a fresh delegate, peer and provider.
    for (const char* form : {"full", "bare"}) {
        SCOPED_TRACE(form);
        reports_ = std::make_shared<Reports>();
        ASSERT_TRUE(startPeer({"--uuid", "lg-tv-7", "--usn", form}));
        startProvider();
        ASSERT_TRUE(waitFor("found lg-tv-7 10.77.0.1 [LG] webOS TV UK6300"));
        // The two virtual seconds trigger the pass's repeated searches, and the sleep gives the
        // peer's answers real time to arrive. The TV is still reported once and the peer served
        // one description fetch.
        loop_.advance(2s);  // the pass's repeated searches
        std::this_thread::sleep_for(200ms);
        loop_.runUntilIdle();
        EXPECT_EQ(reports_->all().size(), 1u);
        EXPECT_EQ(peer_->count("fetch"), 1u);
        EXPECT_EQ(reports_->last.modelNumber, "43UK6300");
        // The peer's own goodbye must be heard over the namespace and end the record.
        ASSERT_TRUE(peer_->commandAndWait({{"cmd", "byebye"}}));
        EXPECT_TRUE(waitFor("lost lg-tv-7 webOS TV"));
        provider_->stopDiscovery();
        provider_.reset();
        peer_.reset();
    }
}

}  // namespace
}  // namespace orv
