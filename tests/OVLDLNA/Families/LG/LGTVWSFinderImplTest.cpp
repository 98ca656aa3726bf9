#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "fakes/CallLog.h"
#include "fakes/FakeReceiverAppServer.h"
#include "fakes/FakeUPnPEngine.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeLGTV.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/LogCapture.h"
#include "fakes/PeerAvailability.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/RegistryOnManualLoop.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/SecretStore.h"

namespace orv {
namespace {

struct ZUZDeviceDelegateStub : ZUZDeviceDelegate {
    bool sendMesageDict(const ZUZRelayMessage&) override { return true; }
};

ServiceDescription service(const std::string& uuid, const std::string& address) {
    ServiceDescription s(address, uuid);
    s.serviceId = "webOS TV";
    s.friendlyName = "TV " + uuid;
    return s;
}

class LGTVWSFinderImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        LGTVWSFinderImpl::Config c;
        c.loop = &loop_;
        c.maxDevices = 2;
        c.device.receiverAppID = "vuzoviz001";
        registry_.withAlias = true;
        c.device.registry = &registry_;
        server_->onSend = [this](const std::string& host, const std::string& text) {
            toApps_.push_back(host + " " + text);
            return true;
        };
        c.device.appServer = [weak = std::weak_ptr(server_)] { return weak.lock(); };
        finder_ = LGTVWSFinderImpl::create(c);
    }

    platform::ManualRunLoop loop_;
    // Knows the records the test files by host; writes down what the finder tells it.
    fakes::RecordingRegistryPort registry_;
    std::vector<std::string> toApps_;
    std::shared_ptr<fakes::FakeReceiverAppServer> server_ = std::make_shared<fakes::FakeReceiverAppServer>();
    std::shared_ptr<LGTVWSFinderImpl> finder_;
};

TEST_F(LGTVWSFinderImplTest, OneDevicePerTVTakingOverItsDLNARendererUntilItsAppIsFound) {
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    ASSERT_EQ(finder_->devices().size(), 1u);
    auto tv = finder_->devices().front();
    EXPECT_EQ(finder_->deviceWithHost("10.0.0.7"), tv);
    EXPECT_EQ(finder_->deviceWithHost("10.0.0.8"), nullptr);

    auto renderer = std::make_shared<OVLRendererDevice>();
    renderer->setUuid(std::string("dlna-1"));
    renderer->setHost(std::string("10.0.0.7"));
    EXPECT_EQ(finder_->FindNativePlayerOnDevice(renderer), tv);
    EXPECT_EQ(tv->uuid(), "dlna-1");
    EXPECT_EQ(tv->alias(), "LGDLNATV");
    EXPECT_EQ(finder_->FindNativePlayerOnDevice(tv), tv);
    auto elsewhere = std::make_shared<OVLRendererDevice>();
    elsewhere->setHost(std::string("10.0.0.9"));
    EXPECT_EQ(finder_->FindNativePlayerOnDevice(elsewhere), elsewhere);

    finder_->LGTVWSDeviceDidBecomeActive(tv);
    finder_->LGTVWSDeviceDidBecomeActive(tv);  // once
    EXPECT_EQ(registry_.calls, (std::vector<std::string>{"remove dlna-1", "add tv-1 LGTVNative"}));

    // Gone, with the renderer it stood for: the record holds the renderer's uuid for the kit.
    finder_->didLoseWebOSService(service("tv-1", "10.0.0.7"));
    ASSERT_GE(registry_.calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(registry_.calls.end() - 2, registry_.calls.end()),
              (std::vector<std::string>{"remove tv-1", "forget tv-1"}));
    EXPECT_EQ(registry_.added.back()->getDLNAUUID(), "dlna-1");
    EXPECT_TRUE(finder_->devices().empty());
}

TEST_F(LGTVWSFinderImplTest, TheNumberOfTVsIsCappedAndAMovedTVGetsANewDevice) {
    for (const char* uuid : {"a", "b", "c"}) finder_->didFindWebOSService(service(uuid, std::string("10.0.0.") + uuid));
    EXPECT_EQ(finder_->devices().size(), 2u);
    auto before = finder_->deviceWithHost("10.0.0.a");
    finder_->didFindWebOSService(service("a", "10.0.0.50"));
    EXPECT_EQ(finder_->deviceWithHost("10.0.0.a"), nullptr);
    ASSERT_NE(finder_->deviceWithHost("10.0.0.50"), nullptr);
    EXPECT_NE(finder_->deviceWithHost("10.0.0.50"), before);
}

TEST_F(LGTVWSFinderImplTest, AnAppMessageWithoutACurrentReceiverActivatesThenChoosesItsTVOnlyFromThatTV) {
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    auto tv = finder_->devices().front();
    const platform::ValueDictionary playing{{"status", "playing"}};
    finder_->routeMessage("10.0.0.7", "10.0.0.9", playing);
    finder_->routeMessage("10.0.0.8", "10.0.0.8", playing);
    EXPECT_TRUE(registry_.calls.empty());
    EXPECT_EQ(tv->playbackState(), ReceiverPlaybackState::None);

    finder_->routeMessage("10.0.0.7", "10.0.0.7", playing);
    EXPECT_TRUE(tv->isActive());
    EXPECT_EQ(tv->playbackState(), ReceiverPlaybackState::Playing);
    finder_->routeMessage("10.0.0.7", "10.0.0.7", {{"status", "paused"}});
    EXPECT_EQ(tv->playbackState(), ReceiverPlaybackState::Paused);
    EXPECT_EQ(registry_.calls, (std::vector<std::string>{"add tv-1 LGTVNative", "current tv-1"}));
}

