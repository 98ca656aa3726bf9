#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OVLSDK/FeatureProtocol.h"
#include "OVLSDK/Features.h"
#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLCore.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
#include "OVLDLNA/Families/Relay/ZUZFinder.h"
#include "OVLDLNA/HLS/OVLHLSHandler.h"
#include "platform/CurlHttpClient.h"
#include "OVLDLNA/Server/OVLHTTPServerInterface.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Proxy/OVLProxyService.h"
#include "OVLDLNA/Registry/OVLUPnPServiceWrapper.h"
#include "fakes/ScratchSettings.h"
#include "fakes/CallLog.h"
#include "fakes/FakeChromecastController.h"
#include "fakes/FakeFireTVFinder.h"
#include "fakes/FakeHTTPServer.h"
#include "fakes/FakeLGTVWSFinder.h"
#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/FakeNetworkFacts.h"
#include "fakes/FakeProxyService.h"
#include "fakes/FakeRokuFinder.h"
#include "fakes/FakeSAMSUNGWSFinder.h"
#include "fakes/FakeUPnPServiceWrapper.h"
#include "fakes/FakeZUZFinder.h"
#include "fakes/WaitUntil.h"
#include "platform/HttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace orv::fakes {

// A features record whose switches the test sets; the identifiers are this build's.
class SwitchableFeatures final : public FeatureProtocol {
public:
    bool roku = false, cast = true, lg = false, samsung = false, fireTV = false, zuz = true;

    static std::shared_ptr<SwitchableFeatures> allOn() {
        auto f = std::make_shared<SwitchableFeatures>();
        f->roku = f->cast = f->lg = f->samsung = f->fireTV = f->zuz = true;
        return f;
    }
    static std::shared_ptr<SwitchableFeatures> allOff() {
        auto f = std::make_shared<SwitchableFeatures>();
        f->cast = f->zuz = false;
        return f;
    }

    bool ROKU_SUPPORT() const override { return roku; }
    std::string rokuAppID() const override { return build_.rokuAppID(); }
    bool CHROMECAST_SUPPORT() const override { return cast; }
    std::string CCAppID() const override { return build_.CCAppID(); }
    bool LGNATIVE_SUPPORT() const override { return lg; }
    std::string LGNativeID() const override { return build_.LGNativeID(); }
    bool SAMSUNGNATIVE_SUPPORT() const override { return samsung; }
    std::string SamsungNativeID() const override { return build_.SamsungNativeID(); }
    std::string SamsungNativeIDWAS() const override { return build_.SamsungNativeIDWAS(); }
    bool FIRETV_SUPPORT() const override { return fireTV; }
    std::string FireTVID() const override { return build_.FireTVID(); }
    std::string FireTVDialID() const override { return build_.FireTVDialID(); }
    std::string FireTVFlingPackageName() const override { return build_.FireTVFlingPackageName(); }
    std::string FireTVFlingASIN() const override { return build_.FireTVFlingASIN(); }
    bool ZUZ_SUPPORT() const override { return zuz; }

private:
    Features build_;
};

// The UPnP fake, with its calls also written to the shared record.
class RecordingUPnPServiceWrapper final : public OVLUPnPServiceWrapper {
public:
    explicit RecordingUPnPServiceWrapper(std::shared_ptr<fakes::CallLog> log) : log_(std::move(log)) {}
    void start() override {
        log_->add("upnp.start");
        engine_.start();
    }
    void stop() override {
        log_->add("upnp.stop");
        engine_.stop();
    }
    void searchForRenderers() override {
        log_->add("upnp.search");
        engine_.searchForRenderers();
    }
    void lookForKnownDevices() override {
        log_->add("upnp.lookForKnownDevices");
        engine_.lookForKnownDevices();
    }
    void stopLookingForRenderers() override {
        log_->add("upnp.stopLooking");
        engine_.stopLookingForRenderers();
    }
    std::shared_ptr<OVLMediaController> mediaController() const override { return engine_.mediaController(); }
    void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) override {
        engine_.inspectDeviceFromPortScannerWithUUID(uuid, url);
    }
    bool isStarted() const { return engine_.isStarted(); }

private:
    std::shared_ptr<fakes::CallLog> log_;
    fakes::FakeUPnPServiceWrapper engine_;
};

