#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "OVLCommon/OVLNetworking.h"
#include "OVLDLNA/Families/FireTV/FireTVFinderImpl.h"
#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"
#include "OVLDLNA/Server/WSServer.h"
#include "OVLSDK/Features.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "fakes/CallLog.h"
#include "fakes/FakeChromecastController.h"
#include "fakes/FakeHTTPServer.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/FakeNetworkFacts.h"
#include "fakes/FakeProxyService.h"
#include "fakes/FakeUPnPServiceWrapper.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/WaitUntil.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// The SDK's root as the shipped build makes it (its own features record: the relay on, every
// receiver-app family off), on loopback with the receiver apps' server's port chosen here.
// What starts with the SDK and talks to the network beyond loopback is replaced by fakes;
// the families are the root's own.
class OVLSDKRootReceiverAppServer : public ::testing::Test {
protected:
    void SetUp() override {
        facts_.setInterfaces(std::vector{fakes::FakeNetworkFacts::ipv4("lo", 1, "127.0.0.1", "255.0.0.0")});
        wsPort_ = fakes::FakeHTTPServer::freeLoopbackPort();
        OVLSDKRoot::Options options;
        auto& e = options.edges;
        e.mainLoop = &main_;
        e.notifications = &centre_;
        e.networkFacts = &facts_;
        e.networkTimerLoop = &networkTimers_;
        e.localAddress = "127.0.0.1";
        e.listenAddress = "127.0.0.1";
        e.httpPorts = OVLSDKRoot::PortRange{0, 0};
        e.receiverAppPorts = OVLSDKRoot::PortRange{wsPort_, wsPort_};
        e.http = std::make_shared<fakes::FakeHttpClient>();
        e.settings = &settings_;
        e.secrets = &secrets_;
        auto& r = options.replacements;
        r.httpServer = std::make_shared<fakes::FakeHTTPServer>(fakes::FakeHTTPServer::freeLoopbackPort(),
                                                              fakes::FakeHTTPServer::freeLoopbackPort(), log_);
        r.relay = std::make_shared<fakes::FakeProxyService>(log_);
        r.upnp = std::make_shared<fakes::FakeUPnPServiceWrapper>();
        r.chromecastController = std::make_shared<fakes::FakeChromecastController>(log_);
        options.families.adjustLG = [this](LGTVWSFinderImpl::Config& c) { lg_ = c.device; };
        options.families.adjustFireTV = [this](FireTVFinderImpl::Services& s) { fireTV_ = s.device; };
        startedToken_ = centre_.addObserver(WSServer::kServerStartedNotification, nullptr,
                                            [this](const platform::Notification&) { ++serverStarts_; });
        root_ = std::make_unique<OVLSDKRoot>(std::move(options));
        root_->start(nullptr, std::make_shared<Features>());
        main_.runUntilIdle();
    }

    void TearDown() override {
        root_.reset();
        main_.runUntilIdle();
    }

    // Everything posted to the network thread so far has run.
    static void caughtUp(OVLNetworking& network) {
        std::promise<void> done;
        boost::asio::post(network.networkRunLoop().ioContext(), [&] { done.set_value(); });
        done.get_future().wait();
    }

    fakes::ScratchDir scratch_{"sdk-root-ws"};
    platform::UserDefaults settings_{scratch_.path() / "defaults.json"};
    platform::SecretStore secrets_{scratch_.path() / "secrets.json"};
    platform::NotificationCenter centre_;
    platform::ManualRunLoop main_;
    platform::ManualRunLoop networkTimers_;
    fakes::FakeNetworkFacts facts_;
    std::shared_ptr<fakes::CallLog> log_ = std::make_shared<fakes::CallLog>();
    uint16_t wsPort_ = 0;
    std::optional<LGTVWSDevice::Services> lg_;
    std::optional<FireTVDevice::Environment> fireTV_;
    int serverStarts_ = 0;
    platform::NotificationCenter::Subscription startedToken_;
    std::unique_ptr<OVLSDKRoot> root_;
};

// Started with no receiver-app family on, the SDK listens on none of the receiver apps'
// ports; the first device that needs the server makes it, on the announced address, and every
// family's devices then share that one server.
TEST_F(OVLSDKRootReceiverAppServer, ListensOnlyOnceADeviceNeedsTheServer) {
    ASSERT_TRUE(lg_ && fireTV_) << "the relay is on: its LG and Fire TV players have their finders";
    caughtUp(root_->networking());
    main_.runUntilIdle();
    EXPECT_FALSE(listening(wsPort_));
    EXPECT_EQ(serverStarts_, 0);

    auto services = *lg_;
    auto device = LGTVWSDevice::initWithDictionary(
        {{"serviceId", "webOS TV"}, {"address", "127.0.0.2"}, {"UUID", "lg-1"}, {"ZUZ", "false"}}, services);
    ASSERT_TRUE(device);
    // Where the app is told to connect back to: asking makes the server.
    EXPECT_EQ(device->getPlaybackWebServerInstanceIpAddress(), "127.0.0.1");
    EXPECT_EQ(device->getPlaybackWebServerInstancePort(), std::to_string(wsPort_));
    ASSERT_TRUE(fakes::waitUntil([&] {
        main_.runUntilIdle();
        return serverStarts_ == 1;
    }));
    EXPECT_TRUE(listening(wsPort_));

    const auto fromLG = services.appServer();
    const auto fromFireTV = fireTV_->server();
    ASSERT_TRUE(fromLG && fromFireTV);
    EXPECT_EQ(fromLG.get(), static_cast<ReceiverAppServerPort*>(fromFireTV.get()));
    EXPECT_TRUE(fromFireTV->started());
}

// The root stops the server it made when it goes, and a device kept past the root gets no
// new one.
TEST_F(OVLSDKRootReceiverAppServer, TheRootStopsTheServerAndNoneIsMadeAfterIt) {
    ASSERT_TRUE(fireTV_);
    auto kept = *fireTV_;
    ASSERT_TRUE(kept.server());
    ASSERT_TRUE(fakes::waitUntil([&] {
        main_.runUntilIdle();
        return serverStarts_ == 1;
    }));
    EXPECT_TRUE(listening(wsPort_));
    auto network = root_->networking().shared_from_this();
    root_.reset();
    main_.runUntilIdle();
    caughtUp(*network);
    const auto after = kept.server();
    EXPECT_TRUE(!after || !after->started());
    EXPECT_FALSE(listening(wsPort_));
    network->networkRunLoop().stop();
}

}  // namespace
}  // namespace orv
