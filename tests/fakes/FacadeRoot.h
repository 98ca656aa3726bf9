#pragma once

#include <functional>
#include <memory>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Server/OVLHTTPServerInterface.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "fakes/CallLog.h"
#include "fakes/FakeProxyService.h"
#include "fakes/FakeUPnPServiceWrapper.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace orv::fakes {

// The SDK's one server, standing for the test's own, which the test may make only later (once
// its engine exists); until then it is a server that does not run.
class LateHTTPServer final : public OVLHTTPServerInterface {
public:
    explicit LateHTTPServer(std::function<std::shared_ptr<OVLHTTPServerInterface>()> server)
        : server_(std::move(server)) {}
    bool start(std::string* error) override {
        auto s = server_();
        if (!s && error) *error = "the test's server is not made yet";
        return s && s->start(error);
    }
    bool stop() override {
        auto s = server_();
        return s && s->stop();
    }
    std::string serverURL() const override {
        auto s = server_();
        return s ? s->serverURL() : std::string();
    }
    uint16_t port() const override {
        auto s = server_();
        return s ? s->port() : 0;
    }
    void setDocumentRoot(std::string root) override {
        if (auto s = server_()) s->setDocumentRoot(std::move(root));
    }
    std::optional<std::string> URLForLocalPath(const std::string& path) override {
        auto s = server_();
        return s ? s->URLForLocalPath(path) : std::nullopt;
    }
    std::string liveStreamToken() const override {
        auto s = server_();
        return s ? s->liveStreamToken() : std::string();
    }

private:
    std::function<std::shared_ptr<OVLHTTPServerInterface>()> server_;
};

// The SDK's root over a test's own registry, HTTP server and (optionally) Cast controller, for
// tests that drive the facade without the rest of the SDK: no family, and a UPnP engine and
// relay that do nothing. Once its service manager has started, the facade hands local files to
// what `server` answers. The facade's class methods answer with it while it lives. Its network
// facility announces the address once, which makes a registry reload: build it before the
// registry knows any receiver, or add the receiver again after. The edges carry the test's
// own settings.
inline std::unique_ptr<OVLSDKRoot> makeFacadeRoot(OVLSDKRoot::Edges edges,
                                                  std::shared_ptr<OVLMediaControllerWrapper> registry,
                                                  std::function<std::shared_ptr<OVLHTTPServerInterface>()> server,
                                                  std::shared_ptr<ChromecastController> cast = nullptr) {
    // A test that runs the network timers itself decides when the address is announced.
    const bool announcesAtOnce = edges.networkTimerLoop == nullptr;
    OVLSDKRoot::Options options;
    options.edges = std::move(edges);
    if (!options.edges.http) options.edges.http = std::make_shared<platform::CurlHttpClient>();
    if (!options.edges.notifications) options.edges.notifications = &platform::NotificationCenter::defaultCenter();
    options.features = SwitchableFeatures::allOff();
    auto& replaced = options.replacements;
    replaced.registry = std::move(registry);
    replaced.chromecastController = std::move(cast);
    replaced.upnp = std::make_shared<FakeUPnPServiceWrapper>();
    replaced.relay = std::make_shared<FakeProxyService>(std::make_shared<CallLog>());
    replaced.httpServer = std::make_shared<LateHTTPServer>(std::move(server));
    auto root = std::make_unique<OVLSDKRoot>(std::move(options));
    // Its announcement is made on the network thread; the caller's registry hears it before
    // this returns, not in the middle of the test.
    if (announcesAtOnce) waitUntil([&] { return root->networking().wifiAvailable(); });
    return root;
}

// The same on the main loop and the test's settings alone, with the machine's interfaces.
inline std::unique_ptr<OVLSDKRoot> makeFacadeRoot(platform::RunLoop& mainLoop, platform::UserDefaults& settings,
                                                  std::shared_ptr<OVLMediaControllerWrapper> registry,
                                                  std::function<std::shared_ptr<OVLHTTPServerInterface>()> server,
                                                  std::shared_ptr<ChromecastController> cast = nullptr) {
    OVLSDKRoot::Edges edges;
    edges.mainLoop = &mainLoop;
    edges.settings = &settings;
    return makeFacadeRoot(std::move(edges), std::move(registry), std::move(server), std::move(cast));
}

// The same for a receiver-app test, on the test's interfaces and poll loop, its SDK state
// answering `features`. Its service manager starts at once when `start` says so; a test whose
// registry already knows its TV when the server is made builds the root first (its network
// announcement makes a registry reload) and starts the manager once that server runs.
enum class ServiceManagerStart { Now, ByTheTest };
inline std::unique_ptr<OVLSDKRoot> makeFamilyFacadeRoot(platform::RunLoop& mainLoop, platform::UserDefaults& settings,
                                                        platform::NetworkFacts& facts, platform::RunLoop& networkTimers,
                                                        std::shared_ptr<OVLMediaControllerWrapper> registry,
                                                        std::function<std::shared_ptr<OVLHTTPServerInterface>()> server,
                                                        std::shared_ptr<FeatureProtocol> features,
                                                        ServiceManagerStart start = ServiceManagerStart::Now) {
    OVLSDKRoot::Edges edges;
    edges.mainLoop = &mainLoop;
    edges.networkFacts = &facts;
    edges.networkTimerLoop = &networkTimers;
    edges.settings = &settings;
    auto root = makeFacadeRoot(std::move(edges), std::move(registry), std::move(server));
    if (start == ServiceManagerStart::Now) root->serviceManager()->start();
    root->sdk().setFeaturesForTesting(std::move(features));
    return root;
}

}  // namespace orv::fakes
