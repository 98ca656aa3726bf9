#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/engine/MirroringSettingsKeys.h"
#include "app/pipeline/CaptureAudioDevices.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

namespace orv {

namespace platform {
class PulseAudioClient;
}

// The one place that knows the virtual audio driver. On Linux the driver is a null sink of
// the sound server, described as "Orvanelle Audio" and named after the latest driver's
// unique identifier; whatever plays to it can be recorded from its monitor. The manager
// loads it when it is missing, makes it the system output while sound is mirrored and puts
// the user's output back afterwards (also at the next start after a crash), and keeps the
// downloaded list of driver versions.
class AudioDriverManager final : public CaptureAudioDevices {
public:
    static constexpr const char* kAudioDriverDeviceName = "Orvanelle Audio";
    static constexpr const char* kAudioDriverSinkName = "tv.orvano.audiodriver_v2_3";
    // User defaults.
    static constexpr const char* kOriginalAudioDeviceKey = "originalAudioDevice";  // a sink name
    static constexpr const char* kEnableAudioKey = orv::kEnableAudioKey;
    // Endpoints; empty switches the download off (the bundled list serves) and gives no
    // default download page.
    static constexpr const char* kAudioDriversListURLKey = "audioDriversListURL";
    static constexpr const char* kAudioDriverDownloadPageURLKey = "audioDriverDownloadPageURL";
    static constexpr const char* kAudioDriversFileName = "audiodrivers_OVL.json";
    static constexpr const char* kTmpAudioDriversFileName = "tmp_audiodrivers.json";
    static constexpr double kAudibleLevel = 0.5;

    struct OSVersion {
        uint16_t major = 0;
        uint16_t minor = 0;
        uint16_t patch = 0;
    };

    struct Options {
        std::shared_ptr<platform::HttpClient> httpClient;   // null: no download
        platform::UserDefaults* defaults = nullptr;         // required: the settings the root is handed
        std::filesystem::path applicationSupportDirectory;  // Paths::dataDir() when empty
        std::filesystem::path resourcesDirectory;           // Paths::resourcesDir() when empty
        std::optional<OSVersion> systemVersion;             // the running kernel's when empty
        bool installDriverWhenMissing = true;
    };

    // Loads the cached list, starts its refresh and, as the Linux stand-in for the driver's
    // installer, loads the null sink when it is missing. Throws std::invalid_argument without
    // settings.
    explicit AudioDriverManager(Options options);
    ~AudioDriverManager() override;

    bool isAudioDriverInstalled();
    bool isValidAudioDriverInstalled();
    std::string supportPageURLBestAudioDriver();
    bool isInstalledAudioDriverVersion(int32_t major, int32_t minor) override;
    bool isSystemAudioEnabled() override;
    bool isGeneratingSilentAudioStream() override { return !isSystemAudioEnabled(); }
    bool isAudioDeviceOrvanoDriver(const std::string& sinkName);

    // Loads the null sink "Orvanelle Audio" unless it exists; answers whether it exists.
    bool installAudioDriver();

    // The output switch, called when sound capture starts and after it stopped, and at the
    // main view's load for a switch an earlier run left behind.
    bool configureSystemAudioOutputDevice() override;
    void restoreSystemAudioOutputDevice() override;
    void changeAudioDriverToPreviousStart();
    std::string getPreviousAudioDriverID();
    void switchAudioDriver(const std::string& sinkName);
    std::string originalAudioDevice() const;

    std::optional<AudioCaptureDevice> currentAVCaptureDevice() override;

    // The driver list.
    std::filesystem::path audioDriversListPath() const;
    std::filesystem::path tmpAudioDriversListPath() const;
    void loadAudioDriversListFromCache();
    // `done` runs when the refresh has finished (on the HTTP client's thread).
    void updateAudioDriversListFromServer(std::function<void()> done = nullptr);
    static bool driverlistIsEqualTo(const platform::ValueArray* list, const platform::ValueArray* other);
    void downloadAudioDriversListWithCompletionBlock(
        std::function<void(std::optional<platform::Bytes>)> block);
    bool writeToCacheWithJsonFileData(const platform::Bytes& data);
    std::optional<platform::ValueArray> driversListFromJSONData(const platform::Bytes* data);
    std::optional<platform::ValueArray> validDrivers();
    std::optional<platform::ValueDictionary> bestDriver();
    bool isCurrentOSVersionSince(const std::string* version) const;
    bool isCurrentOSVersionBefore(const std::string* version) const;
    std::shared_ptr<const platform::ValueArray> driversList() const;
    void setDriversList(std::shared_ptr<const platform::ValueArray> list);

    // The running kernel's version, the Linux stand-in for the OS version of the list.
    static OSVersion currentSystemVersion();

private:
    bool isDriverDescription(const std::string& description) const;
    void ensureDeviceAudible(platform::PulseAudioClient& client, const std::string& sinkName, double level);
    bool setDefaultOutputDevice(const std::string& sinkName);
    std::optional<std::vector<AudioCaptureDevice>> captureDevices();

    std::shared_ptr<platform::HttpClient> httpClient_;
    platform::UserDefaults& defaults_;
    std::filesystem::path applicationSupportDirectory_;
    std::filesystem::path resourcesDirectory_;
    OSVersion systemVersion_;

    std::mutex cacheMutex_;  // two refreshes may finish at once; one writes at a time
    mutable std::mutex mutex_;
    std::condition_variable downloadsDone_;
    int pendingDownloads_ = 0;         // the destructor waits for their completions
    std::string originalAudioDevice_;  // empty: nothing to put back
    std::shared_ptr<const platform::ValueArray> driversList_;
};

}  // namespace orv