TEST_F(LGTVWSFinderImplTest, TheVersionListAdmitsEachEntryUpToAlmostHalfAVersionAbove) {
    struct Case {
        const char* list;  // nullptr: no list downloaded
        double version;
        bool supported;
    } cases[] = {
        {"[3.0, 4.0]", 3.49, true}, {"[3.0, 4.0]", 3.5, false}, {"[3.0, 4.0]", 4.2, true},
        {"[3.0]", 2.9995, true},    {"[3.0]", 2.998, false},    {"[\"3.0\"]", 3.2, true},
        {"[]", 3.0, false},         {nullptr, 1.0, true},       {"{\"v\": [3.0]}", 1.0, true},
        {"not json", 1.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list ? c.list : "no list") + " " + std::to_string(c.version));
        SetUp();
        if (c.list) finder_->setSupportListText(c.list);
        EXPECT_EQ(finder_->isVersionAvailableForNativeApp(c.version), c.supported);
    }
}

TEST(LGTVWSFinderImplSupportList, IsReadFromTheBaseURLWithTheListsFileName) {
    for (const char* base : {"https://lists.example/lg", "https://lists.example/lg/"}) {
        SCOPED_TRACE(base);
        auto http = std::make_shared<fakes::FakeHttpClient>();
        LGTVWSFinderImpl::Config c;
        c.discovery.http = http;
        c.supportListURL = base;
        auto finder = LGTVWSFinderImpl::create(c);
        ASSERT_EQ(http->requestCount(), 1u);
        EXPECT_EQ(http->request(0).url, "https://lists.example/lg/lgNativeAppSupportList_MAC.json");
        http->respond(0, 200, "[4.0]");
        EXPECT_FALSE(finder->isVersionAvailableForNativeApp(5.2));
    }
}

