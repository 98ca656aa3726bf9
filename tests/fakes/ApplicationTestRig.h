#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OVLCommon/OVLNetworking.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLSDK/FeatureProtocol.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "app/engine/ApplicationRoot.h"
#include "app/engine/DMRManager.h"
#include "app/engine/MirroringEngine.h"
#include "fakes/FakeNetworkFacts.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

namespace orv::fakes {

// The application's own roots (`ApplicationRoot`, hence the SDK's) on test edges: a main loop
// on a manual clock that the pump moves with real time, one interface at `address` where the
// servers listen on ports the system picks, curl, a settings file and a secret store in a
// scratch folder. The notification centre is the default one: the facade and the engine post
// and listen there. What the roots install for the facade is taken back when the rig goes.
class ApplicationTestRig {
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::string netmask = "255.0.0.0";
        // The switches: a family on (the rig's default has every family and Cast off).
        std::shared_ptr<FeatureProtocol> features;
        // Settings before the roots read them (the relay's endpoint, an app directory).
        std::function<void(platform::UserDefaults&)> settings;
        // The SDK's own families with a peer's ports.
        OVLSDKRoot::Families families;
        // The session's pipeline (software encoder, the test's sound); the engine's own unset.
        std::function<std::shared_ptr<MirroringPipeline>(const MirroringEngine::PipelineSetup&)> makePipeline;
        // The aliases the receiver manager mirrors to (the shipped build's: Cast only).
        std::vector<std::string> mirroringTargets;
    };

    explicit ApplicationTestRig(Options options) {
        char pattern[] = "/tmp/orv-app-rig-XXXXXX";
        if (mkdtemp(pattern)) dir_ = pattern;
        settings_ = std::make_unique<platform::UserDefaults>(dir_ / "defaults.json");
        secrets_ = std::make_unique<platform::SecretStore>(dir_ / "secrets.json");
        if (options.settings) options.settings(*settings_);
        facts_.setInterfaces(std::vector{FakeNetworkFacts::ipv4("ovh", 2, options.address, options.netmask)});

        mainLoop.manualClock().set(platform::Clock::system().now());
        ApplicationRoot::Options root;
        auto& edges = root.edges;
        edges.networkFacts = &facts_;
        edges.localAddress = options.address;
        edges.listenAddress = options.address;
        edges.httpPorts = OVLSDKRoot::PortRange{0, 0};
        edges.receiverAppPorts = OVLSDKRoot::PortRange{0, 0};
        edges.http = std::make_shared<platform::CurlHttpClient>();
        edges.settings = settings_.get();
        edges.secrets = secrets_.get();
        edges.notifications = &platform::NotificationCenter::defaultCenter();
        root.features = options.features;
        root.families = std::move(options.families);
        root.makePipeline = std::move(options.makePipeline);
        root.mirroringTargets = std::move(options.mirroringTargets);
        root_ = std::make_unique<ApplicationRoot>(mainLoop, std::move(root));
        root_->sdk().capabilities()->setDevicesListFromData(OVLEmbeddedCapabilitiesData());
    }

    ~ApplicationTestRig() {
        std::shared_ptr<OVLNetworking> network;
        if (root_) {
            root_->engine()->stopMirroring();
            mainLoop.runUntilIdle();
            if (auto r = registry()) r->unsetCurrentDevice(false);
            mainLoop.runUntilIdle();
            // What waits on the main loop may hold what the roots made, sockets among it: the
            // network loop they belong to ends with the roots but goes only once they have gone.
            network = root_->sdk().networking().shared_from_this();
            root_.reset();
            network->networkRunLoop().stop();
        }
        // Late answers may still be on their way to the loop.
        for (int i = 0; i < 10 && mainLoop.runUntilIdle() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        network.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    ApplicationTestRig(const ApplicationTestRig&) = delete;
    ApplicationTestRig& operator=(const ApplicationTestRig&) = delete;

    // Starts the SDK with the engine as its delegate, as the application's launch does.
    void start() { root_->start(); }

    ApplicationRoot& root() const { return *root_; }
    OVLSDKRoot& sdk() const { return root_->sdk(); }
    const std::shared_ptr<MirroringEngine>& engine() const { return root_->engine(); }
    const std::shared_ptr<DMRManager>& receivers() const { return root_->receiverManager(); }
    const std::shared_ptr<OVLMediaControllerWrapper>& registry() const { return sdk().registry(); }
    platform::UserDefaults& settings() const { return *settings_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Runs the main loop, its clock following real time, until `done` holds; false once
    // `limit` has passed. The network and the peers work in real time.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        milliseconds moved{0};
        for (;;) {
            const auto real = duration_cast<milliseconds>(steady_clock::now() - start);
            if (real > moved) {
                mainLoop.advance(real - moved);
                moved = real;
            }
            mainLoop.runUntilIdle();
            if (done()) return true;
            if (real >= limit) return false;
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    // The registry's record of `uuid`, null while it has none.
    std::shared_ptr<OVLRendererDevice> listed(const std::string& uuid) const {
        for (const auto& d : registry()->rendererDevices())
            if (d->uuid() == uuid) return d;
        return nullptr;
    }

    // Searches as the application's refresh does, once a second, until `find` answers a record;
    // null when none came within the patience.
    std::shared_ptr<OVLRendererDevice> discover(const std::function<std::shared_ptr<OVLRendererDevice>()>& find) {
        auto manager = sdk().serviceManager();
        auto last = std::chrono::steady_clock::time_point();
        std::shared_ptr<OVLRendererDevice> found;
        pumpUntil([&] {
            if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) {
                manager->scanForDevices();
                last = std::chrono::steady_clock::now();
            }
            found = find();
            return found != nullptr;
        });
        return found;
    }
    std::shared_ptr<OVLRendererDevice> discover(const std::string& uuid) {
        return discover([&] { return listed(uuid); });
    }

    // As the popover does: the receiver manager's current receiver becomes `device`, then the
    // engine mirrors to it.
    void mirrorTo(const std::shared_ptr<OVLRendererDevice>& device) {
        receivers()->setCurrentDevice(device);
        mainLoop.runUntilIdle();
        engine()->startMirroring();
        mainLoop.runUntilIdle();
    }

    platform::ManualRunLoop mainLoop;

private:
    std::filesystem::path dir_;
    FakeNetworkFacts facts_;
    std::unique_ptr<platform::UserDefaults> settings_;
    std::unique_ptr<platform::SecretStore> secrets_;
    std::unique_ptr<ApplicationRoot> root_;
};

}  // namespace orv::fakes
