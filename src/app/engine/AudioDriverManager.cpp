/*
 * Manages a virtual output sink on the PulseAudio sound server, together with a list of driver
 * entries that decides which capture devices count as valid. Construction reads the list from a
 * cache file, or else from the bundled resource, and then starts an HTTPS download whose result
 * only rewrites the cache for a later load. Most sound-server calls open their own connection. The
 * original default sink is kept in memory under mutex_ and in settings, so a later start can put
 * it back. The destructor blocks until every pending download's callback has finished.
 */
#include "app/engine/AudioDriverManager.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "platform/Paths.h"
#include "platform/PulseAudioClient.h"

namespace orv {

namespace fs = std::filesystem;
using platform::Bytes;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

namespace {

// Unique identifiers of the driver versions' capture devices, latest first.
struct DriverVersion {
    int major;
    int minor;
    const char* uniqueID;
};
// Ordered latest first, so index 0 is what isInstalledAudioDriverVersion treats as the current
// version when asked for major 0.
constexpr DriverVersion kDriverVersions[] = {
    {2, 3, "tv.orvano.audiodriver_v2_3"}, {2, 2, "tv.orvano.audiodriver_v2_2"},
    {2, 1, "tv.orvano.audiodriver_v2_1"}, {2, 0, "OrvanelleDevice_UID"},
    {1, 0, "OrvanelleEngine:0"},
};

bool isHttps(const std::string& url) {
    std::string scheme = url.substr(0, 8);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return scheme == "https://";
}

// "major.minor" or "major.minor.patch"; anything else sets no bound.
std::optional<std::vector<int>> versionParts(const std::string* version) {
    if (!version) return std::nullopt;
    std::vector<int> parts;
    std::stringstream in(*version);
    std::string part;
    while (std::getline(in, part, '.')) parts.push_back(std::atoi(part.c_str()));
    // A trailing dot makes getline drop the empty last field, so a zero is added: "10." becomes
    // {10, 0}. Non-numeric parts read as 0 through atoi.
    if (!version->empty() && version->back() == '.') parts.push_back(0);
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    return parts;
}

// Greater first; values of different kinds do not order each other.
bool rankedBefore(const Value& a, const Value& b) {
    // Descending: with numbers 3 and 5, 5 ranks first. Strings compare lexicographically, so "9"
    // ranks before "10".
    if (a.isNumber() && b.isNumber()) return a.doubleValue() > b.doubleValue();
    if (a.isString() && b.isString()) return *a.string() > *b.string();
    return false;
}

// Called from the initializer list, so a missing settings pointer throws before defaults_ binds a
// reference to it.
platform::UserDefaults& requiredSettings(platform::UserDefaults* settings) {
    if (!settings) throw std::invalid_argument("AudioDriverManager needs Options::defaults");
    return *settings;
}

}  // namespace

// Empty directory options fall back to the platform's data and resources folders; a missing
// systemVersion is read from the kernel release.
AudioDriverManager::AudioDriverManager(Options options)
    : httpClient_(std::move(options.httpClient)),
      defaults_(requiredSettings(options.defaults)),
      applicationSupportDirectory_(options.applicationSupportDirectory.empty()
                                       ? platform::Paths::dataDir()
                                       : options.applicationSupportDirectory),
      resourcesDirectory_(options.resourcesDirectory.empty() ? platform::Paths::resourcesDir()
                                                             : options.resourcesDirectory),
      systemVersion_(options.systemVersion.value_or(currentSystemVersion())) {
    // The list is loaded before the download starts, so the download's comparison in
    // updateAudioDriversListFromServer has a held list to compare against.
    loadAudioDriversListFromCache();
    updateAudioDriversListFromServer();
    if (options.installDriverWhenMissing) installAudioDriver();
}

AudioDriverManager::~AudioDriverManager() {
    std::unique_lock lock(mutex_);
    // Every callback sent by downloadAudioDriversListWithCompletionBlock captures this, so the
    // destructor waits until each one has decremented pendingDownloads_.
    downloadsDone_.wait(lock, [this] { return pendingDownloads_ == 0; });
}

// Parses uname's release as up to three unsigned numbers. Parts that sscanf cannot read stay 0,
// and a failing uname leaves all three at 0. For example, "6.5.0-generic" gives 6, 5, 0.
AudioDriverManager::OSVersion AudioDriverManager::currentSystemVersion() {
    OSVersion version;
    utsname name{};
    if (uname(&name) != 0) return version;
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
    version.major = uint16_t(major);
    version.minor = uint16_t(minor);
    version.patch = uint16_t(patch);
    return version;
}

// ---- the driver device -----------------------------------------------------------------

// Exactly the driver's name: a longer name that only begins with it is another device.
bool AudioDriverManager::isDriverDescription(const std::string& description) const {
    return description == kAudioDriverDeviceName;
}

// True only for a sink that has both the given name and the driver's exact description. No sound
// server or no sink list answers false.
bool AudioDriverManager::isAudioDeviceOrvanoDriver(const std::string& sinkName) {
    auto client = platform::PulseAudioClient::connect();
    auto sinks = client ? client->sinks() : std::nullopt;
    if (!sinks) return false;
    return std::any_of(sinks->begin(), sinks->end(), [&](const platform::PulseAudioClient::Sink& sink) {
        return sink.name == sinkName && isDriverDescription(sink.description);
    });
}

// Any sink with the driver's description counts, whatever its name.
bool AudioDriverManager::isAudioDriverInstalled() {
    auto client = platform::PulseAudioClient::connect();
    auto sinks = client ? client->sinks() : std::nullopt;
    if (!sinks) return false;
    return std::any_of(sinks->begin(), sinks->end(), [&](const platform::PulseAudioClient::Sink& sink) {
        return isDriverDescription(sink.description);
    });
}

// Idempotent: when a sink already carries the driver's description, nothing is loaded and the
// answer is true.
bool AudioDriverManager::installAudioDriver() {
    auto client = platform::PulseAudioClient::connect();
    auto sinks = client ? client->sinks() : std::nullopt;
    if (!sinks) {
        OVLLogMessage(this, "WARNING: the sound server is not reachable; the audio driver cannot be loaded");
        return false;
    }
    if (std::any_of(sinks->begin(), sinks->end(), [&](const platform::PulseAudioClient::Sink& sink) {
            return isDriverDescription(sink.description);
        }))
        return true;
    // A null sink whose description is what every check in this file matches, so that description
    // must stay equal to kAudioDriverDeviceName.
    const std::string arguments = fmt::format("sink_name={} sink_properties=\"device.description='{}'\"",
                                              kAudioDriverSinkName, kAudioDriverDeviceName);
    if (!client->loadModule("module-null-sink", arguments)) {
        OVLLogMessage(this, fmt::format("ERROR: cannot load the audio driver \"{}\": {}",
                                        kAudioDriverDeviceName, client->lastError()));
        return false;
    }
    OVLLogMessage(this, fmt::format("Loaded the audio driver \"{}\"", kAudioDriverDeviceName));
    return true;
}

// Each source becomes a device identified by the sink it monitors, or by its own name when it
// monitors none, followed by its name and description.
std::optional<std::vector<AudioCaptureDevice>> AudioDriverManager::captureDevices() {
    auto client = platform::PulseAudioClient::connect();
    auto sources = client ? client->sources() : std::nullopt;
    if (!sources) return std::nullopt;
    std::vector<AudioCaptureDevice> devices;
    for (const auto& source : *sources)
        devices.push_back({source.monitorOfSink.empty() ? source.name : source.monitorOfSink, source.name,
                           source.description});
    return devices;
}

// Requires three things: a sink with the driver's description, at least one list entry valid for
// this system, and a capture device whose uniqueID equals such an entry's uniqueID. Entries
// without a string uniqueID are skipped.
bool AudioDriverManager::isValidAudioDriverInstalled() {
    if (!isAudioDriverInstalled()) return false;
    const auto valid = validDrivers();
    const auto devices = captureDevices();
    if (!valid || !devices) return false;
    for (const auto& entry : *valid) {
        const std::string* uniqueID = entry["uniqueID"].string();
        if (!uniqueID) continue;
        if (std::any_of(devices->begin(), devices->end(),
                        [&](const AudioCaptureDevice& d) { return d.uniqueID == *uniqueID; }))
            return true;
    }
    return false;
}

// The setting is checked first, so the sound server is not queried while audio is off.
bool AudioDriverManager::isSystemAudioEnabled() {
    return defaults_.boolForKey(kEnableAudioKey) && isValidAudioDriverInstalled();
}

// -1 accepts any table identifier, 0 only the latest one, and 1 the 1.0 identifier; other majors
// need an exact major and minor match. For example, (2, 2) looks for the {2, 2} entry's
// identifier, while (3, 0) matches nothing and answers false without querying the sound server.
bool AudioDriverManager::isInstalledAudioDriverVersion(int32_t major, int32_t minor) {
    std::vector<std::string> wanted;
    if (major == -1) {
        for (const auto& v : kDriverVersions) wanted.push_back(v.uniqueID);
    } else if (major == 0) {
        wanted.push_back(kDriverVersions[0].uniqueID);
    } else if (major == 1) {
        wanted.push_back("OrvanelleEngine:0");
    } else {
        for (const auto& v : kDriverVersions)
            if (v.major == major && v.minor == minor) wanted.push_back(v.uniqueID);
    }
    if (wanted.empty()) return false;
    const auto devices = captureDevices();
    if (!devices) return false;
    return std::any_of(devices->begin(), devices->end(), [&](const AudioCaptureDevice& d) {
        return std::find(wanted.begin(), wanted.end(), d.uniqueID) != wanted.end();
    });
}

// The known identifiers are the table's plus each list entry's uniqueID. The first capture device
// in sound-server order with a known identifier wins, not necessarily the latest version.
std::optional<AudioCaptureDevice> AudioDriverManager::currentAVCaptureDevice() {
    std::vector<std::string> known;
    for (const auto& v : kDriverVersions) known.push_back(v.uniqueID);
    if (auto list = driversList())
        for (const auto& entry : *list)
            if (const std::string* id = entry["uniqueID"].string()) known.push_back(*id);
    const auto devices = captureDevices();
    if (!devices) return std::nullopt;
    for (const auto& device : *devices)
        if (std::find(known.begin(), known.end(), device.uniqueID) != known.end()) return device;
    return std::nullopt;
}

// ---- the output switch -----------------------------------------------------------------

std::string AudioDriverManager::originalAudioDevice() const {
    std::lock_guard lock(mutex_);
    return originalAudioDevice_;
}

// Reads the sinks and the current default once, and stores the current default as the in-memory
// original before deciding anything. With no connection, both reads are empty and the call ends in
// the driver-not-found branch with the original empty.
bool AudioDriverManager::configureSystemAudioOutputDevice() {
    auto client = platform::PulseAudioClient::connect();
    const auto sinks = client ? client->sinks() : std::nullopt;
    const std::optional<std::string> current = client ? client->defaultSinkName() : std::nullopt;
    {
        std::lock_guard lock(mutex_);
        originalAudioDevice_ = current.value_or("");
    }
    auto driverSink = [&](const std::string& name) {
        return sinks && std::any_of(sinks->begin(), sinks->end(), [&](const platform::PulseAudioClient::Sink& sink) {
                   return sink.name == name && isDriverDescription(sink.description);
               });
    };

    // Still the driver: an earlier run ended without putting the output back. Its saved
    // device becomes the one to restore when this session ends.
    if (current && driverSink(*current)) {
        OVLLogMessage(this, fmt::format("The device \"{}\" is already selected as the system sound output",
                                        kAudioDriverDeviceName));
        ensureDeviceAudible(*client, *current, kAudibleLevel);
        std::lock_guard lock(mutex_);
        // The device saved by the earlier run replaces the just-stored driver name, so a later
        // restore goes back to the device used before that run. If nothing was saved, the original
        // is empty and the restore leaves the output alone.
        originalAudioDevice_ = getPreviousAudioDriverID();
        return true;
    }

    // The first sink with the driver's description is used, whatever its name; the pointer stays
    // valid because sinks lives until the function returns.
    const platform::PulseAudioClient::Sink* driver = nullptr;
    if (sinks)
        for (const auto& sink : *sinks)
            if (isDriverDescription(sink.description)) {
                driver = &sink;
                break;
            }
    if (!driver) {
        OVLLogMessage(this,
                      fmt::format("ERROR: Sound output device \"{}\" is not found!", kAudioDriverDeviceName));
        return false;
    }
    // On failure the settings stay untouched, but originalAudioDevice_ already holds the current
    // default.
    if (!client->setDefaultSink(driver->name)) {
        OVLLogMessage(this, fmt::format("ERROR: cannot set the system sound output device to \"{}\"!",
                                        kAudioDriverDeviceName));
        return false;
    }
    // Saved only once the switch happened, so a failed switch leaves nothing for the next
    // start to "restore".
    if (current && !current->empty())
        defaults_.setString(kOriginalAudioDeviceKey, *current);
    else
        defaults_.removeObjectForKey(kOriginalAudioDeviceKey);
    OVLLogMessage(this, fmt::format("Set the system sound output device to \"{}\"", kAudioDriverDeviceName));
    // The level is only raised when it is below kAudibleLevel; see ensureDeviceAudible.
    ensureDeviceAudible(*client, driver->name, kAudibleLevel);
    return true;
}

// The capture side (the sink's monitor) first; the output side only when that worked.
void AudioDriverManager::ensureDeviceAudible(platform::PulseAudioClient& client, const std::string& sinkName,
                                             double level) {
    // Re-reads the sink list so that the mute state and volume after the switch are seen.
    const auto sinks = client.sinks();
    if (!sinks) return;
    const auto sink = std::find_if(sinks->begin(), sinks->end(),
                                   [&](const platform::PulseAudioClient::Sink& s) { return s.name == sinkName; });
    if (sink == sinks->end()) return;
    const std::string& monitor = sink->monitorSourceName;
    // The sink is unmuted only after its monitor source was unmuted; a sink without a monitor
    // stays as it is.
    if (!monitor.empty() && client.setSourceMute(monitor, false)) client.setSinkMute(sinkName, false);
    // Volume is only ever raised, and the check reads the sink's volume. With level 0.8 and sink
    // volume 0.5, both monitor and sink go to 0.8; with sink volume 0.9, nothing changes.
    if (level > sink->volume && !monitor.empty() && client.setSourceVolume(monitor, level, sink->channels))
        client.setSinkVolume(sinkName, level, sink->channels);
}

// False when there is no connection or the server refuses.
bool AudioDriverManager::setDefaultOutputDevice(const std::string& sinkName) {
    auto client = platform::PulseAudioClient::connect();
    return client && client->setDefaultSink(sinkName);
}

// The saved key is removed whatever happens, so a failed restore is not retried at the next start.
void AudioDriverManager::restoreSystemAudioOutputDevice() {
    const std::string original = originalAudioDevice();
    // An empty original (no default was read, or the earlier run saved nothing) leaves the output
    // as it is.
    if (!original.empty()) {
        OVLLogMessage(this, "Restore the original system sound output device");
        if (!setDefaultOutputDevice(original))
            OVLLogMessage(this, "ERROR: cannot restore the original system sound output device!");
    } else {
        OVLLogMessage(
            this, fmt::format("Don't restore the system sound output, because \"{}\" was originally selected",
                              kAudioDriverDeviceName));
    }
    defaults_.removeObjectForKey(kOriginalAudioDeviceKey);
}

std::string AudioDriverManager::getPreviousAudioDriverID() {
    return defaults_.stringForKey(kOriginalAudioDeviceKey).value_or("");
}

// Runs at launch through ApplicationHooks. A device saved by a run that never restored it is made
// the default again, and the key is cleared.
void AudioDriverManager::changeAudioDriverToPreviousStart() {
    const std::string previous = getPreviousAudioDriverID();
    if (!previous.empty()) switchAudioDriver(previous);
}

// Works like a restore, but uses the given sink and leaves originalAudioDevice_ untouched.
void AudioDriverManager::switchAudioDriver(const std::string& sinkName) {
    OVLLogMessage(this, "Restore the original system sound output device");
    if (!setDefaultOutputDevice(sinkName))
        OVLLogMessage(this, "ERROR: cannot restore the original system sound output device!");
    defaults_.removeObjectForKey(kOriginalAudioDeviceKey);
}

// ---- the driver list -------------------------------------------------------------------

fs::path AudioDriverManager::audioDriversListPath() const {
    return applicationSupportDirectory_ / kAudioDriversFileName;
}

fs::path AudioDriverManager::tmpAudioDriversListPath() const {
    return applicationSupportDirectory_ / kTmpAudioDriversFileName;
}

// The list is only ever replaced whole, never edited in place, so a pointer taken here stays
// unchanged after the lock is released.
std::shared_ptr<const ValueArray> AudioDriverManager::driversList() const {
    std::lock_guard lock(mutex_);
    return driversList_;
}

void AudioDriverManager::setDriversList(std::shared_ptr<const ValueArray> list) {
    std::lock_guard lock(mutex_);
    driversList_ = std::move(list);
}

namespace {
// Reads the whole file as bytes. The error text is set only on failure, with errno's message when
// opening fails.
std::optional<Bytes> readFile(const fs::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = fmt::format("cannot open {}: {}", path.string(), std::strerror(errno));
        return std::nullopt;
    }
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching end of file sets only eof and fail, so only a real read error makes bad() true.
    if (in.bad()) {
        error = fmt::format("cannot read {}", path.string());
        return std::nullopt;
    }
    return bytes;
}
}  // namespace

