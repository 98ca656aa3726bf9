/*
 * Tests the renderer registry, first through a fake wrapper and then the real
 * OVLMediaControllerWrapper built from a Services bundle of fakes. The Registry fixture runs
 * string steps against a fresh registry, draining a manual run loop after each. One shared call
 * log receives notifications, alerts, selection answers and Cast calls in order, so a case can
 * check list order, event order and every call made on each renderer. Settings persist between
 * registries only while the same scratch settings object is kept. The Families fixture adds
 * recording finders for each receiver-app family to check the order in which the registry asks
 * them on add, remove and address change.
 */
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>

#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/FakeMediaRenderer.h"
#include "fakes/FakeUPnPEngine.h"

using namespace orv;
using namespace std::chrono_literals;

// What the layers below the registry see of it through the link they are handed.
TEST(OVLMediaControllerWrapper, AnswersTheLayersBelowThroughItsLink) {
    // The fake is used only through its OVLRendererRegistryLink base; with no current renderer the
    // friendly name is nullopt.
    auto registry = std::make_shared<fakes::FakeMediaControllerWrapper>();
    std::shared_ptr<OVLRendererRegistryLink> link = registry;
    EXPECT_EQ(link->currentRendererFriendlyName(), std::nullopt);

    auto renderer = std::make_shared<fakes::FakeMediaRenderer>();
    renderer->setFriendlyName("Living Room TV");
    registry->setCurrentMediaRenderer(renderer);
    EXPECT_EQ(link->currentRendererFriendlyName(), "Living Room TV");
    link->recheckUnsupportedDevices();
    const auto calls = registry->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "recheckUnsupportedDevices"), 1);
}

TEST(OVLMediaControllerWrapper, FakeRegistryAnnouncesItsListAsTheRealOneDoes) {
    fakes::FakeMediaControllerWrapper registry;
    int announcements = 0;
    auto sub = registry.observeDevicesList([&](const auto&) { ++announcements; });
    registry.addDevice("a");
    registry.addDevice("b");
    EXPECT_TRUE(registry.setCurrentDeviceWithUUID("b", false));
    // An unknown uuid answers false and counts one no-longer-available alert.
    EXPECT_FALSE(registry.setCurrentDeviceWithUUID("gone", false));
    EXPECT_EQ(registry.noLongerAvailableAlerts(), 1);
    registry.removeDevice("a");
    EXPECT_EQ(registry.currentUUID(), "b");  // the current receiver follows its record
    registry.removeDevice("b");
    EXPECT_EQ(registry.currentDevice(), nullptr);
    // Worked count: two additions, one selection and two removals make the five announcements.
    EXPECT_EQ(announcements, 5);  // two additions, one selection, two removals
}

// ---- the registry itself ----

#include <sstream>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLRendererDeviceList.h"
#include "OVLCommon/OVLSDKAlertDelegate.h"
#include "OVLModel/OVLMediaFiltering.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaPlayList.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLModel/OVLPlayerCapabilitiesCache.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLCommon/OVLNetworking.h"
#include "fakes/CallLog.h"
#include "fakes/FakeChromecastController.h"
#include "fakes/FakeMediaRenderer.h"
#include "fakes/ScratchSettings.h"
#include "platform/ManualRunLoop.h"
#include "platform/UserDefaults.h"

namespace {

// A record of any family: the base record answers only kinds 0 and 1 itself.
class KindDevice final : public OVLRendererDevice {
public:
    // Overriding mrType lets a step build a record of any kind through kind=K.
    explicit KindDevice(OVLRendererKind kind) : kind_(kind) {}
    OVLRendererKind mrType() const override { return kind_; }

private:
    OVLRendererKind kind_;
};

// Notifications are logged by name and alerts as "alert TYPE TITLE" with the message dropped.
// alertFromSDK answers true and showSDKAlertForType answers false.
struct EventLog final : OVLSDKAlertDelegate {
    explicit EventLog(std::shared_ptr<fakes::CallLog> log) : log(std::move(log)) {}
    void didReceiveNotification(const platform::Notification& n) { log->add(n.name); }
    std::optional<bool> showSDKAlertForType(int) override { return false; }
    bool alertFromSDK(const std::string& title, const std::string&, int type) override {
        log->add("alert " + std::to_string(type) + " " + title);
        return true;
    }
    std::shared_ptr<fakes::CallLog> log;
};

// Steps, one a string:
//   "add U [name=N] [alias=A] [prio=P] [host=H] [kind=K]"  (kind 1 by default)
//   "remove U", "select U", "index N", "unset", "retire U" (the renderer reports it finished)
struct RegistryCase {
    const char* what;
    // Steps use the grammar above; the pseudo-step "limited" is handled by EdgeCases and never
    // reaches run.
    std::vector<const char*> steps;
    const char* list;      // uuids in list order, the current one starred
    const char* events;    // notifications, alerts and answers, in order, joined by "; "
    const char* renderers; // each renderer made, with its calls: "U[initRenderer,finish] ..."
};

class OVLMediaControllerWrapperRegistry : public ::testing::Test {
protected:
    // Registering for the two list and selection notifications and installing the SDK delegate
    // puts notifications and alerts into the same log, in the order they occur.
    void SetUp() override {
        events_ = std::make_shared<EventLog>(log_);
        gateway_->RegisterObserver(events_, OVL_DEVICE_CHANGED);
        gateway_->RegisterObserver(events_, OVL_RENDERER_DEVICES_CHANGED);
        OVLCommon::setSDKDelegate(events_);
    }
    void TearDown() override {
        gateway_->UnregisterObserver(events_.get());
    }

