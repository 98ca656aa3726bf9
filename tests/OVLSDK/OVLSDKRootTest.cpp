#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Families/FireTV/FireTVFinderImpl.h"
#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/Relay/ZUZFinder.h"
#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Registry/OVLUPnPServiceWrapperImpl.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "OVLSDK/Orvanelle.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "fakes/CallLog.h"
#include "fakes/FakeLGTVWSFinder.h"
#include "fakes/FakeLGTV.h"
#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/FakeRokuFinder.h"
#include "fakes/FakeSAMSUNGWSFinder.h"
#include "fakes/FakeZUZFinder.h"
#include "fakes/RendererHarness.h"
#include "fakes/PeerAvailability.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/ScratchSettings.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"

namespace orv {
namespace {

class OVLSDKRootTest : public ::testing::Test {
protected:
    platform::NotificationCenter centre_;
    platform::ManualRunLoop main_;
    fakes::ScratchSettings settings_;

    // A root's options on the test's main loop, centre and settings and the process's kind of
    // HTTP client.
    OVLSDKRoot::Options rootOptions() {
        OVLSDKRoot::Options options;
        options.edges.mainLoop = &main_;
        options.edges.notifications = &centre_;
        options.edges.http = std::make_shared<platform::CurlHttpClient>();
        options.edges.settings = settings_.get();
        return options;
    }
};

// The process's edges are required: the root builds nothing on a loop, centre, client or
// settings of its own.
TEST_F(OVLSDKRootTest, RefusesToBeBuiltWithoutTheMainLoopTheCentreTheHTTPClientOrTheSettings) {
    const std::vector<std::pair<const char*, std::function<void(OVLSDKRoot::Edges&)>>> missing = {
        {"main loop", [](OVLSDKRoot::Edges& e) { e.mainLoop = nullptr; }},
        {"notification centre", [](OVLSDKRoot::Edges& e) { e.notifications = nullptr; }},
        {"HTTP client", [](OVLSDKRoot::Edges& e) { e.http = nullptr; }},
        {"settings", [](OVLSDKRoot::Edges& e) { e.settings = nullptr; }},
    };
    for (const auto& [what, remove] : missing) {
        SCOPED_TRACE(what);
        auto options = rootOptions();
        remove(options.edges);
        EXPECT_THROW(OVLSDKRoot{options}, std::invalid_argument);
        EXPECT_EQ(OVLSDKRoot::current().sdk, nullptr);
    }
}

// The renderers the root's registry makes are handed the real playback task and report
// back to that registry, not to one found through a global.
TEST_F(OVLSDKRootTest, RenderersOfTheRootsRegistryGetTheRealPlaybackTaskAndTheirRegistry) {
    OVLSDKRoot root(rootOptions());
    auto registry = root.serviceManager()->mediaControllerWrapper();
    ASSERT_TRUE(registry);
    // Every receiver is listed, without a capabilities database.
    ::setenv(OVLMediaControllerWrapper::kShowAllDevicesSwitch, "1", 1);
    auto device = std::make_shared<fakes::FamilyDevice>(OVLRendererKind::Chromecast);
    device->setUuid("cast-1");
    device->setFriendlyName("Kitchen");
    registry->addMediaRenderer(device);
    main_.runUntilIdle();
    ASSERT_TRUE(registry->setCurrentDeviceWithUUID("cast-1", true));
    auto renderer = registry->currentMediaRenderer();
    ASSERT_TRUE(renderer);
    EXPECT_EQ(renderer->services().registry ? renderer->services().registry() : nullptr, registry);
    // The database the root built, not one of its own.
    ASSERT_TRUE(root.capabilities());
    EXPECT_EQ(renderer->services().capabilities, root.capabilities());

    auto item = fakes::RendererHarness::item("http://10.0.0.2:8080/a.mp4");
    renderer->taskManager()->removeAllTasks();
    renderer->addPlaybackTask(item, 1, nullptr);
    const auto queue = renderer->taskManager()->taskQueue();
    ASSERT_FALSE(queue.empty());
    auto task = std::dynamic_pointer_cast<OVLPlaybackTask>(queue.back());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->mediaItem(), item);
    EXPECT_EQ(task->flags(), 1u);