// A paired TV's name announced from another address: only the key pinned at pairing, shown
// there, moves the TV; an impostor is ignored however often it announces.
TEST_F(LGTVWSFinderImplTest, APairedTVMovesOnlyToAnAddressShowingItsPinnedKey) {
    std::string why;
    auto tv = fakes::FakeLGTV::start(&why);
    if (!tv) ORV_PEER_UNAVAILABLE(why);
    auto impostor = fakes::FakeLGTV::start(&why, "", "127.0.0.3", "", tv->port());
    ASSERT_TRUE(impostor) << why;
    char pattern[] = "/tmp/orv-lgmove-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    platform::SecretStore secrets(dir / "secrets.json");
    secrets.setString(LGTVWSDevice::pinKeyName("tv-1"), tv->keyPin());
    platform::AsioRunLoop network("lg-move-network");
    network.start();

    LGTVWSFinderImpl::Config c;
    c.loop = &loop_;
    c.device.secrets = &secrets;
    c.device.tvPort = tv->port();
    c.device.makeSocket = [&](const std::string& host, uint16_t port, const std::optional<std::string>& pin,
                              std::weak_ptr<LGSRWebSocketDelegate> delegate) {
        return fakes::FakeLGTV::socketTo(network.ioContext(), loop_, host, port, pin, std::move(delegate));
    };
    c.device.registry = &registry_;
    finder_ = LGTVWSFinderImpl::create(c);
    // Known where nothing answers: the TV was switched off there.
    finder_->didFindWebOSService(service("tv-1", "127.0.0.2"));
    ASSERT_EQ(finder_->devices().size(), 1u);
    const auto paired = finder_->devices().front();

    fakes::LogCapture log;
    const size_t connectionsBefore = impostor->peer().count("connection");
    for (size_t i = 1; i <= 10; ++i) {
        finder_->didFindWebOSService(service("tv-1", "127.0.0.3"));
        // Each look ends before the next announcement: the key is refused before the upgrade.
        ASSERT_TRUE(fakes::waitUntil([&] {
            loop_.runUntilIdle();
            return log.count("did not show the paired TV's key") >= i || !registry_.calls.empty();
        }, std::chrono::seconds(10)));
    }
    EXPECT_EQ(impostor->peer().count("connection"), connectionsBefore) << "no websocket with the impostor";
    ASSERT_EQ(finder_->devices().size(), 1u);
    EXPECT_EQ(finder_->devices().front(), paired);
    EXPECT_EQ(paired->host(), "127.0.0.2");
    EXPECT_TRUE(registry_.calls.empty()) << "the paired TV was withdrawn";

    finder_->didFindWebOSService(service("tv-1", "127.0.0.1"));
    ASSERT_TRUE(fakes::waitUntil([&] {
        loop_.runUntilIdle();
        return finder_->devices().size() == 1 && finder_->devices().front()->host() == "127.0.0.1";
    }, std::chrono::seconds(10)));
    EXPECT_NE(finder_->devices().front(), paired);

    finder_.reset();
    loop_.runUntilIdle();
    network.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The TV "tv-1" at 127.0.0.1 and another host at 127.0.0.2, both serving its description, and
// the finder fed by an SSDP provider that reads descriptions over loopback. The control links
// the finder opens are counted by host; none connects unless `network` is given, when each
// goes to whatever listens on `tvPort` at its host.
class TwoHostsRig {
    static constexpr char kUSN[] = "USN: uuid:tv-1::urn:lge-com:service:webos-second-screen:1\r\n";
    static constexpr char kDescription[] =
        "<?xml version=\"1.0\"?><root><device><UDN>uuid:tv-1</UDN><friendlyName>[LG] webOS TV</friendlyName>"
        "</device></root>";

public:
    // With `secrets` holding its pinned key, the TV is a paired one.
    TwoHostsRig(platform::ManualRunLoop& loop, RegistryPort& registry, platform::SecretStore* secrets = nullptr,
                boost::asio::io_context* network = nullptr, uint16_t tvPort = LGTVWSDevice::kTVPort)
        : loop_(loop) {
        for (auto* server : {tv.get(), &other})
            server->setHandler([](const auto&) { return fakes::LoopbackHttpServer::Reply{200, kDescription, {}}; });
        LGTVWSFinderImpl::Config c;
        c.loop = &loop;
        c.device.registry = &registry;
        c.device.secrets = secrets;
        c.device.tvPort = tvPort;
        c.device.makeSocket = [this, network, &loop](const std::string& host, uint16_t port,
                                                     const std::optional<std::string>& pin,
                                                     std::weak_ptr<LGSRWebSocketDelegate> delegate) {
            ++links[host];
            if (!network) return std::shared_ptr<LGSRWebSocket>();
            return fakes::FakeLGTV::socketTo(*network, loop, host, port, pin, std::move(delegate));
        };
        finder = LGTVWSFinderImpl::create(c);
        SSDPDiscoveryProvider::Config search;
        search.loop = &loop;
        search.http = std::make_shared<platform::CurlHttpClient>();
        provider = SSDPDiscoveryProvider::create(search, finder);
    }

    static std::string answerFrom(const fakes::LoopbackHttpServer& server) {
        return "HTTP/1.1 200 OK\r\nST: urn:lge-com:service:webos-second-screen:1\r\n" + std::string(kUSN) +
               "LOCATION: " + server.baseUrl() + "/desc.xml\r\n\r\n";
    }
    static inline const std::string hello =
        "NOTIFY * HTTP/1.1\r\nNT: urn:lge-com:service:webos-second-screen:1\r\nNTS: ssdp:alive\r\n" + std::string(kUSN);
    static std::string helloFrom(const fakes::LoopbackHttpServer& server) {
        return hello + "LOCATION: " + server.baseUrl() + "/desc.xml\r\n\r\n";
    }
    static inline const std::string goodbye =
        "NOTIFY * HTTP/1.1\r\nNT: urn:lge-com:service:webos-second-screen:1\r\nNTS: ssdp:byebye\r\n" +
        std::string(kUSN) + "\r\n";

    bool settles(const std::function<bool()>& done) {
        return fakes::waitUntil([&] {
            loop_.runUntilIdle();
            return done();
        });
    }

    std::unique_ptr<fakes::LoopbackHttpServer> tv = std::make_unique<fakes::LoopbackHttpServer>();
    fakes::LoopbackHttpServer other{{}, "127.0.0.2"};
    std::map<std::string, int> links;  // control links opened, by host
    std::shared_ptr<LGTVWSFinderImpl> finder;
    std::shared_ptr<SSDPDiscoveryProvider> provider;

private:
    platform::ManualRunLoop& loop_;
};

// An unpaired TV has no key to show at a new address: a second host that keeps repeating
// its USN gets it only once the TV's own address stops answering, and then exactly once. The
// same when the list is reloaded (as on a network change) before each of that host's answers,
// so that it answers first: the link goes to the TV again each time, never to the other host.
TEST_F(LGTVWSFinderImplTest, AnUnpairedTVMovesToAHostRepeatingItsUSNOnlyOnceItStopsAnswering) {
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "the list reloaded before each answer from the other host" : "no reload");
        fakes::RecordingRegistryPort registry;
        TwoHostsRig rig(loop_, registry);
        auto& finder = rig.finder;
        const std::string tvAnswer = rig.answerFrom(*rig.tv), otherAnswer = rig.answerFrom(rig.other);
        auto& links = rig.links;
        auto& provider = rig.provider;
        auto reloadList = [&] {
            if (!reload) return;
            finder->resetDeviceList();
            provider->stopDiscovery();  // the finder's own provider is reloaded with it
        };

        provider->handleDatagram(tvAnswer, "127.0.0.1");
        ASSERT_TRUE(rig.settles([&] { return finder->devices().size() == 1; }));
        const auto first = finder->devices().front();

        fakes::LogCapture log;
        constexpr size_t kRounds = 6;
        for (size_t i = 1; i <= kRounds; ++i) {
            reloadList();
            provider->handleDatagram(otherAnswer, "127.0.0.2");
            ASSERT_TRUE(rig.settles(
                [&] { return log.count("still answers where it is") >= i || links.count("127.0.0.2"); }));
            provider->handleDatagram(tvAnswer, "127.0.0.1");
            ASSERT_TRUE(rig.settles([&] { return finder->devices().size() == 1; }));
        }
        ASSERT_EQ(finder->devices().size(), 1u);
        EXPECT_EQ(finder->devices().front()->host(), "127.0.0.1");
        if (!reload) {
            EXPECT_EQ(finder->devices().front(), first);
        }
        EXPECT_EQ(links, (std::map<std::string, int>{{"127.0.0.1", reload ? 1 + int(kRounds) : 1}}));
        const auto before = finder->devices().front();

        reloadList();
        rig.tv.reset();  // the TV is gone: its address no longer answers
        provider->handleDatagram(otherAnswer, "127.0.0.2");
        ASSERT_TRUE(rig.settles([&] { return finder->devices().size() == 1 && finder->devices().front() != before; }));
        EXPECT_EQ(finder->devices().front()->host(), "127.0.0.2");
        for (int i = 0; i < 3; ++i) provider->handleDatagram(otherAnswer, "127.0.0.2");
        loop_.runUntilIdle();
        EXPECT_EQ(links["127.0.0.2"], 1);
        EXPECT_EQ(finder->devices().size(), 1u);
    }
}