    // Each service reads fixture fields at call time, so changing unsupported_ or limited_ after
    // creation changes the registry's answers. extraServices_ runs last, after every default is
    // set, so it can wrap or clear any service before create.
    std::shared_ptr<OVLMediaControllerWrapper> makeRegistry() {
        OVLMediaControllerWrapper::Services s;
        s.makeRenderer = [this](const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<UPnPDeviceData>) {
            auto r = std::make_shared<fakes::FakeMediaRenderer>(device->uuid().value_or(""),
                                                                device->friendlyName().value_or(""));
            made_.push_back(r);
            return r;
        };
        // A device is supported unless its alias is listed in unsupported_; a record without an
        // alias is checked as an empty alias.
        s.isMediaRendererSupported = [this](OVLRendererDevice& d) { return !unsupported_.count(d.alias().value_or("")); };
        s.isMediaRendererSupportLimited = [this] { return limited_; };
        // Only the alias SonyTV gets the Sony workaround, which drives the once-per-process Sony
        // alert case.
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice& d) { return d.alias() == "SonyTV"; };
        s.chromecastSupport = [] { return true; };
        s.chromecastController = cast_;
        // Each registry starts with nobody registered, as in a new process.
        s.mediaFiltering = std::make_shared<OVLMediaFiltering>(**settings_);
        s.playerCapabilities = playerCapabilities_;
        s.mainLoop = &loop_;
        s.gateway = gateway_;
        s.settings = settings_->get();
        if (extraServices_) extraServices_(s);
        registry_ = OVLMediaControllerWrapper::create(nullptr, s);
        // The engine knows device data only for A to D, so a record with uuid E is one the kit no
        // longer knows.
        upnp_->find = [this](const std::string& uuid) -> std::shared_ptr<UPnPDeviceData> {
            return knownToKit_.count(uuid) ? std::make_shared<UPnPDeviceData>() : nullptr;
        };
        registry_->attachUPnPEngine(upnp_);
        return registry_;
    }

