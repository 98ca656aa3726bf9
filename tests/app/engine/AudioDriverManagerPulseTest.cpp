/*
 * Runs AudioDriverManager against a private pulseaudio daemon and checks the outcome through the
 * daemon itself. makeManager builds each manager on the fixture's UserDefaults file and a support
 * directory under ORVANELLE_HOME, and the helpers open a fresh PulseAudioClient connection to read
 * sinks, sources and the default sink. The driver is a sink loaded into the daemon, and its
 * capture side is that sink's monitor source. The switched-away output is saved in defaults.json,
 * so building a new UserDefaults from that file models a later application start. Log checks
 * search only the text captured since SetUp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "OVLCommon/OVLLogger.h"
#include "app/engine/AudioDriverManager.h"
#include "platform/PulseAudioClient.h"
#include "fakes/PrivatePulseDaemon.h"
#include "fakes/LogCapture.h"
#include "fakes/SourceTree.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDriver = AudioDriverManager::kAudioDriverSinkName;
constexpr const char* kSpeakers = "user_speakers";

// Each test talks to a pulseaudio daemon of its own that starts with one output,
// "user_speakers", selected.
class AudioDriverManagerPulseTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir must come before daemon and defaults,
    // which both build their paths from it.
    fs::path dir = fs::path(getenv("ORVANELLE_HOME")) / "sound";
    fakes::PrivatePulseDaemon daemon{dir / "pulse"};
    std::unique_ptr<platform::UserDefaults> defaults =
        std::make_unique<platform::UserDefaults>(dir / "defaults.json");
    // Optional so the capture starts only in SetUp, after the daemon is confirmed running, which
    // keeps newLog to lines written by the test body.
    std::optional<fakes::LogCapture> log_;

    void SetUp() override {
        // A failed ASSERT in SetUp skips the test body, and the daemon's own log is printed to
        // explain why.
        ASSERT_TRUE(daemon.isRunning()) << daemon.log();
        log_.emplace();
    }

    // With install false the manager does not load a missing driver, which lets tests see the
    // state before or without it.
    std::unique_ptr<AudioDriverManager> makeManager(bool install = true) {
        AudioDriverManager::Options options;
        options.defaults = defaults.get();
        options.applicationSupportDirectory = dir / "support";
        options.resourcesDirectory = fakes::sourceResourcesDir();
        options.installDriverWhenMissing = install;
        return std::make_unique<AudioDriverManager>(options);
    }

    // Each call opens a new connection. EXPECT is used rather than ASSERT because gtest's ASSERT
    // macros only work in functions returning void.
    static std::unique_ptr<platform::PulseAudioClient> pulse() {
        auto client = platform::PulseAudioClient::connect();
        EXPECT_TRUE(client);
        return client;
    }

    // "(none)" keeps a comparison readable when the daemon reports no default sink.
    static std::string defaultSink() { return pulse()->defaultSinkName().value_or("(none)"); }

    static std::optional<platform::PulseAudioClient::Sink> sink(const std::string& name) {
        // If the sink list cannot be read, an empty list is searched, so the result is nullopt,
        // the same as for an absent sink.
        for (const auto& s : pulse()->sinks().value_or(std::vector<platform::PulseAudioClient::Sink>{}))
            if (s.name == name) return s;
        return std::nullopt;
    }

    // Log lines written since the capture began.
    std::string newLog() { return log_->text(); }
};

TEST_F(AudioDriverManagerPulseTest, LoadsTheDriverOnceAndFindsItsCaptureSide) {
    auto manager = makeManager(false);
    EXPECT_FALSE(manager->isAudioDriverInstalled());
    EXPECT_FALSE(manager->currentAVCaptureDevice());

    // The second manager works on the same daemon and defaults, and this time loads the driver
    // because it is missing.
    manager = makeManager(true);
    ASSERT_TRUE(manager->isAudioDriverInstalled());
    EXPECT_TRUE(manager->isAudioDeviceOrvanoDriver(kDriver));
    EXPECT_FALSE(manager->isAudioDeviceOrvanoDriver(kSpeakers));
    const auto driverSink = sink(kDriver);
    ASSERT_TRUE(driverSink);
    EXPECT_EQ(driverSink->description, "Orvanelle Audio");

    const auto device = manager->currentAVCaptureDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->uniqueID, kDriver);
    // The capture device reads the driver sink's monitor source, which carries whatever is played
    // into the driver.
    EXPECT_EQ(device->sourceName, driverSink->monitorSourceName);

    makeManager(true);  // a later start finds it and loads no second one
    const auto sinks = pulse()->sinks().value();
    // Exactly one sink with the driver's description proves that the third manager found the
    // loaded driver rather than loading another.
    EXPECT_EQ(std::count_if(sinks.begin(), sinks.end(),
                            [](const auto& s) { return s.description == "Orvanelle Audio"; }),
              1);
    EXPECT_EQ(defaultSink(), kSpeakers) << "loading the driver does not switch the output";

    // Expected answers for the loaded driver: 2.3 matches, the other versions with majors 1 to 3
    // do not, and majors of 0 or below are accepted.
    const std::pair<std::pair<int, int>, bool> versions[] = {
        {{0, 0}, true},  {{0, 9}, true},  {{2, 3}, true},  {{2, 2}, false},
        {{2, 0}, false}, {{1, 0}, false}, {{-1, 7}, true}, {{3, 0}, false},
    };
    for (const auto& [version, installed] : versions) {
        SCOPED_TRACE(testing::Message() << version.first << "." << version.second);
        EXPECT_EQ(manager->isInstalledAudioDriverVersion(version.first, version.second), installed);
    }
}

// Sound is sent only with the setting on and a driver the list accepts for this system.
TEST_F(AudioDriverManagerPulseTest, SystemAudioNeedsTheSettingAndAValidDriver) {
    auto manager = makeManager();
    EXPECT_TRUE(manager->isValidAudioDriverInstalled());
    EXPECT_FALSE(manager->isSystemAudioEnabled()) << "the setting is off by default";
    // The setting is written to the same UserDefaults object the manager holds, and the manager
    // reads it back at once.
    defaults->setBool(AudioDriverManager::kEnableAudioKey, true);
    EXPECT_TRUE(manager->isSystemAudioEnabled());
    EXPECT_FALSE(manager->isGeneratingSilentAudioStream());

    // A list whose only entry is for a future system: no valid driver, so silence.
    const std::string json =
        R"({"audiodrivers":[{"uniqueID":"tv.orvano.audiodriver_v2_3","minOSversion":"9999.0"}]})";
    const platform::Bytes data(json.begin(), json.end());
    // The parsed list replaces the default one, and its only entry needs a minimum system version
    // of 9999.0, which this system does not reach. So no listed driver is valid and the manager
    // falls back to a silent stream.
    manager->setDriversList(
        std::make_shared<const platform::ValueArray>(*manager->driversListFromJSONData(&data)));
    EXPECT_FALSE(manager->isValidAudioDriverInstalled());
    EXPECT_TRUE(manager->isGeneratingSilentAudioStream());
}

TEST_F(AudioDriverManagerPulseTest, LongerNameIsAnotherDeviceAndNothingIsSwitched) {
    // A null sink whose description begins with the driver's but is longer; the test expects the
    // manager not to take it for the driver.
    ASSERT_TRUE(pulse()->loadModule(
        "module-null-sink",
        "sink_name=look_alike sink_properties=\"device.description='Orvanelle Audio 2'\""));
    auto manager = makeManager(false);
    EXPECT_FALSE(manager->isAudioDriverInstalled());
    EXPECT_FALSE(manager->isAudioDeviceOrvanoDriver("look_alike"));

    // With the driver neither present nor installed, configuring fails before touching the default
    // sink or the saved key.
    EXPECT_FALSE(manager->configureSystemAudioOutputDevice());
    EXPECT_NE(newLog().find("ERROR: Sound output device \"Orvanelle Audio\" is not found!"),
              std::string::npos);
    EXPECT_EQ(defaultSink(), kSpeakers);
    EXPECT_FALSE(defaults->hasStoredValue(AudioDriverManager::kOriginalAudioDeviceKey))
        << "a switch that did not happen leaves nothing to restore";
}

TEST_F(AudioDriverManagerPulseTest, SwitchesToTheDriverWhileMirroringAndBack) {
    auto manager = makeManager();
    // Configuring saves the previous default both on the manager and under
    // kOriginalAudioDeviceKey, so the saved value survives a crash.
    ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
    EXPECT_EQ(defaultSink(), kDriver);
    EXPECT_EQ(manager->originalAudioDevice(), kSpeakers);
    EXPECT_EQ(defaults->stringForKey(AudioDriverManager::kOriginalAudioDeviceKey), kSpeakers);
    EXPECT_NE(newLog().find("Set the system sound output device to \"Orvanelle Audio\""), std::string::npos);

    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(defaultSink(), kSpeakers);
    EXPECT_FALSE(defaults->hasStoredValue(AudioDriverManager::kOriginalAudioDeviceKey));
    EXPECT_NE(newLog().find("Restore the original system sound output device"), std::string::npos);
}

TEST_F(AudioDriverManagerPulseTest, DriverAlreadyTheOutputWithNothingSavedStaysTheOutput) {
    auto manager = makeManager();
    ASSERT_TRUE(pulse()->setDefaultSink(kDriver));
    // The driver is already the default and nothing is saved, so the original stays empty and
    // restoring leaves the driver selected.
    ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
    EXPECT_EQ(manager->originalAudioDevice(), "");
    EXPECT_NE(newLog().find("The device \"Orvanelle Audio\" is already selected as the system sound output"),
              std::string::npos);

    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(defaultSink(), kDriver);
    EXPECT_NE(
        newLog().find("Don't restore the system sound output, because \"Orvanelle Audio\" was originally "
                      "selected"),
        std::string::npos);
}

// The application ends during a session with sound without putting the output back. The
// saved device survives on disk; the next start switches back and forgets it.
TEST_F(AudioDriverManagerPulseTest, SwitchLeftByACrashIsUndoneAtTheNextStart) {
    {
        auto crashed = makeManager();
        ASSERT_TRUE(crashed->configureSystemAudioOutputDevice());
    }  // gone without restoreSystemAudioOutputDevice
    ASSERT_EQ(defaultSink(), kDriver);

    // A new UserDefaults read from the same file, as a fresh start would see it, rather than the
    // object the crashed manager wrote through.
    defaults = std::make_unique<platform::UserDefaults>(dir / "defaults.json");  // read back from disk
    auto next = makeManager();
    EXPECT_EQ(next->getPreviousAudioDriverID(), kSpeakers);
    // Restores the device saved by the earlier run and then clears the key, so the next start
    // finds nothing to undo.
    next->changeAudioDriverToPreviousStart();
    EXPECT_EQ(defaultSink(), kSpeakers);
    EXPECT_FALSE(defaults->hasStoredValue(AudioDriverManager::kOriginalAudioDeviceKey));

    // Nothing saved any more: a later start switches nothing and says nothing.
    ASSERT_TRUE(pulse()->setDefaultSink(kDriver));
    // Snapshot of the log, used to show that the later call writes no line at all.
    const std::string before = newLog();
    makeManager()->changeAudioDriverToPreviousStart();
    EXPECT_EQ(defaultSink(), kDriver);
    EXPECT_EQ(newLog(), before);
}

// A session that starts while an earlier run's switch is still in place takes the saved
// device over, so its own stop puts the user's output back.
TEST_F(AudioDriverManagerPulseTest, SessionStartedOverALeftoverSwitchRestoresTheSavedDevice) {
    // The first manager's switch is left in place and its result is ignored; only the saved key
    // matters here.
    makeManager()->configureSystemAudioOutputDevice();
    defaults = std::make_unique<platform::UserDefaults>(dir / "defaults.json");
    auto next = makeManager();
    // Unlike the case where the driver was already selected, the original comes from the saved key
    // (kSpeakers), not from the current default, which is the driver.
    ASSERT_TRUE(next->configureSystemAudioOutputDevice());
    EXPECT_EQ(next->originalAudioDevice(), kSpeakers);
    next->restoreSystemAudioOutputDevice();
    EXPECT_EQ(defaultSink(), kSpeakers);
}

// The volume is applied to both the driver sink and its monitor source, and expectedVolume is what
// both must show after configuring.
struct AudibleCase {
    const char* name;
    bool muted;
    double volume;
    double expectedVolume;
};

TEST_F(AudioDriverManagerPulseTest, SwitchMakesTheDriverAudible) {
    // Muted at 0.2 comes out unmuted at 0.5, while unmuted at 0.8 stays at 0.8, so configuring
    // lifts a low volume to 0.5 and leaves a higher one alone.
    const AudibleCase cases[] = {
        {"muted and quiet", true, 0.2, 0.5},
        {"loud enough already", false, 0.8, 0.8},
    };
    auto manager = makeManager();
    const std::string monitor = sink(kDriver)->monitorSourceName;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = pulse();
        // Each case starts from the speakers so that configuring really switches to the driver.
        ASSERT_TRUE(client->setDefaultSink(kSpeakers));
        ASSERT_TRUE(client->setSinkMute(kDriver, c.muted));
        ASSERT_TRUE(client->setSourceMute(monitor, c.muted));
        ASSERT_TRUE(client->setSinkVolume(kDriver, c.volume, 2));
        ASSERT_TRUE(client->setSourceVolume(monitor, c.volume, 2));

        ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
        const auto after = sink(kDriver);
        EXPECT_FALSE(after->mute);
        EXPECT_NEAR(after->volume, c.expectedVolume, 0.01);
        const auto sources = pulse()->sources().value();
        const auto source =
            std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.name == monitor; });
        ASSERT_NE(source, sources.end());
        EXPECT_FALSE(source->mute);
        EXPECT_NEAR(source->volume, c.expectedVolume, 0.01);
        // Restoring clears the saved key, so the next case's configure records the speakers again.
        manager->restoreSystemAudioOutputDevice();
    }
}

}  // namespace
}  // namespace orv