    renderer->taskManager()->removeAllTasks();
    registry->unsetCurrentDevice(false);
    main_.runUntilIdle();
    ::unsetenv(OVLMediaControllerWrapper::kShowAllDevicesSwitch);
}

// The shipped features switch the relay on; without a relay endpoint in the settings its
// client exists but stays off, and every send fails at once.
TEST_F(OVLSDKRootTest, TheRelayClientIsOffWithoutAnEndpoint) {
    fakes::RendererHarness h;
    OVLSDKRoot root(rootOptions());
    auto relay = std::dynamic_pointer_cast<ZUZFinderImpl>(root.finders().zuz);
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->linkState(), ZUZFinderImpl::LinkState::Off);
    EXPECT_FALSE(relay->sendMesageDict({{"action", "scan"}}));
    ASSERT_EQ(root.finders().all().size(), 3u);  // LG and Fire TV for the relay's players
    EXPECT_EQ(root.finders().all().back(), root.finders().zuz);
    relay->disconnectWS();
}

// What the root builds keeps its state in the settings the root was handed: the registry's
// last selected receiver, the UPnP discovery's remembered devices.
TEST_F(OVLSDKRootTest, ItsRegistryAndDiscoveryKeepTheirStateInItsSettings) {
    settings_->setString(OVLMediaControllerWrapper::kLastSelectedDeviceUUIDKey, "uuid-last");
    OVLSDKRoot root(rootOptions());
    EXPECT_EQ(root.registry()->lastSelectedDeviceUUID(), "uuid-last");
    EXPECT_NE(settings_->objectForKey(OVLUPnPServiceWrapperImpl::kKnownUPnPDevicesKey).dictionary(), nullptr);
}

// Building the SDK connects nothing: the relay client opens its link at the SDK start.
TEST_F(OVLSDKRootTest, TheRelayClientConnectsOnlyOnceTheSDKStarts) {
    fakes::RendererHarness h;
    settings_->setString(ZUZFinderImpl::kEndpointKey, "wss://127.0.0.1:9");  // nothing listens there
    {
        OVLSDKRoot root(rootOptions());
        auto relay = std::dynamic_pointer_cast<ZUZFinderImpl>(root.finders().zuz);
        ASSERT_NE(relay, nullptr);
        EXPECT_EQ(relay->linkState(), ZUZFinderImpl::LinkState::Off);
        relay->start();  // what the service manager's start does (its order has a test of its own)
        EXPECT_NE(relay->linkState(), ZUZFinderImpl::LinkState::Off);
        relay->disconnectWS();
    }
}

// The relay hands its LG and Fire TV players to those families' finders even while their
// own switches are off.
TEST_F(OVLSDKRootTest, RelayPlayersHaveTheLGAndFireTVFindersWhateverTheirSwitches) {
    fakes::RendererHarness h;
    auto features = std::make_shared<fakes::SwitchableFeatures>();
    features->lg = false;
    features->fireTV = false;
    features->zuz = true;
    auto options = rootOptions();
    options.features = features;
    OVLSDKRoot root(options);
    ASSERT_TRUE(root.finders().lg);
    ASSERT_TRUE(root.finders().fireTV);
    EXPECT_EQ(root.finders().all(),
              (std::vector<std::shared_ptr<ReceiverFamily>>{root.finders().lg, root.finders().fireTV, root.finders().zuz}));
}