    // Fields default to name=uuid, alias DLNA, priority 1, host 10.0.0.<uuid> and kind 1. For
    // example, "A prio=5 host=h" gives uuid A, name A, alias DLNA, priority 5, host h and kind 1.
    static std::shared_ptr<OVLRendererDevice> device(const std::string& line) {
        std::istringstream in(line);
        std::string uuid, word;
        in >> uuid;
        std::map<std::string, std::string> f{{"name", uuid}, {"alias", "DLNA"}, {"prio", "1"}, {"host", "10.0.0." + uuid},
                                             {"kind", "1"}};
        while (in >> word) f[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
        auto d = std::make_shared<KindDevice>(OVLRendererKind(std::stoi(f["kind"])));
        d->setUuid(uuid);
        d->setFriendlyName(f["name"]);
        d->setAlias(f["alias"]);
        d->setPriority(std::stoull(f["prio"]));
        d->setHost(f["host"]);
        return d;
    }

    // Draining the loop after every step delivers posted notifications before the next step, so
    // the logged order follows the steps. select and index answers go into the same log as YES or
    // NO.
    void run(const std::string& step) {
        std::istringstream in(step);
        std::string op, arg;
        in >> op >> arg;
        if (op == "add") {
            // The four characters dropped are "add ", leaving the uuid and its fields for
            // device().
            registry_->addMediaRenderer(device(step.substr(4)));
        } else if (op == "remove") {
            registry_->removeDeviceWithUUID(arg);
        } else if (op == "select") {
            log_->add(std::string("select ") + (registry_->setCurrentDeviceWithUUID(arg, false) ? "YES" : "NO"));
        } else if (op == "index") {
            log_->add(std::string("index ") + (registry_->setCurrentDeviceIndex(std::stoll(arg)) ? "YES" : "NO"));
        } else if (op == "unset") {
            registry_->unsetCurrentDevice(false);
        } else if (op == "retire") {
            registry_->removeMediaRendererWithUUID(arg);
        } else {
            ADD_FAILURE() << "unknown step " << step;
        }
        loop_.runUntilIdle();
    }

    // Devices appear in the registry's list order, and the current one is starred by pointer
    // identity, so a replaced record counts only if the registry made it current.
    std::string listText() const {
        std::string out;
        const auto current = registry_->currentDevice();
        for (const auto& d : registry_->rendererDevices()) {
            if (!out.empty()) out += ",";
            out += d->uuid().value_or("?") + (d == current ? "*" : "");
        }
        return out;
    }

    std::string renderersText() const {
        std::string out;
        for (const auto& r : made_) {
            if (!out.empty()) out += " ";
            std::string calls;
            for (const auto& c : r->calls()) calls += (calls.empty() ? "" : ",") + c;
            out += r->uuid() + "[" + calls + "]";
        }
        return out;
    }

    // Taking empties the log, so calling this also discards earlier events before a new check.
    std::string eventsText() {
        std::string out;
        for (const auto& e : log_->take()) out += (out.empty() ? "" : "; ") + e;
        return out;
    }

    // The registries' settings: a new file is a new machine.
    std::unique_ptr<fakes::ScratchSettings> settings_ = std::make_unique<fakes::ScratchSettings>();
    platform::ManualRunLoop loop_;
    platform::NotificationCenter center_;
    // The gateway runs on the fixture's own loop and notification center, so its notifications are
    // delivered only when loop_ is drained.
    std::shared_ptr<OVLNotifications> gateway_ = std::make_shared<OVLNotifications>(loop_, center_);
    std::shared_ptr<fakes::CallLog> log_ = std::make_shared<fakes::CallLog>();
    std::shared_ptr<fakes::CallLog> upnpLog_ = std::make_shared<fakes::CallLog>();
    // The UPnP engine logs into its own log, so its calls stay out of the event text.
    std::shared_ptr<fakes::FakeUPnPEngine> upnp_ = std::make_shared<fakes::FakeUPnPEngine>(upnpLog_);
    std::shared_ptr<EventLog> events_;
    // Cast calls go into the event log, which is how "cast.reload" shows up among the
    // notifications.
    std::shared_ptr<fakes::FakeChromecastController> cast_ = std::make_shared<fakes::FakeChromecastController>(log_);
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
    std::vector<std::shared_ptr<fakes::FakeMediaRenderer>> made_;
    std::function<void(OVLMediaControllerWrapper::Services&)> extraServices_;
    std::shared_ptr<OVLPlayerCapabilitiesCache> playerCapabilities_;
    std::set<std::string> knownToKit_ = {"A", "B", "C", "D"};
    std::set<std::string> unsupported_;
    bool limited_ = false;
};

// Worked trace of the first case: B's priority 5 puts it first, and C, added after A at the same
// priority, goes before A, giving B,C,A. In the limited case A becomes current as it is added, so
// its OVL_DEVICE_CHANGED comes before its list notification.
const RegistryCase kRegistryCases[] = {
    {"higher priority first, newcomer first among equals",
     {"add A prio=1", "add B prio=5", "add C prio=1"}, "B,C,A",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED", ""},
    {"replacing the current record by uuid keeps it current at its new place",
     {"add A name=x", "add B name=y", "select A", "add A name=z prio=1"}, "A*,B",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; select YES; OVL_DEVICE_CHANGED; "
     "OVL_RENDERER_DEVICES_CHANGED",
     "A[initRenderer]"},
    {"with a supported-alias list the first supported device becomes current at once",
     {"limited", "add A alias=CAST kind=2", "add B alias=CAST kind=2"}, "B,A*",
     "OVL_DEVICE_CHANGED; OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED", "A[initRenderer]"},
    {"removing the current device finishes its renderer and unsets",
     {"add A", "select A", "remove A"}, "",
     "OVL_RENDERER_DEVICES_CHANGED; select YES; OVL_DEVICE_CHANGED; OVL_DEVICE_CHANGED; OVL_RENDERER_DEVICES_CHANGED",
     "A[initRenderer,finish]"},
    {"removing a device before the current one keeps the current device",
     {"add A", "add B", "add C", "select A", "remove B"}, "C,A*",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; select YES; "
     "OVL_DEVICE_CHANGED; OVL_RENDERER_DEVICES_CHANGED",
     "A[initRenderer]"},
    {"removing an unlisted uuid posts nothing", {"add A", "remove Z"}, "A", "OVL_RENDERER_DEVICES_CHANGED", ""},
    {"a record of the current device from another host changes neither the list nor the selection",
     {"add A host=h", "add B host=k", "select A", "add A name=z prio=1 host=evil", "add B host=evil"}, "B,A*",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; select YES; OVL_DEVICE_CHANGED",
     "A[initRenderer]"},
    {"once a device has left, a record at a new host lists it",
     {"add A host=h", "remove A", "add A host=n"}, "A",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED", ""},
    {"selecting the current index again, or one past the list, does nothing; -1 unsets",
     {"add A", "index 0", "index 0", "index 7", "index -1"}, "A",
     "OVL_RENDERER_DEVICES_CHANGED; index YES; OVL_DEVICE_CHANGED; index YES; index YES; index YES; "
     "OVL_DEVICE_CHANGED",
     "A[initRenderer,finish]"},
    {"selecting an unlisted uuid raises the alert and answers NO",
     {"select Z"}, "", "alert 1 Selected Media Renderer is no longer available.; select NO", ""},
    {"a UPnP device the kit no longer knows is dropped without a list notification",
     {"add A", "add E", "select E"}, "A",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; alert 1 E is no longer available; select NO", ""},
    {"a re-selected device reuses its renderer while it is not finishing",
     {"add A", "add B", "select A", "select B", "select A"}, "B,A*",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; select YES; OVL_DEVICE_CHANGED; select YES; "
     "OVL_DEVICE_CHANGED; select YES; OVL_DEVICE_CHANGED",
     "A[initRenderer,initRenderer] B[initRenderer]"},
    {"a TV brand's removal takes the receiver on the same host with it and reloads Cast discovery",
     {"add A alias=HisenseTV host=h", "add B alias=CAST kind=2 host=h", "remove A"}, "",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; cast.reload; OVL_RENDERER_DEVICES_CHANGED", ""},
    {"another kind's removal leaves the device on the same host",
     {"add A alias=DLNA host=h", "add B alias=CAST kind=2 host=h", "remove A"}, "B",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED", ""},
    {"the Sony alert comes once per process",
     {"add A alias=SonyTV", "add B alias=SonyTV", "select A", "select B"}, "B*,A",
     "OVL_RENDERER_DEVICES_CHANGED; OVL_RENDERER_DEVICES_CHANGED; alert 1 Sony TV; select YES; "
     "OVL_DEVICE_CHANGED; select YES; OVL_DEVICE_CHANGED",
     "A[initRenderer] B[initRenderer]"},
    {"the dead-renderer list keeps the newest two",
     {"add A", "add B", "add C", "select A", "select B", "select C", "remove A", "remove B", "remove C",
      "retire A", "retire B", "retire C"},
     "", nullptr, "A[initRenderer,finish] B[initRenderer,finish] C[initRenderer,finish]"},
};

// Each case runs on a new registry with new settings, an empty renderer list and limited support
// off; its events are taken at the end, so the next case starts with an empty log.
TEST_F(OVLMediaControllerWrapperRegistry, EdgeCases) {
    for (const auto& c : kRegistryCases) {
        SCOPED_TRACE(c.what);
        made_.clear();
        limited_ = false;
        // The old registry is dropped before the settings it was built with are replaced.
        registry_.reset();
        settings_ = std::make_unique<fakes::ScratchSettings>();
        makeRegistry();
        for (const std::string step : c.steps) {
            if (step == "limited") {
                limited_ = true;
            } else {
                run(step);
            }
        }
        EXPECT_EQ(listText(), c.list);
        const std::string events = eventsText();
        // A case with no event text, such as the last one, skips that check.
        if (c.events) {
            EXPECT_EQ(events, c.events);
        }
        EXPECT_EQ(renderersText(), c.renderers);
        // In every case the current device and the current renderer are either both set or both
        // absent.
        EXPECT_EQ(registry_->currentDevice() == nullptr, registry_->currentMediaRenderer() == nullptr);
    }
    // The last case: the dead list holds B and C only, and nothing stays live.
    ASSERT_EQ(registry_->deadMediaRenderers().size(), 2u);
    EXPECT_EQ(registry_->deadMediaRenderers()[0]->uuid(), "B");
    EXPECT_EQ(registry_->deadMediaRenderers()[1]->uuid(), "C");
    EXPECT_TRUE(registry_->mediaRenderersList().empty());
}

// The second registry keeps the same settings object, so it sees the uuid the first one saved. A,
// found first, is not selected, and B becomes current only when it appears.
TEST_F(OVLMediaControllerWrapperRegistry, TheLastSelectedReceiverIsSelectedAgainWhenFoundAfterARestart) {
    makeRegistry();
    run("add A");
    run("add B");
    run("select B");
    // Dropping the first registry, its renderers and its events leaves only what the second
    // registry produces to check.
    registry_.reset();
    made_.clear();
    log_->take();

    makeRegistry();  // reads "LastSelectedDeviceUUID"
    run("add A");
    EXPECT_EQ(registry_->currentDevice(), nullptr);
    run("add B");
    EXPECT_EQ(listText(), "B*,A");
    EXPECT_EQ(renderersText(), "B[initRenderer]");

    run("unset");
    // Unsetting the selection removes the saved uuid from the settings.
    EXPECT_FALSE((*settings_)->stringForKey(OVLMediaControllerWrapper::kLastSelectedDeviceUUIDKey));

    // What one registry's settings keep is not another's: on other settings B stays unpicked.
    run("select B");
    registry_.reset();
    made_.clear();
    // New settings hold no saved uuid, so B is added without being picked.
    settings_ = std::make_unique<fakes::ScratchSettings>();
    makeRegistry();
    run("add B");
    EXPECT_EQ(registry_->currentDevice(), nullptr);
}

// What a renderer asks of the registry: the values that outlive it, the playlists kept while
// playback is halted, and the answer to an action that timed out.
TEST_F(OVLMediaControllerWrapperRegistry, RenderersFindTheirStoredPlaylistsAndTimeoutsReachTheKit) {
    makeRegistry();
    // The playlist notification is logged too, so a restore shows up in the event text.
    gateway_->RegisterObserver(events_, OVL_SET_RENDERER_PLAYLIST);
    run("add A");
    run("add B");
    run("select A");
    ASSERT_EQ(made_.size(), 1u);
    auto renderer = made_[0];
    // Discards the events from setting up, so later checks see only what follows.
    eventsText();

    // The default autoplay value read here is 2.
    EXPECT_EQ(registry_->autoplay(), 2);
    registry_->setAutoplay(3);
    EXPECT_EQ(registry_->autoplay(), 3);
    auto playlist = OVLMediaPlayList::init();
    registry_->setCurrentMediaPlaylist(playlist);
    EXPECT_EQ(registry_->currentMediaPlaylist(), playlist);
    auto item = OVLMediaItem::init();
    registry_->setLastRequestedURI("http://10.0.0.9/a.mp4");
    registry_->setLastRequestedMediaItem(item);
    EXPECT_EQ(registry_->lastRequestedURI(), "http://10.0.0.9/a.mp4");
    EXPECT_EQ(registry_->lastRequestedMediaItem(), item);

    // Kept per device uuid: another renderer finds nothing; a store without a playlist drops it.
    fakes::FakeMediaRenderer other("B", "B");
    renderer->setPlaylist(playlist);
    registry_->storePlaybackInfoForMediaRenderer(renderer.get());
    EXPECT_EQ(registry_->storedPlaylistForMediaRenderer(renderer.get()), playlist);
    // Storage is keyed by device uuid, so a renderer for B finds nothing stored for A.
    EXPECT_EQ(registry_->storedPlaylistForMediaRenderer(&other), nullptr);
    registry_->clearPlaybackInfoForRenderer(renderer.get());
    EXPECT_EQ(registry_->storedPlaylistForMediaRenderer(renderer.get()), nullptr);
    registry_->storePlaybackInfoForMediaRenderer(renderer.get());
    renderer->setPlaylist(nullptr);
    // Storing again without a playlist removes the earlier entry, as the next check shows.
    registry_->storePlaybackInfoForMediaRenderer(renderer.get());
    EXPECT_EQ(registry_->storedPlaylistForMediaRenderer(renderer.get()), nullptr);

    // A restore hands the stored playlist to the current renderer once.
    renderer->setPlaylist(playlist);
    registry_->storePlaybackInfoForMediaRenderer(renderer.get());
    registry_->restoreHaltedPlayback();
    // The first restore consumes the stored playlist, so the second posts nothing and only one
    // notification is logged.
    registry_->restoreHaltedPlayback();
    loop_.runUntilIdle();
    EXPECT_EQ(eventsText(), "OVL_SET_RENDERER_PLAYLIST");
    EXPECT_EQ(registry_->storedPlaylistForMediaRenderer(renderer.get()), nullptr);

    // The timed-out renderer's device is forgotten and inspected again; an unknown one only alerts.
    auto data = std::make_shared<UPnPDeviceData>();
    data->uuid = "A";
    data->descriptionURL = "http://10.0.0.A/description.xml";
    upnpLog_->take();
    // For a known uuid the engine first forgets the device, then inspects it again at its
    // description URL, and an "Error occurred" alert is raised.
    registry_->handleActionResponseTimeout(data);
    loop_.runUntilIdle();
    EXPECT_EQ(upnpLog_->take(),
              (std::vector<std::string>{"upnp.forget A", "upnp.inspect A http://10.0.0.A/description.xml"}));
    EXPECT_EQ(eventsText(), "alert 1 Error occurred");
    data->uuid = "Z";
    registry_->handleActionResponseTimeout(data);
    // An unknown uuid and null data each raise the alert only, with no engine calls.
    registry_->handleActionResponseTimeout(std::shared_ptr<UPnPDeviceData>());
    loop_.runUntilIdle();
    EXPECT_EQ(eventsText(), "alert 1 Error occurred; alert 1 Error occurred");
    EXPECT_TRUE(upnpLog_->take().empty());
}

// The same record added twice is held once and not counted as listed; once it is supported, a
// recheck lists it and empties the held set.
TEST_F(OVLMediaControllerWrapperRegistry, UnsupportedDevicesAreHeldOnceAndRegisteredWhenSupported) {
    unsupported_ = {"Odd"};
    makeRegistry();
    auto odd = device("A alias=Odd");
    registry_->addMediaRenderer(odd);
    registry_->addMediaRenderer(odd);
    EXPECT_EQ(registry_->unsupportedDevices().size(), 1u);
    EXPECT_EQ(registry_->deviceCount(), 0);

    unsupported_.clear();
    registry_->recheckUnsupportedDevices();
    loop_.runUntilIdle();
    EXPECT_EQ(listText(), "A");
    EXPECT_TRUE(registry_->unsupportedDevices().empty());
}

TEST_F(OVLMediaControllerWrapperRegistry, ShowAllDevicesRegistersUnsupportedAliases) {
    unsupported_ = {"Odd"};
    makeRegistry();
    // The variable is set only around this add and removed at once, so other tests see the normal
    // behaviour.
    setenv("OVLShowAllDevices", "YES", 1);
    registry_->addMediaRenderer(device("A alias=Odd"));
    unsetenv("OVLShowAllDevices");
    EXPECT_EQ(listText(), "A");
}

// The host index keeps the last record added for a host, so B replaces A's entry. Removing A, a
// DLNA record, leaves B and its entry in place. Indexes of -1 and of deviceCount both give null.
TEST_F(OVLMediaControllerWrapperRegistry, TheHostIndexKeepsTheDeviceLastAddedForAHost) {
    makeRegistry();
    run("add A host=h");
    run("add B host=h kind=2");
    EXPECT_EQ(registry_->rendererDeviceWithHost("h")->uuid(), "B");
    run("remove A");  // another kind: B stays, and so does its host entry
    ASSERT_NE(registry_->rendererDeviceWithHost("h"), nullptr);
    EXPECT_EQ(registry_->rendererDeviceWithHost("h")->uuid(), "B");
    EXPECT_EQ(registry_->deviceAtIndex(-1), nullptr);
    EXPECT_EQ(registry_->deviceAtIndex(registry_->deviceCount()), nullptr);
}

// The list observer calls deviceCount, which takes the registry's lock, so the test only completes
// if observers are called with that lock released. Worked trace: add gives "list 1"; select gives
// "list 1" then "renderer A"; remove gives "list 0" then "renderer none".
TEST_F(OVLMediaControllerWrapperRegistry, ObserversHearOfTheListAndTheCurrentRendererWithoutTheLockHeld) {
    makeRegistry();
    std::vector<std::string> heard;
    auto listSub = registry_->observeDevicesList([&](const auto&) {
        heard.push_back("list " + std::to_string(registry_->deviceCount()));  // takes the lock
    });
    auto rendererSub = registry_->observeCurrentMediaRenderer([&](const auto& r) {
        heard.push_back("renderer " + (r ? r->uuid() : std::string("none")));
    });
    run("add A");
    run("select A");
    run("remove A");
    EXPECT_EQ(heard, (std::vector<std::string>{"list 1", "list 1", "renderer A", "list 0", "renderer none"}));
}

// A service that waits for a question another thread asks the registry never returns when
// the registry asks the service with its lock held.
TEST_F(OVLMediaControllerWrapperRegistry, ServicesAreAskedWithoutTheLockHeld) {
    // Shared by every copy of ask, so the stored futures and the blocked names outlive each
    // wrapped call.
    struct Asking {
        // Kept past each call: the end of a future from std::async waits for its task.
        std::vector<std::future<int64_t>> questions;
        std::vector<std::string> blocked;
    };
    auto asking = std::make_shared<Asking>();
    // Once a service is recorded as blocked, ask stops asking. Each question runs deviceCount on
    // another thread, which holds its own copy of the registry, and a service whose question is
    // not answered within 10 s is recorded.
    auto ask = [asking, this](const char* service) {
        if (!asking->blocked.empty()) return;
        auto registry = registry_;
        asking->questions.push_back(std::async(std::launch::async, [registry] { return registry->deviceCount(); }));
        if (asking->questions.back().wait_for(10s) != std::future_status::ready) asking->blocked.push_back(service);
    };
    // The original service is captured by value before it is replaced, so each wrapper asks first
    // and then delegates to what makeRegistry set.
    extraServices_ = [ask](OVLMediaControllerWrapper::Services& s) {
        s.makeRenderer = [ask, make = s.makeRenderer](const auto& device, auto data) {
            ask("makeRenderer");
            return make(device, std::move(data));
        };
        s.isMediaRendererSupportLimited = [ask, limited = s.isMediaRendererSupportLimited] {
            ask("isMediaRendererSupportLimited");
            return limited();
        };
        s.hasLimitedSonyTVWorkaround = [ask, sony = s.hasLimitedSonyTVWorkaround](OVLRendererDevice& d) {
            ask("hasLimitedSonyTVWorkaround");
            return sony(d);
        };
    };
    makeRegistry();
    // find is wrapped only after makeRegistry, because makeRegistry assigns upnp_->find itself.
    upnp_->find = [ask, find = upnp_->find](const std::string& uuid) {
        ask("findDeviceData");
        return find(uuid);
    };
    limited_ = true;  // the first device added is selected at once
    run("add A");
    run("add B");
    run("select B");
    // Index 1 is A in the list B,A, which is why A's renderer is initialised a second time.
    run("index 1");
    run("add E");
    // E is unknown to the engine, so selecting it exercises the device-data lookup and the drop
    // path.
    run("select E");
    EXPECT_EQ(asking->blocked, std::vector<std::string>{});
    EXPECT_EQ(listText(), "B,A*");
    EXPECT_EQ(renderersText(), "A[initRenderer,initRenderer] B[initRenderer]");
}

}  // namespace

namespace {

// Without a capability check the registry could not tell which receivers to list.
TEST_F(OVLMediaControllerWrapperRegistry, CreationRefusesServicesWithoutACapabilityCheck) {
    using Services = OVLMediaControllerWrapper::Services;
    // Clearing any one capability check makes create throw std::invalid_argument, and makeRegistry
    // throws before registry_ is assigned.
    const std::pair<const char*, void (*)(Services&)> kMissing[] = {
        {"supported", [](Services& s) { s.isMediaRendererSupported = nullptr; }},
        {"limited", [](Services& s) { s.isMediaRendererSupportLimited = nullptr; }},
        {"Sony", [](Services& s) { s.hasLimitedSonyTVWorkaround = nullptr; }},
    };
    for (const auto& [name, drop] : kMissing) {
        SCOPED_TRACE(name);
        extraServices_ = drop;
        EXPECT_THROW(makeRegistry(), std::invalid_argument);
    }
    // With nothing cleared, the same services build a registry.
    extraServices_ = nullptr;
    EXPECT_NO_THROW(makeRegistry());
}

TEST_F(OVLMediaControllerWrapperRegistry, AnAddedDeviceTakesItsCachedCapabilities) {
    // The cache is built over a capabilities manager created from an empty set.
    playerCapabilities_ = std::make_shared<OVLPlayerCapabilitiesCache>(OVLRendererCapabilitiesManager::create({}));
    makeRegistry();
    auto known = device("A");
    // The containers are recorded for the device before it is added, and adding copies them onto
    // the record.
    playerCapabilities_->updateContainers({"mp4", "mkv"}, *known);
    registry_->addMediaRenderer(known);
    EXPECT_EQ(known->supportedContainers(), (std::vector<std::string>{"mp4", "mkv"}));
}

}  // namespace

#include "fakes/FakeFireTVFinder.h"
#include "fakes/FakeLGTVWSFinder.h"
#include "fakes/FakeRokuFinder.h"
#include "fakes/FakeSAMSUNGWSFinder.h"
#include "fakes/FakeZUZFinder.h"

namespace {

// Every family switched on, with finders that record what the registry asks of them.
class OVLMediaControllerWrapperFamilies : public OVLMediaControllerWrapperRegistry {
protected:
    // Each family gets a recording finder in a set order. Only LG is given a switch, which reads
    // lgOn_ at every call, and the Fire TV fake is kept as a member so a test can make it absorb
    // devices.
    void SetUp() override {
        OVLMediaControllerWrapperRegistry::SetUp();
        using L = OVLFamilyFinders;
        auto lgOn = [this] { return lgOn_; };
        finders_.add(&L::samsung, std::shared_ptr<SAMSUNGWSFinder>(std::make_shared<fakes::FakeSAMSUNGWSFinder>(log_)));
        finders_.add(&L::lg, std::shared_ptr<LGTVWSFinder>(std::make_shared<fakes::FakeLGTVWSFinder>(log_)), lgOn);
        finders_.add(&L::fireTV, std::shared_ptr<FireTVFinder>(fireTV_));
        finders_.add(&L::roku, std::shared_ptr<RokuFinder>(std::make_shared<fakes::FakeRokuFinder>(log_)));
        finders_.add(&L::zuz, std::shared_ptr<ZUZFinder>(std::make_shared<fakes::FakeZUZFinder>(log_)));
        // Discards whatever the finder fakes logged while being built, so tests see only the
        // registry's calls.
        log_->take();
    }
    // The UPnP engine logs into log_, so its calls interleave with the finder calls in a single
    // ordered list.
    void makeFamilyRegistry() {
        OVLMediaControllerWrapper::Services s;
        s.makeRenderer = [this](const std::shared_ptr<OVLRendererDevice>& d, std::shared_ptr<UPnPDeviceData>) {
            auto r = std::make_shared<fakes::FakeMediaRenderer>(d->uuid().value_or(""), d->friendlyName().value_or(""));
            made_.push_back(r);
            return r;
        };
        s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        s.isMediaRendererSupportLimited = [] { return false; };
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        auto on = [] { return true; };
        s.zuzSupport = s.rokuSupport =
            s.chromecastSupport = on;
        s.finders = finders_;
        s.chromecastController = cast_;
        s.gateway = gateway_;
        registry_ = OVLMediaControllerWrapper::create(nullptr, s);
        registry_->attachUPnPEngine(std::make_shared<fakes::FakeUPnPEngine>(log_));
    }
    std::shared_ptr<fakes::FakeFireTVFinder> fireTV_ = std::make_shared<fakes::FakeFireTVFinder>(log_);
    OVLFamilyFinders finders_;
    bool lgOn_ = true;
};

// Each finder is asked in turn, Samsung, LG and Fire TV, before Roku, which gets the device here,
// and before the engine remembers it.
TEST_F(OVLMediaControllerWrapperFamilies, AddingAsksTheReceiverAppFindersFirst) {
    makeFamilyRegistry();
    auto roku = device("R");
    roku->setManufacturer("Roku, Inc.");
    registry_->addMediaRenderer(roku);
    EXPECT_EQ(log_->take(), (std::vector<std::string>{"samsung.FindNativePlayerOnDevice", "lg.FindNativePlayerOnDevice",
                                                      "firetv.FindNativePlayerOnDevice", "roku.addRokuDevice",
                                                      "upnp.remember R"}));
    EXPECT_EQ(listText(), "R");

    // With absorb set, the Fire TV finder takes the device over, so F is never listed.
    fireTV_->absorb = true;  // the Fire TV finder takes the device over
    registry_->addMediaRenderer(device("F"));
    EXPECT_EQ(listText(), "R");
}

// A family whose switch is off stays in the list but is asked nothing, whatever the call.
TEST_F(OVLMediaControllerWrapperFamilies, AFamilySwitchedOffIsNeverAsked) {
    lgOn_ = false;
    makeFamilyRegistry();
    registry_->addMediaRenderer(device("A"));
    platform::Notification change;
    change.name = OVLNetworkingWiFiIPAddressChangedNotification;
    registry_->didReceiveNotification(change);
    run("remove A");
    auto calls = log_->take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "samsung.FindNativePlayerOnDevice"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "samsung.resetDeviceList"), calls.end());
    // A call counts as LG's when it starts with "lg."; rfind from position 0 returns 0 only for
    // that prefix, so every logged call is checked.
    for (const auto& call : calls) EXPECT_NE(call.rfind("lg.", 0), 0u) << call;
    // Switched on again, it is asked at once: the switch is read at every call.
    lgOn_ = true;
    registry_->addMediaRenderer(device("B"));
    calls = log_->take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "lg.FindNativePlayerOnDevice"), calls.end());
}

TEST_F(OVLMediaControllerWrapperFamilies, AnAddressChangeResetsTheFamiliesAndSearchesAgain) {
    makeFamilyRegistry();
    run("add A");
    run("select A");
    log_->take();
    platform::Notification change;
    change.name = OVLNetworkingWiFiIPAddressChangedNotification;
    registry_->didReceiveNotification(change);
    // An address change resets the Roku, Samsung and LG lists, reloads ZUZ and Cast, then makes
    // the engine forget all renderers and search again.
    EXPECT_EQ(log_->take(), (std::vector<std::string>{"roku.resetDeviceList", "samsung.resetDeviceList",
                                                      "lg.resetDeviceList", "zuz.reloadDevices", "cast.reload",
                                                      "upnp.forgetAllRenderers", "upnp.searchForRenderers"}));
    // The current renderer is finished by the address change.
    EXPECT_EQ(renderersText(), "A[initRenderer,finish]");
    EXPECT_TRUE(registry_->initialDeviceSearching());
}

TEST_F(OVLMediaControllerWrapperFamilies, RemovingTellsTheSamsungAndFireTVFinders) {
    makeFamilyRegistry();
    run("add A");
    log_->take();
    run("remove A");
    // Removal tells the Fire TV finder the DLNA uuid, and the list notification follows in the
    // same log.
    EXPECT_EQ(log_->take(), (std::vector<std::string>{"firetv.removeDeviceWithDLNAUUID A", OVL_RENDERER_DEVICES_CHANGED}));
}

}  // namespace