// Priority order: a readable, parsable cache wins; otherwise a list already held stays; otherwise
// the bundled resource is parsed. A cache that exists but does not parse falls through to the same
// fallbacks.
void AudioDriverManager::loadAudioDriversListFromCache() {
    std::optional<ValueArray> list;
    std::error_code ec;
    // The error_code keeps an unreadable directory from throwing; that case then counts as no
    // cache.
    if (fs::exists(audioDriversListPath(), ec)) {
        std::string error;
        auto data = readFile(audioDriversListPath(), error);
        if (!data)
            OVLLogMessage(
                this, fmt::format("Failed to read audio driver json data from cache with error: {}", error));
        // A null data pointer makes driversListFromJSONData answer nullopt without parsing.
        list = driversListFromJSONData(data ? &*data : nullptr);
    }
    if (list) {
        setDriversList(std::make_shared<const ValueArray>(std::move(*list)));
        return;
    }
    if (driversList()) return;  // the list held before stays
    std::string error;
    auto bundled = readFile(resourcesDirectory_ / kAudioDriversFileName, error);
    if (!bundled) {
        OVLLogMessage(this, fmt::format("Failed to load the bundled file {}", kAudioDriversFileName));
        return;
    }
    // A bundled file that fails to parse leaves driversList_ null, so validDrivers answers nullopt
    // and isValidAudioDriverInstalled answers false.
    if (auto fromBundle = driversListFromJSONData(&*bundled))
        setDriversList(std::make_shared<const ValueArray>(std::move(*fromBundle)));
}