// The root makes a finder only for a family the features record switches on (LG and Fire TV
// also for the relay's players), hands the same objects to the service manager's registry and to the facade, and takes the facade's
// answers back when it goes; the families are reached through the list.
TEST_F(OVLSDKRootTest, BuildsTheSwitchedOnFamiliesOnceAndTheFacadeAnswersWithThem) {
    auto log = std::make_shared<fakes::CallLog>();
    auto features = std::make_shared<fakes::SwitchableFeatures>();
    features->samsung = true;
    features->lg = false;
    features->roku = true;
    features->zuz = false;
    auto options = rootOptions();
    options.features = features;
    options.families.samsung = [log] { return std::make_shared<fakes::FakeSAMSUNGWSFinder>(log); };
    options.families.lg = [log] { return std::make_shared<fakes::FakeLGTVWSFinder>(log); };
    options.families.roku = [log] { return std::make_shared<fakes::FakeRokuFinder>(log); };
    options.families.zuz = [log] { return std::make_shared<fakes::FakeZUZFinder>(log); };
    {
        OVLSDKRoot root(options);
        EXPECT_EQ(log->take(), (std::vector<std::string>{"samsung.create", "roku.create"}));
        EXPECT_TRUE(root.finders().samsung);
        EXPECT_FALSE(root.finders().lg);
        EXPECT_FALSE(root.finders().fireTV);  // switched off, and no maker either
        // The list holds the built families in the order they are asked.
        EXPECT_EQ(root.finders().all(),
                  (std::vector<std::shared_ptr<ReceiverFamily>>{root.finders().samsung, root.finders().roku}));
        EXPECT_EQ(root.serviceManager()->finders().all(), root.finders().all());
        EXPECT_EQ(root.serviceManager()->mediaControllerWrapper(), root.registry());
        ASSERT_TRUE(root.chromecastController());
        EXPECT_EQ(root.serviceManager()->chromecastController(), root.chromecastController());
        // Nothing runs before the SDK starts.
        EXPECT_FALSE(root.serviceManager()->isStarted());
        EXPECT_EQ(root.serviceManager()->httpServer(), nullptr);
    }
    EXPECT_EQ(log->take(), std::vector<std::string>{});
}

// The root makes one HTTP server; the service manager starts and stops that object, which
// serves again after every start, and the SDK's URL is empty while it is stopped.
TEST_F(OVLSDKRootTest, TheOneHTTPServerServesAgainAfterAStopAndStart) {
    auto options = rootOptions();
    options.edges.mainLoop = &main_;
    options.edges.localAddress = "127.0.0.1";
    options.edges.listenAddress = "127.0.0.1";
    options.edges.httpPorts = OVLSDKRoot::PortRange{0, 0};
    OVLSDKRoot root(options);
    auto& manager = *root.serviceManager();
    manager.start();
    const auto server = manager.httpServer();
    ASSERT_NE(server, nullptr);
    ASSERT_NE(server->serverURL(), "");
    EXPECT_EQ(fakes::curl(server->serverURL() + "/ping").body, "pong");

    manager.stop();
    EXPECT_EQ(manager.httpServer(), nullptr);
    EXPECT_EQ(root.sdk().httpServerUrl(), "");
    manager.start();
    EXPECT_EQ(manager.httpServer(), server);
    EXPECT_EQ(root.sdk().httpServerUrl(), server->serverURL());
    EXPECT_EQ(fakes::curl(server->serverURL() + "/ping").body, "pong");
    manager.stop();
}

// The facade's class methods reach the root alive now, and nothing (no SDK made on first
// use) while there is none.
TEST_F(OVLSDKRootTest, TheFacadeForwardsToTheCurrentRootAndToNothingWithoutOne) {
    OVLSDKRoot::Options noFamilies = rootOptions();
    noFamilies.features = fakes::SwitchableFeatures::allOff();
    auto delegate = std::make_shared<OrvanelleDelegate>();
    auto answersNothing = [&] {
        EXPECT_EQ(OVLSDKRoot::current().sdk, nullptr);
        Orvanelle::startWithDelegate(delegate, noFamilies.features);
        Orvanelle::setExtension(true);
        EXPECT_EQ(Orvanelle::status(), OVLSDKStatus::NotStarted);
        EXPECT_EQ(Orvanelle::delegate(), nullptr);
        EXPECT_EQ(Orvanelle::features(), nullptr);
        EXPECT_EQ(Orvanelle::HttpServerURL(), "");
    };
    answersNothing();
    {
        OVLSDKRoot root(noFamilies);
        const auto facade = OVLSDKRoot::current();
        EXPECT_EQ(facade.sdk.get(), &root.sdk());
        EXPECT_EQ(facade.serviceManager, root.serviceManager());
        EXPECT_EQ(facade.moviePlayerObserver, root.moviePlayerObserver());
        // What the facade was told before the root existed went nowhere.
        EXPECT_FALSE(root.sdk().getExtension());
        Orvanelle::setExtension(true);
        Orvanelle::setPreferredDeviceUUID("uuid-7");
        EXPECT_TRUE(root.sdk().getExtension());
        EXPECT_EQ(root.sdk().preferredDeviceUuid(), "uuid-7");
    }
    answersNothing();
}