// Any host can name a TV in a goodbye: only the address the TV was found at makes it leave.
// Another host's goodbye, and its answer for the same USN after it, leave the TV, its link and
// its record in the registry as they were; the TV's own goodbye still withdraws it.
TEST_F(LGTVWSFinderImplTest, AGoodbyeCountsOnlyFromTheTVsOwnAddress) {
    struct Case {
        const char* what;
        bool answerAfterGoodbye;
        int goodbyes;
    };
    const Case cases[] = {
        {"another host's goodbye, again and again", false, 3},
        {"another host's goodbye, then its answer for the same USN", true, 1},
        {"the TV's own goodbye only", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::RecordingRegistryPort registry;
        TwoHostsRig rig(loop_, registry);
        auto& finder = rig.finder;
        rig.provider->handleDatagram(rig.answerFrom(*rig.tv), "127.0.0.1");
        ASSERT_TRUE(rig.settles([&] { return finder->devices().size() == 1; }));
        const auto first = finder->devices().front();
        finder->LGTVWSDeviceDidBecomeActive(first);  // in the registry, and the current receiver
        {
            std::lock_guard lock(registry.mutex);
            registry.current = first;
        }
        const auto callsBefore = registry.log();
        ASSERT_EQ(callsBefore.size(), 1u);

        fakes::LogCapture log;
        for (int i = 0; i < c.goodbyes; ++i) rig.provider->handleDatagram(rig.goodbye, "127.0.0.2");
        if (c.answerAfterGoodbye) {  // the answer makes the provider look at the TV's own address
            rig.provider->handleDatagram(rig.answerFrom(rig.other), "127.0.0.2");
            ASSERT_TRUE(rig.settles([&] { return log.contains("still answers where it is") || rig.links.count("127.0.0.2"); }));
        }
        loop_.runUntilIdle();
        EXPECT_EQ(finder->devices(), std::vector{first});
        EXPECT_EQ(first->host(), "127.0.0.1");
        EXPECT_EQ(rig.links, (std::map<std::string, int>{{"127.0.0.1", 1}}));
        EXPECT_EQ(registry.log(), callsBefore) << "nothing withdrawn, nothing unset";
        EXPECT_EQ(log.count("SSDP: ignored a goodbye from 127.0.0.2 for a device found at 127.0.0.1"), c.goodbyes ? 1u : 0u);

        // The TV's own announcements still count: its answer keeps it, its goodbye ends it.
        rig.provider->handleDatagram(rig.answerFrom(*rig.tv), "127.0.0.1");
        rig.provider->handleDatagram(rig.goodbye, "127.0.0.1");
        loop_.runUntilIdle();
        EXPECT_TRUE(finder->devices().empty());
        EXPECT_EQ(registry.named("remove"), std::vector<std::string>{"tv-1"});
    }
}

// A paired TV is bound to the address it was found at: another host's hello followed by its
// goodbye, round after round, leaves the TV's record, its device, its link and the registry as
// they were, whether the TV still answers at its address or not (the other host cannot show
// its key, and is asked for it each round); the TV's own goodbye still withdraws it.
TEST_F(LGTVWSFinderImplTest, APairedTVStaysThroughAnotherHostsHelloAndGoodbye) {
    struct Case {
        const char* what;
        bool tvAnswers;  // the TV's address still describes it
    };
    const Case cases[] = {
        {"the TV still answers where it was found", true},
        {"the TV no longer answers where it was found", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char pattern[] = "/tmp/orv-lgpaired-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::filesystem::path dir = pattern;
        platform::SecretStore secrets(dir / "secrets.json");
        secrets.setString(LGTVWSDevice::pinKeyName("tv-1"), "pinned-key");
        fakes::RecordingRegistryPort registry;
        TwoHostsRig rig(loop_, registry, &secrets);
        auto& finder = rig.finder;
        rig.provider->handleDatagram(rig.answerFrom(*rig.tv), "127.0.0.1");
        ASSERT_TRUE(rig.settles([&] { return finder->devices().size() == 1; }));
        const auto first = finder->devices().front();
        ASSERT_TRUE(first->pinnedKey());
        finder->LGTVWSDeviceDidBecomeActive(first);  // in the registry, and the current receiver
        {
            std::lock_guard lock(registry.mutex);
            registry.current = first;
        }
        const auto callsBefore = registry.log();
        if (!c.tvAnswers) rig.tv.reset();

        fakes::LogCapture log;
        constexpr int kRounds = 10;
        for (int i = 1; i <= kRounds; ++i) {
            rig.provider->handleDatagram(rig.helloFrom(rig.other), "127.0.0.2");
            ASSERT_TRUE(rig.settles([&] { return log.count("did not show the paired TV's key") >= size_t(i); }));
            rig.provider->handleDatagram(rig.goodbye, "127.0.0.2");
            loop_.runUntilIdle();
        }
        EXPECT_EQ(finder->devices(), std::vector{first});
        EXPECT_EQ(first->host(), "127.0.0.1");
        ASSERT_EQ(rig.provider->foundServices().size(), 1u);
        EXPECT_EQ(rig.provider->foundServices().front().address, "127.0.0.1") << "the record never moved";
        EXPECT_EQ(rig.links["127.0.0.1"], 1) << "the TV's link never closed and reopened";
        EXPECT_EQ(rig.links["127.0.0.2"], kRounds) << "a key check there for each round";
        EXPECT_EQ(log.count("checking it where the TV was found"), 0u) << "the TV's own address is never looked at";
        EXPECT_EQ(registry.log(), callsBefore) << "nothing withdrawn, nothing unset";
        EXPECT_EQ(log.count("SSDP: ignored"), 1u) << "once per device";
        EXPECT_EQ(log.count("SSDP: ignored an announcement from 127.0.0.2 for a device found at 127.0.0.1"), 1u);

        rig.provider->handleDatagram(rig.goodbye, "127.0.0.1");
        loop_.runUntilIdle();
        EXPECT_TRUE(finder->devices().empty());
        EXPECT_EQ(registry.named("remove"), std::vector<std::string>{"tv-1"});
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

// Whoever answers first for a paired TV is believed, but where the key pinned at pairing is
// shown decides: a stranger holding the record (its key refused, nothing sent to it) yields to
// the TV answering from its own address, whose link then opens there and registers; the TV
// holding the record keeps it against the stranger. Either way the stranger's later answers
// change nothing and never get past its handshake. A reload between the two keeps the TV paired:
// the address the stranger was listed at is held by the same key checks.
TEST_F(LGTVWSFinderImplTest, APairedTVsAddressThatFailsItsKeyYieldsToOneThatShowsIt) {
    std::string why;
    auto real = fakes::FakeLGTV::start(&why);
    if (!real) ORV_PEER_UNAVAILABLE(why);
    auto stranger = fakes::FakeLGTV::start(&why, "", "127.0.0.2", "", real->port());
    ASSERT_TRUE(stranger) << why;
    platform::AsioRunLoop network("lg-yield-network");
    network.start();
    auto registers = [&] {
        real->caughtUp();
        size_t n = 0;
        for (const auto& text : real->received()) n += text.find("\"type\":\"register\"") != std::string::npos;
        return n;
    };
    struct Case {
        const char* what;
        bool strangerFirst;
        bool reload = false;  // after the first answer
    };
    const Case cases[] = {
        {"a stranger answered first, then the TV from its own address", true},
        {"the TV answered first, then a stranger", false},
        {"a stranger answered first, the list reloaded, then the TV from its own address", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char pattern[] = "/tmp/orv-lgyield-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::filesystem::path dir = pattern;
        platform::SecretStore secrets(dir / "secrets.json");
        secrets.setString(LGTVWSDevice::pinKeyName("tv-1"), real->keyPin());
        secrets.setString(LGTVWSDevice::pairingKeyName("tv-1"), "0123456789abcdef0123456789abcdef");
        fakes::RecordingRegistryPort registry;
        TwoHostsRig rig(loop_, registry, &secrets, &network.ioContext(), real->port());
        auto& finder = rig.finder;
        const std::string tvAnswer = rig.answerFrom(*rig.tv), strangerAnswer = rig.answerFrom(rig.other);
        const size_t registersBefore = registers();
        fakes::LogCapture log;

        if (c.strangerFirst) {
            rig.provider->handleDatagram(strangerAnswer, "127.0.0.2");
            ASSERT_TRUE(rig.settles([&] { return log.contains("Invalid server cert"); })) << log.text();
            ASSERT_EQ(finder->devices().size(), 1u);
            EXPECT_EQ(finder->devices().front()->host(), "127.0.0.2");
        }
        if (c.reload) {
            finder->resetDeviceList();
            rig.provider->stopDiscovery();
        }
        rig.provider->handleDatagram(tvAnswer, "127.0.0.1");
        ASSERT_TRUE(rig.settles([&] {
            const auto devices = finder->devices();
            return devices.size() == 1 && devices.front()->host() == "127.0.0.1" && devices.front()->socketOpened();
        })) << log.text();
        ASSERT_TRUE(rig.settles([&] { return registers() == registersBefore + 1; })) << "the TV's own link registers";
        const auto tv = finder->devices().front();
        ASSERT_EQ(rig.provider->foundServices().size(), 1u);
        EXPECT_EQ(rig.provider->foundServices().front().address, "127.0.0.1");

        constexpr size_t kRounds = 3;
        const size_t refusedBefore = log.count("did not show the paired TV's key");
        for (size_t i = 1; i <= kRounds; ++i) {
            rig.provider->handleDatagram(strangerAnswer, "127.0.0.2");
            ASSERT_TRUE(rig.settles([&] { return log.count("did not show the paired TV's key") >= refusedBefore + i; }));
        }
        EXPECT_EQ(finder->devices(), std::vector{tv});
        EXPECT_EQ(rig.provider->foundServices().front().address, "127.0.0.1");
        EXPECT_EQ(registers(), registersBefore + 1) << "the TV's link was never reopened";
        EXPECT_EQ(log.count("checking it where the TV was found"), c.strangerFirst ? 1u : 0u);
        stranger->caughtUp();
        EXPECT_EQ(stranger->peer().count("upgrade"), 0u) << "nothing but a handshake sent to the stranger";

        finder->resetDeviceList();
        rig.provider->stopDiscovery();
        loop_.runUntilIdle();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    loop_.runUntilIdle();
    network.stop();
}

TEST_F(LGTVWSFinderImplTest, ADLNARendererSeenFirstIsReplacedByTheTVsDeviceCarryingItsUUID) {
    auto renderer = std::make_shared<OVLRendererDevice>();
    renderer->setUuid(std::string("dlna-1"));
    renderer->setHost(std::string("10.0.0.7"));
    renderer->setIsCurrentDevice(true);
    registry_.byHost["10.0.0.7"] = renderer;
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    auto tv = finder_->devices().front();
    EXPECT_EQ(tv->DLNAuuid(), "dlna-1");
    EXPECT_TRUE(tv->isCurrentDevice());
    EXPECT_EQ(registry_.calls, (std::vector<std::string>{"remove dlna-1", "add dlna-1 LGDLNATV"}));
}

// A TV that stood for its own renderer leaves the finder (silent for a minute, said goodbye, or
// answered from elsewhere): the UPnP kit forgets that renderer too, so that the TV, back at any
// time, is described afresh and listed again. Without it the kit kept the renderer as known and
// never reported it again, while the registry had dropped it.
TEST(LGTVWSFinderImplLeaving, TheUPnPKitForgetsTheRendererTheTVStoodFor) {
    struct Case {
        const char* name;
        bool renderer;  // the TV's renderer was listed before its service was found
        bool active;    // its receiver app was found: it is listed under its own uuid
        const char* leavesFor;  // nullptr: lost; else the address it answers from now
        std::vector<std::string> forgotten;
    } cases[] = {
        {"lost on the DLNA path", true, false, nullptr, {"upnp.forget dlna-1"}},
        {"lost on the app's path", true, true, nullptr, {"upnp.forget tv-1", "upnp.forget dlna-1"}},
        // Found at the new address before any renderer there: one is searched for at once.
        {"moved elsewhere", true, false, "10.0.0.50", {"upnp.forget dlna-1", "upnp.searchForRenderers"}},
        {"lost, never a renderer", false, false, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualRunLoop loop;
        auto registry = fakes::makeRegistryWithAllKinds();
        auto upnp = std::make_shared<fakes::CallLog>();
        registry->attachUPnPEngine(std::make_shared<fakes::FakeUPnPEngine>(upnp));
        LGTVWSFinderImpl::Config config;
        config.loop = &loop;
        config.device.receiverAppID = "vuzoviz001";
        config.device.registry = registry.get();
        auto finder = LGTVWSFinderImpl::create(config);
        if (c.renderer) {
            auto renderer = std::make_shared<OVLRendererDevice>();
            renderer->setUuid(std::string("dlna-1"));
            renderer->setHost(std::string("10.0.0.7"));
            registry->addMediaRenderer(renderer);
        }
        finder->didFindWebOSService(service("tv-1", "10.0.0.7"));
        auto tv = finder->devices().front();
        if (c.active) finder->LGTVWSDeviceDidBecomeActive(tv);
        loop.runUntilIdle();
        ASSERT_EQ(registry->rendererDeviceWithHost("10.0.0.7") == tv, c.renderer);
        upnp->take();

        if (c.leavesFor) finder->didFindWebOSService(service("tv-1", c.leavesFor));
        else finder->didLoseWebOSService(service("tv-1", "10.0.0.7"));
        loop.runUntilIdle();
        EXPECT_EQ(upnp->take(), c.forgotten);
        EXPECT_EQ(registry->rendererDeviceWithHost("10.0.0.7"), nullptr);
        EXPECT_FALSE(registry->indexOfDeviceWithUUID("dlna-1") >= 0);
    }
}

TEST_F(LGTVWSFinderImplTest, ATVActivatedWhileDrivenAsDLNAJoinsOnlyWhenThatPlaybackStops) {
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    finder_->didFindWebOSService(service("tv-2", "10.0.0.8"));
    auto tv = std::dynamic_pointer_cast<LGTVWSDevice>(finder_->deviceWithHost("10.0.0.7"));
    auto other = std::dynamic_pointer_cast<LGTVWSDevice>(finder_->deviceWithHost("10.0.0.8"));
    tv->setDLNAuuid(std::string("dlna-1"));
    finder_->initStarted(tv);
    finder_->LGTVWSDeviceDidBecomeActive(tv);
    finder_->LGTVWSDeviceDidBecomeActive(other);  // another TV is not held back
    EXPECT_EQ(registry_.calls, (std::vector<std::string>{"add tv-2 LGTVNative"}));
    finder_->playStopped(tv);
    finder_->playStopped(tv);
    EXPECT_EQ(registry_.calls, (std::vector<std::string>{"add tv-2 LGTVNative", "remove dlna-1", "add tv-1 LGTVNative"}));
}

TEST_F(LGTVWSFinderImplTest, TheSearchReplacesARelayTwinButNotALocalTV) {
    auto relay = std::make_shared<ZUZDeviceDelegateStub>();
    ZUZDevice::Services s;
    s.pump.timerLoop = &loop_;
    s.pump.pullLoop = &loop_;
    s.isOnOwnSubnet = [](const std::string&) { return true; };
    auto relayTV = ZUZDevice::initWithRemoteID("p1", "S1", relay, s);
    relayTV->setProperties({{"uuid", "r1"}, {"host", "10.0.0.7"}});
    finder_->addDeviceFromZUZ(relayTV);
    ASSERT_TRUE(finder_->devices().front()->zuzDevice());
    finder_->LGTVWSDeviceDidBecomeActive(finder_->devices().front());
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    ASSERT_EQ(finder_->devices().size(), 1u);
    EXPECT_FALSE(finder_->devices().front()->zuzDevice());
    EXPECT_EQ(registry_.calls, (std::vector<std::string>{"add zuz:r1 LGTVNative", "remove zuz:r1"}));
    finder_->didFindWebOSService(service("tv-9", "10.0.0.7"));
    EXPECT_EQ(finder_->devices().size(), 1u);
}

TEST_F(LGTVWSFinderImplTest, PlaybackRequestsReachTheTVOfTheRecordsHostOrAreLoggedAndDropped) {
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    auto tv = std::dynamic_pointer_cast<LGTVWSDevice>(finder_->deviceWithHost("10.0.0.7"));
    // The registry's record of the TV may be its DLNA twin: the host decides.
    auto twin = std::make_shared<OVLRendererDevice>();
    twin->setHost(std::string("10.0.0.7"));
    auto stranger = std::make_shared<OVLRendererDevice>();
    stranger->setHost(std::string("10.0.0.99"));
    using Request = std::function<void(const std::shared_ptr<OVLRendererDevice>&)>;
    struct Case {
        const char* name;
        Request request;
        const char* sent;     // at the TV's app; nullptr: nothing
        const char* missing;  // logged for an unknown host
    } cases[] = {
        {"pause", [&](auto d) { finder_->pauseMediaOnDevice(d); }, R"({"instruction":"PAUSE"})",
         "LGTVWSF : Cannot find specified LGTVWS device to PAUSE"},
        {"seek", [&](auto d) { finder_->seekMedia(42, d); }, R"({"instruction":"SEEK","position":42})",
         "LGTVWSF : Cannot find specified LGTVWS device to SEEK"},
        {"resume", [&](auto d) { finder_->resumeMediaOnDevice(d); }, nullptr,
         "LGTVWSF : Cannot find specified LGTVWS device to RESUME"},
        {"position", [&](auto d) { finder_->getPositionFromDevice(d); }, nullptr,
         "LGTVWSF : Cannot find specified LGTVWS device to getPosition"},
        {"stop", [&](auto d) { finder_->stopMediaOnDevice(d); }, R"({"instruction":"STOP"})",
         "LGTVWSF : Cannot find specified LGTVWS device to STOP"},
        {"play", [&](auto d) { finder_->playMedia("mirror://screen", std::nullopt, d); }, nullptr,
         "LGTVWSF : Cannot find specified LGTVWS device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toApps_.clear();
        c.request(twin);
        loop_.runUntilIdle();
        if (c.sent) {
            EXPECT_EQ(toApps_, std::vector<std::string>{std::string("10.0.0.7 ") + c.sent});
        }
        else EXPECT_TRUE(toApps_.empty());

        fakes::LogCapture log;
        toApps_.clear();
        c.request(stranger);
        c.request(nullptr);
        loop_.runUntilIdle();
        EXPECT_TRUE(toApps_.empty());
        EXPECT_EQ(log.count(c.missing), 2u) << log.text();
    }
    // The TV's own record is stopped without a lookup.
    toApps_.clear();
    finder_->stopMediaOnDevice(tv);
    loop_.runUntilIdle();
    EXPECT_EQ(toApps_, std::vector<std::string>{R"(10.0.0.7 {"instruction":"STOP"})"});
}

TEST_F(LGTVWSFinderImplTest, TheInstallCheckAnswersFromTheTVOfThatHost) {
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    auto tv = std::dynamic_pointer_cast<LGTVWSDevice>(finder_->deviceWithHost("10.0.0.7"));
    auto twin = std::make_shared<OVLRendererDevice>();
    twin->setHost(std::string("10.0.0.7"));
    tv->setTVInstallationState(true);
    EXPECT_TRUE(finder_->isAppInstalledInDevice(twin));
    tv->setTVInstallationState(false);
    EXPECT_FALSE(finder_->isAppInstalledInDevice(twin));

    fakes::LogCapture log;
    auto stranger = std::make_shared<OVLRendererDevice>();
    stranger->setHost(std::string("10.0.0.99"));
    EXPECT_FALSE(finder_->isAppInstalledInDevice(stranger));
    EXPECT_FALSE(finder_->isAppInstalledInDevice(nullptr));
    EXPECT_EQ(log.count("LGTVWSF : Cannot find specified LGTVWS device to check installation status"), 2u);
}

// A TV found by its service before its renderer is described has that renderer asked for at
// once, not at the UPnP kit's next search: described again from where it was last described
// when that is where the TV answers now, else searched for.
TEST_F(LGTVWSFinderImplTest, ATVFoundBeforeItsRendererHasItLookedUpAtOnce) {
    auto renderer = std::make_shared<OVLRendererDevice>();
    renderer->setUuid(std::string("dlna-1"));
    renderer->setLocation(std::string("http://10.0.0.7:1400/dmr.xml"));
    registry_.byHost["10.0.0.7"] = renderer;
    finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
    finder_->didFindWebOSService(service("tv-2", "10.0.0.8"));  // never described
    EXPECT_EQ(registry_.lookUps, std::vector<std::string>{"search"});

    // Away past its removal, its renderer with it; back at the same address, then elsewhere.
    struct Case {
        const char* name;
        const char* address;
        const char* lookUp;
    } cases[] = {
        {"back where it was", "10.0.0.7", "describe dlna-1 http://10.0.0.7:1400/dmr.xml"},
        {"back elsewhere", "10.0.0.9", "search"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finder_->didLoseWebOSService(service("tv-1", c.address));
        registry_.byHost.clear();
        registry_.lookUps.clear();
        finder_->didFindWebOSService(service("tv-1", c.address));
        EXPECT_EQ(registry_.lookUps, std::vector<std::string>{c.lookUp});
        // Described at last: the TV's record takes it over, and is remembered by it again.
        auto again = std::make_shared<OVLRendererDevice>();
        again->setUuid(std::string("dlna-1"));
        again->setLocation(std::string("http://10.0.0.7:1400/dmr.xml"));
        finder_->FindNativePlayerOnDevice(again);
    }
}

// A Start that turns an active TV's path to DLNA before its renderer is known asks for the
// renderer at once and is answered by callback on the loop: yes once the renderer is described
// within the wait, no at the wait's end on the loop's clock. The path itself never waits: set
// before the renderer is known, it stays, and the TV is never filed without a uuid. A second
// Start once the renderer is known is answered yes at once, whatever the first one's timer does.
TEST_F(LGTVWSFinderImplTest, AStartNeedingTheRendererWaitsForItByCallbackAndNeverFilesTheTVWithoutAUUID) {
    const std::string dlnaURL = "mirror://OurScreen?noHWEncoder=true";
    for (const bool described : {true, false}) {
        SCOPED_TRACE(described ? "described within the wait" : "not described");
        finder_->resetDeviceList();
        finder_->didFindWebOSService(service("tv-1", "10.0.0.7"));
        auto tv = finder_->devices().front();
        finder_->LGTVWSDeviceDidBecomeActive(tv);
        loop_.runUntilIdle();
        registry_.calls.clear();
        registry_.lookUps.clear();
        fakes::LogCapture log;

        // The receiver app's road needs no renderer: yes at once, nothing looked up.
        std::vector<bool> answers;
        auto answer = [&answers](bool ready) { answers.push_back(ready); };
        EXPECT_TRUE(tv->isReadyToPlayURL(std::string("mirror://OurScreen"), answer));
        EXPECT_EQ(answers, std::vector<bool>{true});
        EXPECT_TRUE(registry_.lookUps.empty());
        answers.clear();

        EXPECT_TRUE(tv->isReadyToPlayURL(dlnaURL, answer));
        EXPECT_EQ(registry_.lookUps, std::vector<std::string>{"search"});
        loop_.advance(LGTVWSDevice::kRendererWait - std::chrono::milliseconds(1));
        EXPECT_TRUE(answers.empty());
        // Meanwhile the path stays: the DLNA road is refused at once, not waited for.
        EXPECT_EQ(tv->setPlaybackURL(dlnaURL), false);
        EXPECT_EQ(tv->uuid(), "tv-1");
        if (described) {
            auto renderer = std::make_shared<OVLRendererDevice>();
            renderer->setUuid(std::string("dlna-1"));
            renderer->setHost(std::string("10.0.0.7"));
            finder_->FindNativePlayerOnDevice(renderer);
        }
        loop_.runUntilIdle();
        loop_.advance(std::chrono::milliseconds(1));
        EXPECT_EQ(answers, std::vector<bool>{described});
        loop_.advance(LGTVWSDevice::kRendererWait);
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_EQ(registry_.count("add nil"), 0u);
        EXPECT_TRUE(registry_.calls.empty());
        if (!described) {
            EXPECT_TRUE(log.contains("not known yet")) << log.text();
            // The renderer comes after the wait: the next Start goes ahead at once.
            registry_.lookUps.clear();
            auto renderer = std::make_shared<OVLRendererDevice>();
            renderer->setUuid(std::string("dlna-1"));
            renderer->setHost(std::string("10.0.0.7"));
            finder_->FindNativePlayerOnDevice(renderer);
            loop_.runUntilIdle();
            answers.clear();
            EXPECT_TRUE(tv->isReadyToPlayURL(dlnaURL, answer));
            loop_.runUntilIdle();
            EXPECT_EQ(answers, std::vector<bool>{true});
            EXPECT_TRUE(registry_.lookUps.empty());
        }
        EXPECT_EQ(tv->setPlaybackURL(dlnaURL), true);
        loop_.runUntilIdle();
        EXPECT_EQ(registry_.calls, (std::vector<std::string>{"remove tv-1", "add dlna-1 LGDLNATV"}));
    }
}

}  // namespace
}  // namespace orv