// Keeps only the array under the top-level "audiodrivers" key. A parse error, or a missing or
// non-array key, answers nullopt; {"audiodrivers": []} answers an empty array.
std::optional<ValueArray> AudioDriverManager::driversListFromJSONData(const Bytes* data) {
    if (!data) return std::nullopt;
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(data->begin(), data->end());
    } catch (const nlohmann::json::exception& e) {
        OVLLogMessage(this,
                      fmt::format("Failed to get or parse the JSON audiodrivers. Parse error: {}", e.what()));
        return std::nullopt;
    }
    const Value root = Value::fromJson(json);
    const ValueArray* list = root["audiodrivers"].array();
    if (!list) {
        OVLLogMessage(this, "ERROR: No root object in the audiodrivers JSON");
        return std::nullopt;
    }
    return *list;
}

// Null on either side counts as different. Equal arrays must also hold only dictionaries, so two
// identical lists with a non-dictionary entry still count as different and get written to the
// cache.
bool AudioDriverManager::driverlistIsEqualTo(const ValueArray* list, const ValueArray* other) {
    if (!list || !other || *list != *other) return false;
    auto allDictionaries = [](const ValueArray& a) {
        return std::all_of(a.begin(), a.end(), [](const Value& v) { return v.isDictionary(); });
    };
    return allDictionaries(*list) && allDictionaries(*other);
}