// The LG family's word that a TV's state changed, as the root wires it: a TV paired while it
// is the current receiver posts "OVLDeviceStateNotification" on the root's own centre, with no
// object; one that is not current posts nothing.
TEST_F(OVLSDKRootTest, AnLGTVPairedWhileCurrentPostsTheDeviceStateOnTheRootsCentre) {
    std::string why;
    auto tv = fakes::FakeLGTV::start(&why);
    if (!tv) ORV_PEER_UNAVAILABLE(why);
    fakes::RendererHarness h;
    fakes::ScratchDir scratch("sdk-root-lg");
    platform::SecretStore secrets(scratch.path() / "secrets.json");
    platform::NotificationCenter centre;
    auto features = std::make_shared<fakes::SwitchableFeatures>();
    features->lg = true;
    features->zuz = false;
    auto options = rootOptions();
    options.features = features;
    options.edges.mainLoop = &main_;
    options.edges.secrets = &secrets;
    options.edges.notifications = &centre;
    std::optional<LGTVWSDevice::Services> wired;
    options.families.adjustLG = [&wired](LGTVWSFinderImpl::Config& c) { wired = c.device; };
    OVLSDKRoot root(options);
    ASSERT_TRUE(wired) << "the root made no LG finder";

    std::vector<platform::Notification> posted, postedElsewhere;
    auto token = centre.addObserver("OVLDeviceStateNotification", nullptr,
                                    [&](const platform::Notification& n) { posted.push_back(n); });
    auto elsewhere = platform::NotificationCenter::defaultCenter().addObserver(
        "OVLDeviceStateNotification", nullptr, [&](const platform::Notification& n) { postedElsewhere.push_back(n); });
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "current" : "not current");
        posted.clear();
        LGTVWSDevice::Services services = *wired;
        services.mainLoop = &main_;
        services.tvPort = tv->port();
        const std::string uuid = current ? "lg-current" : "lg-other";
        auto device = LGTVWSDevice::initWithDictionary({{"serviceId", "webOS TV"}, {"address", "127.0.0.1"}, {"UUID", uuid},
                                                        {"friendlyName", "Living room"}, {"ZUZ", "false"}},
                                                       services);
        device->setIsCurrentDevice(current);
        device->start();
        const size_t pinsBefore = tv->peer().count("pinShown");
        std::optional<bool> installed;
        device->isNativePlayerInstalled([&](bool ok) { installed = ok; });
        auto pump = [&](const std::function<bool()>& done) {
            return fakes::waitUntil([&] {
                main_.runUntilIdle();
                return done();
            });
        };
        ASSERT_TRUE(pump([&] { return tv->peer().count("pinShown") > pinsBefore; }));
        device->sendPin(fakes::FakeLGTV::kPIN, nullptr);
        ASSERT_TRUE(pump([&] { return device->isConnected() == true && installed.has_value(); }));
        main_.runUntilIdle();
        if (current) {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].object, nullptr);
        } else {
            EXPECT_TRUE(posted.empty());
        }
        device->closeSocket();
        main_.runUntilIdle();
    }
    EXPECT_TRUE(postedElsewhere.empty()) << "posted on the default centre, not the one the root was given";
}

}  // namespace
// Switched on, Fire TV gets the SDK's own finder, which shares the receiver-app websocket
// server with the Samsung family and takes the relay's Fire TV players.
TEST_F(OVLSDKRootTest, FireTVFinderIsBuiltWhenSwitchedOn) {
    fakes::RendererHarness h;
    auto features = std::make_shared<fakes::SwitchableFeatures>();
    features->fireTV = true;
    features->zuz = false;
    auto options = rootOptions();
    options.features = features;
    OVLSDKRoot root(options);
    auto fireTV = std::dynamic_pointer_cast<FireTVFinderImpl>(root.finders().fireTV);
    ASSERT_NE(fireTV, nullptr);
    EXPECT_TRUE(fireTV->fireTVDevices().empty());
    EXPECT_FALSE(fireTV->isFireTVDialDeviceUUID("dial"));
}

}  // namespace orv
