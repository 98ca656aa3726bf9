/*
 * Tests DMRManager, which keeps the receiver lists and the current receiver, against fakes.
 * TestDevice answers the per-receiver questions, FakeDevicesAndMedia plays the device registry and
 * its count observer, and FakeEngine plays the mirroring engine. The fixture's Dependencies record
 * each SDK call as a string in order. The fixture creates and starts the manager lazily in
 * manager(), so a test may edit baseDeps (main loop, published app information) before its first
 * use. A NotificationCenter observer collects the object of each current-device change, and a log
 * capture lets tests look for exact log lines.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ManualRunLoop.h"

#include <filesystem>
#include <stdexcept>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>

#include "OVLSDK/Features.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "app/engine/DMRManager.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "fakes/LogCapture.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// A receiver record whose family code and optional receiver-app answers the test sets.
class TestDevice : public OVLRendererDevice {
public:
    // The family code returned by mrType. Tests set it to make a receiver a Chromecast, Roku or
    // receiver app.
    OVLRendererKind kind = OVLRendererKind::UPnPRenderer;
    bool active = true;
    // Each optional answer is returned as it stands. Leaving one at nullopt means the receiver
    // gives no answer, so the manager must use its own fallback.
    std::optional<double> osVersion;
    std::optional<bool> nativePlayerExists;
    std::optional<bool> nativePlayerReady;
    std::optional<bool> handlesOrientation;
    // When answersLaunch is false, launchNativePlayerIfRequired returns false without calling the
    // completion. When it is true, the completion gets launchAnswer synchronously.
    bool answersLaunch = false;
    bool launchAnswer = false;
    bool answersAppInformation = false;
    std::vector<platform::ValueDictionary> appInformation;

    // Builds a record with the given name, alias and host. The family code defaults to a plain
    // UPnP renderer.
    static std::shared_ptr<TestDevice> make(std::string name, std::string alias, std::string host,
                                            OVLRendererKind kind = OVLRendererKind::UPnPRenderer) {
        auto d = std::make_shared<TestDevice>();
        d->setFriendlyName(std::move(name));
        d->setAlias(std::move(alias));
        d->setHost(std::move(host));
        d->kind = kind;
        return d;
    }

    OVLRendererKind mrType() const override { return kind; }
    bool isActive() const override { return active; }
    std::optional<double> getDeviceOSVersion() const override { return osVersion; }
    std::optional<bool> doesSupportNativePlayerForDevice() const override { return nativePlayerExists; }
    std::optional<bool> isNativePlayerReady() const override { return nativePlayerReady; }
    std::optional<bool> doesNativePlayerHandleStreamOrientation() const override { return handlesOrientation; }
    bool launchNativePlayerIfRequired(BoolCompletion completion) override {
        if (answersLaunch) completion(launchAnswer);
        return answersLaunch;
    }
    // The dictionary is recorded only when the receiver answers. The return value tells the
    // manager whether the receiver took it.
    bool sendAppInformationUpdate(const platform::ValueDictionary& information) override {
        if (answersAppInformation) appInformation.push_back(information);
        return answersAppInformation;
    }
};

// The facade's device queries over a list the test edits; aliases filter as the facade does.
class FakeDevicesAndMedia : public DMRDevicesAndMedia {
public:
    std::vector<Device> detected;
    std::vector<std::vector<std::string>> aliasQueries;
    std::vector<Device> cmafDevices;
    std::vector<Device> rokuInstalls;

    // Records each query, then returns the detected records whose alias is in the list, in
    // detected order. A record without an alias compares as "", so it matches only an empty alias
    // in the query.
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override {
        aliasQueries.push_back(aliases);
        std::vector<Device> answer;
        for (const auto& d : detected)
            if (std::find(aliases.begin(), aliases.end(), d->alias().value_or("")) != aliases.end())
                answer.push_back(d);
        return answer;
    }
    // Membership is by pointer identity, so a new record for the same TV is not CMAF unless it is
    // added too.
    bool doesSupportCMAF(const Device& device) override {
        return std::find(cmafDevices.begin(), cmafDevices.end(), device) != cmafDevices.end();
    }
    void installRokuPlayerOnDevice(const Device& device) override { rokuInstalls.push_back(device); }
    // Only a weak_ptr is kept, so the returned holder is the subscription. Once the manager drops
    // it, deviceCountChanged does nothing and isObserved turns false. A second call replaces the
    // first observer.
    std::shared_ptr<void> observeDeviceCount(std::function<void()> onChange) override {
        auto holder = std::make_shared<std::function<void()>>(std::move(onChange));
        observer_ = holder;
        return holder;
    }
    void deviceCountChanged() {
        if (auto o = observer_.lock()) (*o)();
    }
    bool isObserved() const { return !observer_.expired(); }

private:
    std::weak_ptr<std::function<void()>> observer_;
};

class FakeEngine : public DMRMirroringEngine {
public:
    // stopMirroringWithCompletionBlock neither changes this state nor calls its completion. Each
    // test sets the state it needs.
    MirroringEngineState state = MirroringEngineState::Idle;
    int stopCalls = 0;
    // Created with the engine, so a test can compare it with the delegate the SDK was started
    // with.
    std::shared_ptr<OrvanelleDelegate> delegate = std::make_shared<OrvanelleDelegate>();

    MirroringEngineState currentState() const override { return state; }
    void stopMirroringWithCompletionBlock(std::function<void()>) override { ++stopCalls; }
    std::shared_ptr<OrvanelleDelegate> sdkDelegate() override { return delegate; }
    std::optional<std::string> streamAspectRatio() const override { return aspectRatio; }
    std::optional<std::string> aspectRatio;  // of the running session's picture
};

class DMRManagerTest : public ::testing::Test {
protected:
    fs::path dir = fs::path(getenv("ORVANELLE_HOME")) / "dmr";
    std::shared_ptr<FakeDevicesAndMedia> facade = std::make_shared<FakeDevicesAndMedia>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    // The shared and standard settings live in separate files. Tests read the shared file to see
    // what the manager stored.
    std::shared_ptr<platform::UserDefaults> shared = std::make_shared<platform::UserDefaults>(dir / "shared.json");
    std::unique_ptr<platform::UserDefaults> defaults = std::make_unique<platform::UserDefaults>(dir / "std.json");
    std::vector<std::string> sdkCalls;
    std::shared_ptr<OrvanelleDelegate> startedDelegate;
    std::shared_ptr<FeatureProtocol> startedFeatures;
    std::function<void()> duringStart;
    std::vector<std::shared_ptr<void>> changes;  // objects of OVLCurrentDeviceChangedNotification
    platform::NotificationCenter center;
    // Keeps the observer registered for the fixture's lifetime.
    platform::NotificationCenter::Subscription changeToken;
    // Kept as an optional so a test can emplace a new capture and see only the lines written after
    // that point.
    std::optional<fakes::LogCapture> log_;
    DMRManager::Dependencies baseDeps;
    // Declared last so it is destroyed first, before the settings, centre and fakes it was handed
    // as raw pointers.
    std::shared_ptr<DMRManager> made;

    void SetUp() override {
        changeToken = center.addObserver(
            OVLCurrentDeviceChangedNotification, nullptr,
            [this](const platform::Notification& n) { changes.push_back(n.object); });
        DMRManager::Dependencies deps;
        deps.center = &center;
        deps.devicesAndMedia = facade;
        deps.mirroringEngine = engine;
        // The encoder probe always answers false and records its place in the call order.
        deps.isHWAcceleratedEncoderAvailable = [this] {
            sdkCalls.push_back("probe");
            return false;
        };
        deps.setExtension = [this](bool extension) { sdkCalls.push_back(fmt::format("setExtension {}", extension)); };
        deps.startWithDelegate = [this](auto delegate, auto features) {
            // Records whether supportNativePlayers is already stored when the SDK starts. The
            // start test expects it to be stored.
            sdkCalls.push_back(fmt::format("start supportNativePlayers={}", shared->hasStoredValue("supportNativePlayers")));
            startedDelegate = delegate;
            startedFeatures = features;
            // Runs a test's hook while the SDK start is still in progress, so the test can call
            // back into the manager from there.
            if (duringStart) duringStart();
        };
        deps.sharedSettings = shared;
        deps.userDefaults = defaults.get();
        // A copy, so tests may still change baseDeps before the first manager() call.
        baseDeps = deps;
        // The capture starts after setup, so only lines written by the test itself are seen.
        log_.emplace();
    }

    // The manager made and started on first use, as the application root does.
    DMRManager& manager() {
        // Creates and starts the manager only once. Later calls return the same manager.
        if (!made) {
            made = DMRManager::create(baseDeps);
            made->start();
        }
        return *made;
    }

    // Makes `device` current the way the user interface does, then forgets the notification.
    void choose(const DMRManager::Device& device) {
        manager().setCurrentDevice(device);
        // Clears the collected changes so the test sees only the changes caused after this call.
        changes.clear();
    }

    // Log lines written since the capture began.
    std::string newLog() { return log_->text(); }

    static std::vector<std::string> names(const DMRManager::DeviceList& list) {
        std::vector<std::string> out;
        // A record without a friendly name shows as "?".
        for (const auto& d : list) out.push_back(d->friendlyName().value_or("?"));
        return out;
    }
};

// The settings are the ones the root is handed; without them nothing is made, and no
// process-wide settings stand in.
TEST_F(DMRManagerTest, RefusesToBeMadeWithoutSettings) {
    // Both settings are removed, and create must throw invalid_argument.
    DMRManager::Dependencies deps = baseDeps;
    deps.userDefaults = nullptr;
    deps.sharedSettings = nullptr;
    EXPECT_THROW(DMRManager::create(deps), std::invalid_argument);
}

TEST_F(DMRManagerTest, StartStartsTheSDKOnceWithTheEngineAsDelegate) {
    facade->detected = {TestDevice::make("Kitchen", "CAST", "10.0.0.2")};
    made = DMRManager::create(baseDeps);
    // Creating the manager neither calls the SDK nor subscribes to the device count.
    EXPECT_TRUE(sdkCalls.empty());  // making it starts nothing
    EXPECT_FALSE(facade->isObserved());
    // start() is called twice, yet the SDK is started once: there are still three recorded calls
    // afterwards.
    made->start();
    made->start();
    DMRManager& m = *made;

    // Expected order: probe, then setExtension false, then the SDK start, by which point
    // supportNativePlayers is already stored.
    EXPECT_EQ(sdkCalls, (std::vector<std::string>{"probe", "setExtension false", "start supportNativePlayers=true"}));
    EXPECT_EQ(startedDelegate, engine->delegate);
    EXPECT_TRUE(std::dynamic_pointer_cast<Features>(startedFeatures));
    EXPECT_FALSE(m.supportNativePlayers());
    EXPECT_TRUE(shared->hasStoredValue("supportNativePlayers"));
    EXPECT_FALSE(shared->boolForKey("supportNativePlayers"));
    EXPECT_FALSE(m.isTVLost());
    // The first list is built during start from what the registry already detects. Kitchen is
    // listed because its alias is CAST.
    EXPECT_EQ(names(m.supportedDevices()), std::vector<std::string>{"Kitchen"});
    EXPECT_FALSE(m.currentDevice());

    EXPECT_EQ(sdkCalls.size(), 3u);
    EXPECT_TRUE(facade->isObserved());
}

TEST_F(DMRManagerTest, ADelegateAskingDuringTheSDKStartGetsTheManagerBeingMade) {
    std::string alias;
    // The hook reads through made, which create assigned before start() ran. With no current
    // receiver the alias answer is the default "SamsungTV".
    duringStart = [&] { alias = made->currentDeviceAlias(); };
    DMRManager& m = manager();
    EXPECT_EQ(alias, "SamsungTV");
    EXPECT_EQ(sdkCalls.size(), 3u);
    EXPECT_TRUE(m.supportedDevices().empty());
}

TEST_F(DMRManagerTest, ListsMirroringTargetsAndOtherKindsApartSortedByName) {
    DMRManager& m = manager();
    facade->detected = {TestDevice::make("Living room", "CASTGoogle", "10.0.0.3"),
                        TestDevice::make("Bedroom", "SamsungTV", "10.0.0.4"),
                        TestDevice::make("Attic", "CAST", "10.0.0.5"),
                        TestDevice::make("Den", "LGTVNative", "10.0.0.6"),
                        TestDevice::make("Basement", "SonyTV", "10.0.0.7")};
    std::vector<DMRManager::DeviceList> heard;
    auto sub = m.supportedDevicesObservable().subscribe([&](const auto& list) { heard.push_back(list); });
    // Drops the queries made during start, so only the refresh below counts.
    facade->aliasQueries.clear();

    // No main loop is in the dependencies here, so the refresh happens during this call.
    facade->deviceCountChanged();

    // Sorted by friendly name: Attic comes before Living room, although the registry lists Living
    // room first.
    EXPECT_EQ(names(m.supportedDevices()), (std::vector<std::string>{"Attic", "Living room"}));
    // LGTVNative is no kind of this build's lists.
    EXPECT_EQ(names(m.otherSupportedAliasDevices()), (std::vector<std::string>{"Basement", "Bedroom"}));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(names(heard[0]), (std::vector<std::string>{"Attic", "Living room"}));

    ASSERT_EQ(facade->aliasQueries.size(), 2u);
    // The first query asks for the Cast aliases in this order. The second asks for 14 other
    // aliases, from SamsungTV to SharpTV, with no CAST among them.
    EXPECT_EQ(facade->aliasQueries[0], (std::vector<std::string>{"CASTGoogle", "CAST"}));
    const auto& other = facade->aliasQueries[1];
    EXPECT_EQ(other.size(), 14u);
    EXPECT_EQ(other.front(), "SamsungTV");
    EXPECT_EQ(other.back(), "SharpTV");
    EXPECT_EQ(std::count(other.begin(), other.end(), "CAST"), 0);

    // The index is into the sorted supported list (Attic 0, Living room 1). Bedroom is only in the
    // other list and a missing name matches nothing, so both give -1.
    EXPECT_EQ(m.getSupportedDeviceIndexWithFriendlyName("Living room"), 1);
    EXPECT_EQ(m.getSupportedDeviceIndexWithFriendlyName("Bedroom"), -1);
    EXPECT_EQ(m.getSupportedDeviceIndexWithFriendlyName(std::nullopt), -1);
    // The lookup returns the registry's own record, not a copy with the same name.
    EXPECT_EQ(m.getSupportedDeviceWithFriendlyName("Attic"), facade->detected[2]);
}

TEST_F(DMRManagerTest, KeepsTheCurrentReceiverByHostWhenTheListChanges) {
    auto old = TestDevice::make("TV", "CAST", "10.0.0.9");
    facade->detected = {old};
    choose(old);
    EXPECT_TRUE(old->isCurrentDevice());
    // A session is running, so the check below shows that replacing the record does not stop it.
    engine->state = MirroringEngineState::Mirroring;

    // The same TV comes back as a new record.
    auto fresh = TestDevice::make("TV (renamed)", "CAST", "10.0.0.9");
    facade->detected = {TestDevice::make("Other", "CAST", "10.0.0.10"), fresh};
    facade->deviceCountChanged();

    EXPECT_EQ(manager().currentDevice(), fresh);
    EXPECT_FALSE(old->isCurrentDevice());
    EXPECT_TRUE(fresh->isCurrentDevice());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], fresh);
    EXPECT_EQ(engine->stopCalls, 0);

    // The same record again: nothing to announce.
    facade->deviceCountChanged();
    EXPECT_EQ(changes.size(), 1u);
    // Setting the record that is already current announces nothing either.
    manager().setCurrentDevice(fresh);
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(DMRManagerTest, ClearsTheCurrentReceiverWhenItsHostIsGoneAndStopsARunningSession) {
    struct Case {
        MirroringEngineState state;
        int stops;
        bool alreadyStoppingLine;
    };
    // A stop is requested only while Starting or Mirroring. Stopping gets its own log line
    // instead. Idle gets neither a stop nor the device-lost line.
    const Case cases[] = {
        {MirroringEngineState::Idle, 0, false},
        {MirroringEngineState::Starting, 1, false},
        {MirroringEngineState::Mirroring, 1, false},
        {MirroringEngineState::Stopping, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        auto tv = TestDevice::make("TV", "CAST", "10.0.0.9");
        facade->detected = {tv};
        choose(tv);
        engine->stopCalls = 0;
        engine->state = c.state;
        // A fresh capture per case, so each case's log checks see only its own lines.
        log_.emplace();

        // Only a neighbour on another host is left, so the current receiver's host is gone from
        // the registry.
        facade->detected = {TestDevice::make("Neighbour", "CASTGoogle", "10.0.0.11")};
        facade->deviceCountChanged();

        EXPECT_FALSE(manager().currentDevice());
        EXPECT_FALSE(tv->isCurrentDevice());
        ASSERT_EQ(changes.size(), 1u);
        // Clearing the current receiver is announced with a null object.
        EXPECT_EQ(changes[0], nullptr);
        EXPECT_EQ(engine->stopCalls, c.stops);
        const std::string log = newLog();
        EXPECT_EQ(log.find("MirroringEngine is already in stopping state. Not calling stopMirroing again!") !=
                      std::string::npos,
                  c.alreadyStoppingLine);
        EXPECT_EQ(log.find("Target device has been lost, stop mirroring") != std::string::npos,
                  c.state != MirroringEngineState::Idle);
    }
}

// A receiver of another family that a caller made current stays while the registry still
// lists that TV under its kind: a neighbour coming or going does not end its session.
TEST_F(DMRManagerTest, AReceiverOfAnotherKindStaysCurrentWhileItIsStillDetected) {
    struct Case {
        const char* name;
        // What the registry lists after the change, besides a Cast neighbour.
        std::function<std::vector<DMRManager::Device>(const DMRManager::Device& tv)> after;
        bool kept;
        bool sameRecord;
    };
    const Case cases[] = {
        {"still listed", [](const auto& tv) { return std::vector{tv}; }, true, true},
        {"listed anew", [](const auto&) { return std::vector<DMRManager::Device>{TestDevice::make("TV", "SamsungTVNative", "10.0.0.9")}; }, true, false},
        {"gone", [](const auto&) { return std::vector<DMRManager::Device>{}; }, false, false},
        {"only its plain renderer left", [](const auto&) { return std::vector<DMRManager::Device>{TestDevice::make("TV", "SamsungTV", "10.0.0.9")}; }, false, false},
        {"another TV of its kind", [](const auto&) { return std::vector<DMRManager::Device>{TestDevice::make("TV", "SamsungTVNative", "10.0.0.12")}; }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tv = TestDevice::make("TV", "SamsungTVNative", "10.0.0.9");
        facade->detected = {tv};
        choose(tv);
        engine->stopCalls = 0;
        engine->state = MirroringEngineState::Mirroring;

        facade->detected = c.after(tv);
        // A Cast neighbour is appended in every case, so each case also changes the count.
        facade->detected.push_back(TestDevice::make("Neighbour", "CAST", "10.0.0.11"));
        facade->deviceCountChanged();

        const auto current = manager().currentDevice();
        EXPECT_EQ(current != nullptr, c.kept);
        if (c.kept && current) {
            EXPECT_EQ(current->host(), "10.0.0.9");
            EXPECT_EQ(current->alias(), "SamsungTVNative");
            EXPECT_EQ(current == tv, c.sameRecord);
        }
        // The session was Mirroring, so dropping the receiver requests exactly one stop, and
        // keeping it requests none.
        EXPECT_EQ(engine->stopCalls, c.kept ? 0 : 1);
        // The popover's lists stay as they were: Cast receivers, and the others apart.
        EXPECT_EQ(names(manager().supportedDevices()), std::vector<std::string>{"Neighbour"});
        // Clears the current receiver before the next case, so each case starts from none.
        manager().setCurrentDevice(nullptr);
    }
}

// A flood of discoveries changes the count once per device: the lists are refreshed once
// for a burst, and each device is logged when it comes, not again at every refresh.
TEST_F(DMRManagerTest, ABurstOfCountChangesRefreshesOnceAndLogsEachDeviceOnce) {
    platform::ManualRunLoop loop;
    // Set before the manager is made, so count changes schedule a refresh on this loop instead of
    // running one at once.
    baseDeps.mainLoop = &loop;
    for (int i = 0; i < 3; ++i) facade->detected.push_back(TestDevice::make(fmt::format("TV {}", i), "CAST", fmt::format("10.0.0.{}", i + 1)));
    DMRManager& m = manager();
    // The list built during start does not wait for the loop.
    EXPECT_EQ(m.supportedDevices().size(), 3u);

    fakes::LogCapture log;
    facade->aliasQueries.clear();
    for (int i = 0; i < 3; ++i) facade->detected.push_back(TestDevice::make(fmt::format("New {}", i), "CAST", fmt::format("10.0.1.{}", i + 1)));
    // Two hundred changes before the loop advances run no query at all.
    for (int i = 0; i < 200; ++i) facade->deviceCountChanged();
    EXPECT_TRUE(facade->aliasQueries.empty());
    // Advancing by the refresh delay runs the single refresh pending for the whole burst.
    loop.advance(DMRManager::kListRefreshDelay);
    EXPECT_EQ(facade->aliasQueries.size(), 2u);  // the supported list and the other kinds, once
    EXPECT_EQ(m.supportedDevices().size(), 6u);
    EXPECT_EQ(log.count("Refresh the supported devices list\n"), 1u);
    // The capture began after the first three were listed, so the three lines counted here are the
    // new devices, one each.
    EXPECT_EQ(log.count("Add a supported device"), 3u);
    EXPECT_EQ(log.count("Add a supported device \"New 0\""), 1u);

    // One more change refreshes again, bringing the queries to four, but it logs no device,
    // because none is new.
    facade->deviceCountChanged();
    loop.advance(DMRManager::kListRefreshDelay);
    EXPECT_EQ(facade->aliasQueries.size(), 4u);
    EXPECT_EQ(log.count("Add a supported device"), 3u);
    // The loop is a local of this test body, while made would otherwise live on until the fixture
    // is torn down.
    made.reset();  // before the loop its timer is on
}

TEST_F(DMRManagerTest, AReceiverWithoutHostIsNeverKept) {
    auto tv = TestDevice::make("TV", "CAST", "10.0.0.9");
    // The host is removed. At the next refresh the record is dropped as current even though it is
    // still detected.
    tv->setHost(std::nullopt);
    facade->detected = {tv};
    choose(tv);
    facade->deviceCountChanged();
    EXPECT_FALSE(manager().currentDevice());
}

// One codec question and the expected answer. productCap is set on the receiver only when it is
// not null, and webOS becomes the receiver's OS version.
struct CodecCase {
    const char* alias;
    const char* productCap;
    std::optional<double> webOS;
    int codec;
    float fps;
    int height;
    bool accepted;
};

// Worked edges from the rows: SharpTV accepts code 2 at 30.1 fps and 1080, but not at 30.2 fps and
// 720. A SamsungTV with cap "Y2013,UHD" at 60 fps accepts height 720 but not 721. LGTVNative with
// webOS 3.0 takes 2160 at 24 fps but not at 60, and with 2.0 not even at 24.
const CodecCase kCodecCases[] = {
    // Cast receivers of this build: H.264, AAC and MP3 only, whatever the rate and size.
    {"CAST", nullptr, {}, 2, 60, 2160, true},
    {"CASTGoogle", nullptr, {}, 13, 30, 1080, true},
    {"CAST", nullptr, {}, 14, 30, 1080, true},
    {"CAST", nullptr, {}, 3, 30, 1080, false},
    {"CASTGoogle", nullptr, {}, 6, 30, 1080, false},
    {"CAST", nullptr, {}, 15, 30, 1080, false},
    {"CAST", nullptr, {}, 8, 30, 1080, false},
    {"CAST", nullptr, {}, 0, 30, 1080, false},
    {"CAST", nullptr, {}, 99, 30, 1080, false},
    // MPEG-4 part 2 and AC-3 refused only where the table says.
    {"ARCELIK", nullptr, {}, 6, 30, 1080, false},
    {"ARCELIK", nullptr, {}, 15, 30, 1080, true},
    {"SonyTV", nullptr, {}, 6, 30, 1080, true},
    // Samsung-only, Samsung-or-LG and LG-only codes.
    {"SamsungTV", nullptr, {}, 3, 30, 1080, true},
    {"SamsungTVNative_Manual", nullptr, {}, 9, 30, 1080, true},
    {"SonyTV", nullptr, {}, 9, 30, 1080, false},
    {"SamsungTVNative", nullptr, {}, 10, 30, 1080, true},
    {"SonyTV", nullptr, {}, 1, 30, 1080, false},
    {"LGDLNATV", nullptr, {}, 18, 30, 1080, true},
    {"SamsungTV", nullptr, {}, 21, 30, 1080, false},
    {"LGDLNATV", nullptr, {}, 22, 30, 1080, true},
    // High frame rates.
    {"SharpTV", nullptr, {}, 2, 30.1f, 1080, true},
    {"SharpTV", nullptr, {}, 2, 30.2f, 720, false},
    {"SamsungTV", "Y2013,UHD", {}, 2, 60, 720, true},
    {"SamsungTV", "Y2013,UHD", {}, 2, 60, 721, false},
    {"SamsungTV", "Y2013", {}, 2, 30, 1080, true},
    {"SamsungTV", "Y2014", {}, 2, 60, 1080, true},
    // LG without a webOS version: no 4K; MSMPEG4V3 and VP8 accepted.
    {"LGDLNATV", nullptr, {}, 2, 24, 1081, false},
    {"LGDLNATV", nullptr, {}, 2, 60, 1080, true},
    {"LGDLNATV", nullptr, {}, 11, 30, 1080, true},
    {"LGTVNative", nullptr, {}, 8, 30, 1080, true},
    {"LGTVNative", nullptr, {}, 3, 30, 1080, false},
    // LG with a webOS version.
    {"LGTVNative", nullptr, 2.0, 2, 60, 1080, true},
    {"LGTVNative", nullptr, 2.0, 2, 24, 2160, false},
    {"LGTVNative", nullptr, 3.0, 2, 24, 2160, true},
    {"LGTVNative", nullptr, 3.0, 2, 60, 2160, false},
    {"LGTVNative", nullptr, 3.0, 3, 30, 1080, true},
    {"LGTVNative", nullptr, 2.0, 3, 30, 1080, false},
    {"LGDLNATV", nullptr, 2.5, 11, 30, 1080, true},
    {"LGDLNATV", nullptr, 3.0, 11, 30, 1080, false},
    {"LGTVNative", nullptr, 4.0, 9, 30, 1080, true},
    {"LGTVNative", nullptr, 3.5, 9, 30, 1080, false},
    {"LGTVNative", nullptr, 3.0, 8, 30, 1080, false},
    {"LGTVNative", nullptr, 1.0, 12, 30, 1080, true},
    {"LGTVNative", nullptr, 1.0, 24, 30, 1080, true},
    {"LGTVNative", nullptr, {}, 12, 30, 1080, false},
    {"LGTVNative", nullptr, 5.0, 25, 30, 1080, false},
};

TEST_F(DMRManagerTest, CodecAcceptanceFollowsTheReceiverRules) {
    for (const auto& c : kCodecCases) {
        SCOPED_TRACE(fmt::format("{} cap={} webOS={} codec={} fps={} height={}", c.alias,
                                 c.productCap ? c.productCap : "-", c.webOS.value_or(-1), c.codec, c.fps, c.height));
        auto tv = TestDevice::make("TV", c.alias, "10.0.0.9");
        if (c.productCap) tv->setProductCap(std::string(c.productCap));
        tv->osVersion = c.webOS;
        // A fresh receiver is made current for each row, on the one manager made for the whole
        // test.
        manager().setCurrentDevice(tv);
        EXPECT_EQ(manager().doesCurrentDeviceSupportCodec(c.codec, c.fps, c.height), c.accepted);
    }
}

TEST_F(DMRManagerTest, WithoutACurrentReceiverTheAnswersAreTheDefaults) {
    DMRManager& m = manager();
    // With no current receiver, the alias is "SamsungTV", every capability answer is false, and
    // the launch completion is called at once with false. Each of these logs the line checked
    // below.
    EXPECT_EQ(m.currentDeviceAlias(), "SamsungTV");
    EXPECT_FALSE(m.doesCurrentDeviceSupportCodec(2, 30, 1080));
    EXPECT_FALSE(m.isCurrentDeviceCMAF());
    EXPECT_FALSE(m.isCurrentDeviceHLS());
    EXPECT_FALSE(m.doesCurrentDeviceSupport4KResolution());
    EXPECT_FALSE(m.isNativePlayerReadyOnDevice(nullptr));
    std::optional<bool> launched;
    m.launchNativePlayerIfRequiredOnDevice(nullptr, [&](bool ok) { launched = ok; });
    EXPECT_EQ(launched, false);
    const std::string log = newLog();
    EXPECT_NE(log.find("WARNING: No current device when its alias is requested"), std::string::npos);
    EXPECT_NE(log.find("ERROR: No current device when defining supported media codecs!"), std::string::npos);
    EXPECT_NE(log.find("WARNING: No device in isNativePlayerReadyOnDevice"), std::string::npos);

    // Fast search falls back to the shared settings' alias.
    EXPECT_FALSE(m.doesCurrentDeviceSupportFastSearch());
    // With no current receiver, fast search reads "device.alias" from the shared settings. "OONTS"
    // there turns the answer true.
    shared->setString("device.alias", "OONTS");
    EXPECT_TRUE(m.doesCurrentDeviceSupportFastSearch());

    // A receiver that is current but has no alias logs a different error from the case with no
    // receiver at all.
    auto nameless = TestDevice::make("TV", "", "10.0.0.9");
    nameless->setAlias(std::nullopt);
    m.setCurrentDevice(nameless);
    EXPECT_FALSE(m.doesCurrentDeviceSupportCodec(2, 30, 1080));
    EXPECT_NE(newLog().find("ERROR: No current device alias when defining supported media codecs!"), std::string::npos);
}

TEST_F(DMRManagerTest, CMAFAndUltraHDQuestionsAboutTheCurrentReceiver) {
    DMRManager& m = manager();
    // The Chromecast family counts as CMAF without the facade's list. The LG receiver app counts
    // because the facade lists it. The SonyTV renderer counts as neither.
    auto cast = TestDevice::make("Cast", "CAST", "10.0.0.2", OVLRendererKind::Chromecast);
    auto lg = TestDevice::make("LG", "OONCMAFLG", "10.0.0.3", OVLRendererKind::ReceiverApp);
    auto dlna = TestDevice::make("DLNA", "SonyTV", "10.0.0.4");
    facade->cmafDevices = {lg};
    m.setCurrentDevice(cast);
    EXPECT_TRUE(m.isCurrentDeviceCMAF());
    EXPECT_EQ(m.currentDeviceAlias(), "CAST");
    m.setCurrentDevice(lg);
    EXPECT_TRUE(m.isCurrentDeviceCMAF());
    m.setCurrentDevice(dlna);
    EXPECT_FALSE(m.isCurrentDeviceCMAF());

    auto samsung = TestDevice::make("Samsung", "SamsungTVNative", "10.0.0.5");
    m.setCurrentDevice(samsung);
    EXPECT_FALSE(m.doesCurrentDeviceSupport4KResolution());
    // The product cap is read each time the question is asked, so changing it after
    // setCurrentDevice changes the answer. On SamsungTVNative, "Y2018,UHD_SCREEN" gives 4K. The
    // same cap on SonyTV does not.
    samsung->setProductCap(std::string("Y2018,UHD_SCREEN"));
    EXPECT_TRUE(m.doesCurrentDeviceSupport4KResolution());
    dlna->setProductCap(std::string("UHD_SCREEN"));
    m.setCurrentDevice(dlna);
    EXPECT_FALSE(m.doesCurrentDeviceSupport4KResolution());
}

TEST_F(DMRManagerTest, ReceiverAppQuestionsUseTheReceiverAnswerOrTheFixedOne) {
    DMRManager& m = manager();
    auto plain = TestDevice::make("Plain", "SonyTV", "10.0.0.2");
    plain->setUuid(std::string("uuid-plain"));
    // A Roku by family code but inactive, which matters for installed checks and installation
    // requests.
    auto roku = TestDevice::make("Roku", "ROKU", "10.0.0.3", OVLRendererKind::Roku);
    roku->active = false;
    auto app = TestDevice::make("App", "CASTGoogle", "10.0.0.4");
    app->nativePlayerExists = false;
    app->nativePlayerReady = false;
    app->handlesOrientation = true;
    app->answersLaunch = true;
    app->launchAnswer = false;

    // Roku counts as having a native player by its family code, the app by its own false answer,
    // and plain SonyTV by the fixed false. A missing readiness answer reads as ready, and a
    // missing orientation answer reads as not handled.
    EXPECT_FALSE(m.doesNativePlayerExistForDevice(plain));
    EXPECT_TRUE(m.doesNativePlayerExistForDevice(roku));
    EXPECT_FALSE(m.doesNativePlayerExistForDevice(app));
    EXPECT_TRUE(m.isNativePlayerRequiredForDevice(roku));
    EXPECT_FALSE(m.isNativePlayerRequiredForDevice(plain));
    EXPECT_TRUE(m.isNativePlayerReadyOnDevice(plain));
    EXPECT_FALSE(m.isNativePlayerReadyOnDevice(app));
    EXPECT_FALSE(m.isConnectionRequiredForDevice(plain));
    EXPECT_EQ(m.getDLNAuuidForDevice(plain), "uuid-plain");
    EXPECT_FALSE(m.doesNativePlayerHandleStreamOrientationOnDevice(plain));
    EXPECT_TRUE(m.doesNativePlayerHandleStreamOrientationOnDevice(app));
    EXPECT_TRUE(m.doesNativePlayerNeedOriginalResolutionOnDevice(app));
    EXPECT_FALSE(m.doesNativePlayerNeedOriginalResolutionOnDevice(plain));

    std::vector<bool> answers;
    auto record = [&](bool ok) { answers.push_back(ok); };
    m.launchNativePlayerIfRequiredOnDevice(plain, record);
    m.launchNativePlayerIfRequiredOnDevice(app, record);
    m.isNativePlayerInstalledOnDevice(roku, record);
    roku->active = true;
    m.isNativePlayerInstalledOnDevice(roku, record);
    m.isNativePlayerInstalledOnDevice(plain, record);
    m.doesNativePlayerSupportAdsOnDevice(plain, record);
    // Traced in call order: plain gives no launch answer, so the fixed true is used. The app
    // answers false. The Roku is not installed while inactive and is installed once active. Plain
    // gets false for installed and for ads.
    EXPECT_EQ(answers, (std::vector<bool>{true, false, false, true, false, false}));

    // Installation goes through the facade only for an inactive Roku.
    m.requestNativePlayerInstallationOnDevice(plain);
    m.requestNativePlayerInstallationOnDevice(roku);
    roku->active = false;
    m.requestNativePlayerInstallationOnDevice(roku);
    ASSERT_EQ(facade->rokuInstalls.size(), 1u);
    EXPECT_EQ(facade->rokuInstalls[0], roku);

    // A null argument means the current receiver.
    m.setCurrentDevice(roku);
    EXPECT_TRUE(m.doesNativePlayerExistForDevice(nullptr));
}

TEST_F(DMRManagerTest, AppInformationIsThePublishedValueAndTurnsThePortraitPictureForReceiversThatDoNotRotate) {
    struct Case {
        std::optional<std::string> aspectRatio;
        std::string storedOrientation;
        std::optional<bool> handlesOrientation;
        std::string sentOrientation;
        std::string rotate;
    };
    // At 0.5625 with no orientation answer, "portrait" is sent even when "landscape" is stored.
    // Stored portrait on a receiver that does not rotate becomes "landscape_left". A receiver that
    // rotates gets landscape with rotateOnDevice "true". With no aspect ratio the stored value is
    // sent and the aspectRatio key is left out.
    const Case cases[] = {
        {"1.7777778", "landscape", std::nullopt, "landscape", "false"},
        {"0.5625", "landscape", std::nullopt, "portrait", "false"},
        {"0.5625", "portrait", false, "landscape_left", "false"},
        {"0.5625", "landscape", true, "landscape", "true"},
        {std::nullopt, "landscape", std::nullopt, "landscape", "false"},
    };
    // What the application published is sent, whatever the settings file says now.
    auto published = std::make_shared<ReceiverAppInfoSource>();
    // Must be set before the first manager() call, since baseDeps is copied into the manager when
    // it is made.
    baseDeps.receiverAppInfo = published;
    // Stale values in the settings file, which must not show up in what is sent.
    defaults->setString("deviceType", "Stale");
    defaults->setString("orientation", "portrait");
    defaults->setInteger("ABTestScenario", 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aspectRatio.value_or("none") + " " + c.storedOrientation);
        ReceiverAppInfo now;
        now.deviceType = "MacOS";
        now.orientation = c.storedOrientation;
        now.abTestScenario = 3;
        // Published anew for each case. What is sent must match the value published at the time of
        // the send.
        published->set(now);
        engine->aspectRatio = c.aspectRatio;  // the session's, never the settings file's
        auto tv = TestDevice::make("TV", "CASTGoogle", "10.0.0.2");
        tv->answersAppInformation = true;
        tv->handlesOrientation = c.handlesOrientation;

        manager().sendAppInformationUpdateToDevice(tv);

        ASSERT_EQ(tv->appInformation.size(), 1u);
        const auto& info = tv->appInformation[0];
        EXPECT_EQ(info["deviceType"].stringValue(), "MacOS");
        EXPECT_EQ(info["orientation"].stringValue(), c.sentOrientation);
        EXPECT_EQ(info["rotateOnDevice"].stringValue(), c.rotate);
        // The published scenario, 3, is sent, not the 9 in the settings file.
        EXPECT_EQ(info["ABTestScenario"].integerValue(), 3);
        EXPECT_EQ(info.contains("aspectRatio"), c.aspectRatio.has_value());
    }
}

}  // namespace
}  // namespace orv