// HTTPS only, and only a 2xx answer counts; what comes back is read as JSON, never run.
void AudioDriverManager::downloadAudioDriversListWithCompletionBlock(
    std::function<void(std::optional<Bytes>)> block) {
    // With no configured address or no HTTP client, the block runs at once with nullopt, before
    // this call returns.
    const std::string endpoint = defaults_.stringForKey(kAudioDriversListURLKey).value_or("");
    if (endpoint.empty() || !httpClient_) {
        block(std::nullopt);
        return;
    }
    if (!isHttps(endpoint)) {
        OVLLogMessage(this, fmt::format("ERROR: Failed to download \"{}\" with error: {}",
                                        OVLCommon::URLForLog(endpoint), "only https addresses are used"));
        block(std::nullopt);
        return;
    }
    // A time stamp in the query keeps caches from answering.
    char stamp[32] = "";
    // Fourteen digits from year down to second, so two requests within the same second carry the
    // same stamp.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);

    platform::HttpRequest request;
    request.url = fmt::format("{}?dummy={}", endpoint, stamp);
    {
        // Counted before send, so the destructor waits even for a response that arrives after it
        // starts.
        std::lock_guard lock(mutex_);
        ++pendingDownloads_;
    }
    httpClient_->send(
        std::move(request), [this, endpoint, block = std::move(block)](platform::HttpResponse response) {
            if (!response.transportOk()) {
                OVLLogMessage(this, fmt::format("ERROR: Failed to download \"{}\" with error: {}",
                                                OVLCommon::URLForLog(endpoint), response.error));
                block(std::nullopt);
            } else if (!response.isSuccess()) {
                OVLLogMessage(this, fmt::format("ERROR: Failed to download \"{}\" with error: HTTP status {}",
                                                OVLCommon::URLForLog(endpoint), response.status));
                block(std::nullopt);
            } else {
                block(std::move(response.body));
            }
            // The block runs before the count drops, so the destructor also waits for the block's
            // own work, such as the cache write.
            std::lock_guard lock(mutex_);
            --pendingDownloads_;
            downloadsDone_.notify_all();
        });
}

