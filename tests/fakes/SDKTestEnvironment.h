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
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLDLNA/Cast/ChromecastController.h"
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
#include "fakes/CallLog.h"
#include "fakes/FakeChromecastController.h"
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

// Everything the SDK start touches, replaced by fakes that record into one CallLog: the
// HTTP server (which really listens on 127.0.0.1, on ports of the test's choosing), the
// relay, the UPnP engine, the registry, the Cast controller and the finders. The main loop
// and the network poll run on manual loops driven by the test; the machine's interfaces
// are fake, so the test decides whether there is a network.
class SDKTestEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv(OVLNetworking::kLocalAddressOverride);
        platform::NotificationCenter::resetForTesting();
        OVLCore::resetForTesting();
        platform::RunLoop::setMain(&main_);
        setNetworkAvailable(true);
        OVLNetworking::resetForTesting({&facts_, &networkTimers_});

        log_ = std::make_shared<fakes::CallLog>();
        firstPort_ = fakes::FakeHTTPServer::freeLoopbackPort();
        // The SDK's services as its root assembles them, from fakes: every family's finder
        // (the start asks only those its features record switches on), one Cast controller.
        OVLServiceManager::Services services;
        services.hlsHandler = hlsHandler_ ? hlsHandler_ : std::make_shared<OVLHLSHandler>();
        services.http = http_ ? http_ : std::make_shared<platform::CurlHttpClient>();
        services.httpServer = server_ = std::make_shared<fakes::FakeHTTPServer>(firstPort_, firstPort_, log_);
        services.relay = proxy_ = std::make_shared<fakes::FakeProxyService>(log_);
        services.upnp = upnp_ = std::make_shared<RecordingUPnPServiceWrapper>(log_);
        services.registry = registry_ = std::make_shared<fakes::FakeMediaControllerWrapper>();
        services.chromecastController = cast_ = std::make_shared<fakes::FakeChromecastController>(log_);
        // Each family asked only while the SDK's features switch it on, as the root builds them.
        auto on = [](bool (FeatureProtocol::*which)() const) {
            return [which] {
                auto f = OrvanellePrivate::sharedInstance().features();
                return f && (f.get()->*which)();
            };
        };
        using F = FeatureProtocol;
        using L = OVLFamilyFinders;
        services.finders.add(&L::samsung, std::shared_ptr<SAMSUNGWSFinder>(std::make_shared<fakes::FakeSAMSUNGWSFinder>(log_)),
                             on(&F::SAMSUNGNATIVE_SUPPORT));
        services.finders.add(&L::lg, std::shared_ptr<LGTVWSFinder>(std::make_shared<fakes::FakeLGTVWSFinder>(log_)),
                             on(&F::LGNATIVE_SUPPORT));
        services.finders.add(&L::roku, std::shared_ptr<RokuFinder>(std::make_shared<fakes::FakeRokuFinder>(log_)),
                             on(&F::ROKU_SUPPORT));
        services.finders.add(&L::zuz, std::shared_ptr<ZUZFinder>(std::make_shared<fakes::FakeZUZFinder>(log_)),
                             on(&F::ZUZ_SUPPORT));
        services.features = [] { return OrvanellePrivate::sharedInstance().features(); };
        finders_ = services.finders;
        OVLServiceManager::setDefaultManager(OVLServiceManager::create(std::move(services)));
        // The facade's class methods answer with the same objects.
        ChromecastController::setSharedInstanceProvider([cast = cast_] { return cast; });
        log_->take();
    }

    void TearDown() override {
        OVLServiceManager::resetForTesting();
        OrvanellePrivate::resetForTesting();
        OVLCommon::setSDKDelegate({});
        OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
        ChromecastController::setSharedInstanceProvider(nullptr);
        OVLNetworking::resetForTesting();
        platform::RunLoop::setMain(nullptr);
    }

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
        return std::dynamic_pointer_cast<fakes::FakeHTTPServer>(
            OVLServiceManager::defaultManager().httpServer());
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

    platform::ManualRunLoop main_;
    platform::ManualRunLoop networkTimers_;
    fakes::FakeNetworkFacts facts_;
    std::shared_ptr<fakes::CallLog> log_ = std::make_shared<fakes::CallLog>();
    uint16_t firstPort_ = 0;
    std::shared_ptr<fakes::FakeHTTPServer> server_;
    // Set before SetUp: the live segment store and the HTTP client the manager is handed.
    std::shared_ptr<OVLHLSHandler> hlsHandler_;
    std::shared_ptr<platform::HttpClient> http_;
    std::shared_ptr<fakes::FakeProxyService> proxy_;
    std::shared_ptr<RecordingUPnPServiceWrapper> upnp_;
    std::shared_ptr<fakes::FakeMediaControllerWrapper> registry_;
    std::shared_ptr<fakes::FakeChromecastController> cast_;
    OVLFamilyFinders finders_;
};

}  // namespace orv::fakes