// The SDK's root on test edges, with everything the SDK start touches replaced by fakes that
// record into one CallLog: the HTTP server (which really listens on 127.0.0.1, on ports of
// the test's choosing), the relay, the UPnP engine, the registry, the Cast controller and
// every family's finder (the start asks only those its features record switches on). The
// main loop and the network poll run on manual loops driven by the test; the machine's
// interfaces are fake, so the test decides whether there is a network. The root posts on the
// environment's own centre, which the tests observe and post on. The root's own
// state, service manager and movie-player observer are the real ones, and the facade's class
// methods forward to them while the root lives.
class SDKTestEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv(OVLNetworking::kLocalAddressOverride);
        setNetworkAvailable(true);

        log_ = std::make_shared<fakes::CallLog>();
        firstPort_ = fakes::FakeHTTPServer::freeLoopbackPort();
        lastPort_ = firstPort_;
        server_ = std::make_shared<fakes::FakeHTTPServer>(firstPort_, lastPort_, log_);
        proxy_ = std::make_shared<fakes::FakeProxyService>(log_);
        upnp_ = std::make_shared<RecordingUPnPServiceWrapper>(log_);
        registry_ = std::make_shared<fakes::FakeMediaControllerWrapper>();
        cast_ = std::make_shared<fakes::FakeChromecastController>(log_);
        buildRoot();
        log_->take();
    }

    void TearDown() override {
        root_.reset();
        // A server the test brought goes with the test's own network loop, not after it.
        serverOverride_.reset();
        OVLCommon::setSDKDelegate({});
    }

    // A new root over the same fakes, for an SDK that has not started yet; the old one goes
    // first, as an application builds one root at a time.
    void rebuildRoot() {
        root_.reset();
        buildRoot();
    }

    void buildRoot() {
        OVLSDKRoot::Options options;
        options.edges.notifications = &center_;
        options.edges.mainLoop = &main_;
        options.edges.networkFacts = &facts_;
        options.edges.networkTimerLoop = &networkTimers_;
        options.edges.settings = settings_.get();
        options.features = SwitchableFeatures::allOn();
        options.edges.http = http_ ? http_ : std::make_shared<platform::CurlHttpClient>();
        auto& replaced = options.replacements;
        replaced.httpServer = serverOverride_ ? serverOverride_ : server_;
        replaced.hlsHandler = hlsHandler_;
        replaced.relay = proxy_;
        replaced.upnp = upnp_;
        replaced.registry = registry_;
        replaced.chromecastController = cast_;
        auto& families = options.families;
        families.zuz = [log = log_] { return std::make_shared<fakes::FakeZUZFinder>(log); };
        families.roku = [log = log_] { return std::make_shared<fakes::FakeRokuFinder>(log); };
        families.samsung = [log = log_] { return std::make_shared<fakes::FakeSAMSUNGWSFinder>(log); };
        families.lg = [log = log_] { return std::make_shared<fakes::FakeLGTVWSFinder>(log); };
        families.fireTV = [log = log_] { return std::make_shared<fakes::FakeFireTVFinder>(log); };
        root_ = std::make_unique<OVLSDKRoot>(std::move(options));
        finders_ = root_->finders();
    }

    OVLSDKRoot& root() { return *root_; }
    OrvanellePrivate& sdk() { return root_->sdk(); }
    OVLServiceManager& manager() { return *root_->serviceManager(); }

    // Changes the machine's interfaces; the networking poll notices at its next tick.
    void setNetworkAvailable(bool available) {
        using fakes::FakeNetworkFacts;
        if (available) {
            facts_.setInterfaces(std::vector{FakeNetworkFacts::ipv4("eth0", 2, "192.168.77.20")});
        } else {
            facts_.setInterfaces(std::vector<platform::NetworkInterface>{});
        }
    }
    void pollNetwork() { networkTimers_.advance(OVLNetworking::kAddressPollInterval); }

    // How often the one server was started.
    size_t serverStarts() const { return server_->starts(); }
    std::shared_ptr<fakes::FakeHTTPServer> currentServer() {
        return std::dynamic_pointer_cast<fakes::FakeHTTPServer>(manager().httpServer());
    }

    // Runs the main loop until `done` holds, for results that come back from real sockets.
    template <class Predicate>
    bool runMainUntil(Predicate done, std::chrono::milliseconds limit = kPatience) {
        return waitUntil(
            [&] {
                main_.runUntilIdle();
                return done();
            },
            limit);
    }

    // First: everything after it may observe it.
    platform::NotificationCenter center_;
    platform::ManualRunLoop main_;
    platform::ManualRunLoop networkTimers_;
    fakes::FakeNetworkFacts facts_;
    fakes::ScratchSettings settings_;
    std::shared_ptr<fakes::CallLog> log_ = std::make_shared<fakes::CallLog>();
    uint16_t firstPort_ = 0;
    uint16_t lastPort_ = 0;
    std::shared_ptr<fakes::FakeHTTPServer> server_;
    // Set before the root is built: the server, live segment store and HTTP client it is handed.
    std::shared_ptr<OVLHTTPServerInterface> serverOverride_;
    std::shared_ptr<OVLHLSHandler> hlsHandler_;
    std::shared_ptr<platform::HttpClient> http_;
    std::shared_ptr<fakes::FakeProxyService> proxy_;
    std::shared_ptr<RecordingUPnPServiceWrapper> upnp_;
    std::shared_ptr<fakes::FakeMediaControllerWrapper> registry_;
    std::shared_ptr<fakes::FakeChromecastController> cast_;
    OVLFamilyFinders finders_;
    // Last: it goes before the fakes it holds.
    std::unique_ptr<OVLSDKRoot> root_;
};

}  // namespace orv::fakes