// The downloaded list is compared with the list held now; an unparsable body or an equal list
// writes nothing. done runs in every case, after any write.
void AudioDriverManager::updateAudioDriversListFromServer(std::function<void()> done) {
    downloadAudioDriversListWithCompletionBlock([this, done = std::move(done)](std::optional<Bytes> data) {
        if (data) {
            auto list = driversListFromJSONData(&*data);
            auto held = driversList();
            // The new list is adopted at the next load; here only the cache changes.
            if (list && !driverlistIsEqualTo(&*list, held.get())) writeToCacheWithJsonFileData(*data);
        }
        if (done) done();
    });
}

// Writes to a temporary file and renames it over the cache, with cacheMutex_ keeping two writers
// off the temporary file at once. Empty data or no directory answers false without touching the
// disk.
bool AudioDriverManager::writeToCacheWithJsonFileData(const Bytes& data) {
    if (data.empty() || applicationSupportDirectory_.empty()) return false;
    const fs::path cache = audioDriversListPath();
    const fs::path tmp = tmpAudioDriversListPath();
    std::lock_guard lock(cacheMutex_);
    std::error_code ec;
    platform::Paths::ensureDirectory(applicationSupportDirectory_);
    // A temporary file left by an earlier failed write is removed first.
    fs::remove(tmp, ec);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        // Flushing before the state check makes a write error show up here rather than when the
        // stream closes.
        out.flush();
        if (!out) {
            fs::remove(tmp, ec);
            OVLLogMessage(
                this, fmt::format("Failed to write audio driver json data to cache at: {}", cache.string()));
            return false;
        }
    }
    // rename() replaces the old cache atomically: readers see the old or the new list, never none.
    fs::rename(tmp, cache, ec);
    if (ec) {
        OVLLogMessage(this,
                      fmt::format("Failed to write audio driver json data to cache Error: {}", ec.message()));
        return false;
    }
    OVLLogMessage(this, fmt::format("Audio driver json data written to cache at: {}", cache.string()));
    return true;
}

// True when the system version is at or after the bound; a missing or malformed bound sets no
// lower limit. With system 6.5.0: "6.5" is true, "6.6" false, "5.19.3" true because the major
// decides, and "6.5.1" false because patch 0 < 1.
bool AudioDriverManager::isCurrentOSVersionSince(const std::string* version) const {
    const auto parts = versionParts(version);
    if (!parts) return true;
    const uint16_t a = uint16_t((*parts)[0]), b = uint16_t((*parts)[1]);
    const auto& v = systemVersion_;
    if (v.major != a) return v.major > a;
    if (parts->size() == 2) return v.minor >= b;
    if (v.minor != b) return v.minor > b;
    return v.patch >= uint16_t((*parts)[2]);
}

// The inclusive upper bound, mirroring isCurrentOSVersionSince. With system 6.5.0: "6.5" is true,
// "6.4" false, "6.5.0" true, and "7" true because it sets no bound.
bool AudioDriverManager::isCurrentOSVersionBefore(const std::string* version) const {
    const auto parts = versionParts(version);
    if (!parts) return true;
    const uint16_t a = uint16_t((*parts)[0]), b = uint16_t((*parts)[1]);
    const auto& v = systemVersion_;
    if (v.major != a) return v.major < a;
    if (parts->size() == 2) return v.minor <= b;
    if (v.minor != b) return v.minor < b;
    return v.patch <= uint16_t((*parts)[2]);
}

// Keeps the dictionary entries whose min and max bounds both admit this system, then orders them
// by audiodriverID, greatest first; stable_sort keeps list order among equal IDs. No list, or no
// entry left, answers nullopt rather than an empty array.
std::optional<ValueArray> AudioDriverManager::validDrivers() {
    const auto list = driversList();
    if (!list) return std::nullopt;
    ValueArray valid;
    for (const auto& entry : *list) {
        if (!entry.isDictionary()) continue;
        if (isCurrentOSVersionSince(entry["minOSversion"].string()) &&
            isCurrentOSVersionBefore(entry["maxOSversion"].string()))
            valid.push_back(entry);
    }
    if (valid.empty()) return std::nullopt;
    std::stable_sort(valid.begin(), valid.end(), [](const Value& a, const Value& b) {
        return rankedBefore(a["audiodriverID"], b["audiodriverID"]);
    });
    return valid;
}

// The front entry after validDrivers' sort has the greatest audiodriverID. validDrivers keeps only
// dictionaries, so dictionary() is non-null here.
std::optional<ValueDictionary> AudioDriverManager::bestDriver() {
    const auto valid = validDrivers();
    if (!valid) return std::nullopt;
    return *valid->front().dictionary();
}

// A support page is offered only over https.
std::string AudioDriverManager::supportPageURLBestAudioDriver() {
    if (const auto best = bestDriver()) {
        const std::string* url = (*best)["supportURL"].string();
        // With no best driver, or one without an https supportURL, the answer falls back to the
        // settings' download page, which is empty when unset.
        if (url && url->size() >= 6 && isHttps(*url)) return *url;
    }
    return defaults_.stringForKey(kAudioDriverDownloadPageURLKey).value_or("");
}

}  // namespace orv
