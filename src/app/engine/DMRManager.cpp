/*
 * Keeps the detected receivers this build mirrors to, the detected receivers of other kinds, and
 * the current receiver, and answers questions about the current receiver. The supported list sits
 * in an Observable and the other list and current device sit behind `mutex_`, so readers on other
 * threads get copies. start() probes the encoder, starts the SDK, fills both lists and then
 * follows the facade's device count; each change triggers a refresh, gathered on the main loop
 * when there is one. A refresh queries the facade, rebinds or drops the current device by host,
 * stops the engine when the receiver is lost, then publishes. The receiver-app questions turn a
 * null device into the current one, ask the device first and otherwise fall back to the flags of
 * its alias's kind.
 */
#include "app/engine/DMRManager.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/Features.h"
#include "app/engine/MainBundle.h"
#include "app/engine/MirroringEngine.h"
#include "app/pipeline/H264EncoderVT.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace orv {

namespace {

// Only a frame rate strictly above this counts as high: 30 or 29.97 passes, and 60 is high.
constexpr float kHighFrameRate = 30.1f;

// False both when the text is absent and when it lacks the needle.
bool contains(const std::optional<std::string>& text, const char* needle) {
    return text && text->find(needle) != std::string::npos;
}

// Absent values appear in the log as "(null)".
std::string orNull(const std::optional<std::string>& text) { return text.value_or("(null)"); }

// The layout a property list's array has in the log.
std::string arrayDescription(const std::vector<std::string>& list) {
    // For {"A","B"} this builds "(\n    A,\n    B\n)"; an empty list gives "(\n)".
    std::string text = "(\n";
    for (size_t i = 0; i < list.size(); ++i) text += "    " + list[i] + (i + 1 < list.size() ? ",\n" : "\n");
    return text + ")";
}

// A stable sort keeps the facade's order among equal names; a device without a friendly name sorts
// as the empty string, so it comes first.
void sortByFriendlyName(DMRManager::DeviceList& list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a->friendlyName().value_or("") < b->friendlyName().value_or("");
    });
}

// How a codec code is judged when no version rule decides.
enum class CodecRule { Yes, SamsungOrLG, Samsung, LG, MPEG4, AC3, WebOS, Unknown };

// Which rule applies depends on the device: `other` for kinds without `lgCodecs`, and the two LG
// columns for `lgCodecs` kinds without or with a reported OS version.
struct CodecColumns {
    CodecRule other;
    CodecRule lgWithoutVersion;
    CodecRule lgWithVersion;
};

// Codes not listed here, including zero and negatives, get Unknown in every column, which ends in
// false. For example, code 8 is accepted outright for an `lgCodecs` device without a version, but
// needs `samsungCodecs` in the other two columns.
CodecColumns codecColumns(int codec) {
    using R = CodecRule;
    switch (codec) {
        case 1: case 4: case 5: case 10: case 16: case 17: case 18: case 19: case 20:
            return {R::SamsungOrLG, R::SamsungOrLG, R::SamsungOrLG};
        case 2: case 13: case 14: return {R::Yes, R::Yes, R::Yes};
        case 3: case 7: case 9: return {R::Samsung, R::Samsung, R::Samsung};
        case 6: return {R::MPEG4, R::MPEG4, R::MPEG4};
        case 8: return {R::Samsung, R::Yes, R::Samsung};
        case 11: return {R::Unknown, R::Yes, R::Unknown};
        case 12: case 24: return {R::Unknown, R::Unknown, R::WebOS};
        case 15: return {R::AC3, R::AC3, R::AC3};
        case 21: case 22: case 23: return {R::LG, R::LG, R::LG};
        default: return {R::Unknown, R::Unknown, R::Unknown};
    }
}

}  // namespace

// Both checks run before construction, so no manager exists with a null centre or settings;
// getUserDefaults and setCurrentDevice dereference them unchecked. The constructor is private,
// which is why the pointer is made with `new` rather than make_shared.
std::shared_ptr<DMRManager> DMRManager::create(Dependencies dependencies) {
    if (!dependencies.center) throw std::invalid_argument("DMRManager: no notification centre");
    if (!dependencies.userDefaults) throw std::invalid_argument("DMRManager needs the settings the root is handed");
    return std::shared_ptr<DMRManager>(new DMRManager(std::move(dependencies)));
}

// Empty hooks get defaults here, so later code calls them without checking.
DMRManager::DMRManager(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.isHWAcceleratedEncoderAvailable)
        deps_.isHWAcceleratedEncoderAvailable = [] { return H264EncoderVT::isHWAcceleratedEncoderAvailable(); };
    if (!deps_.setExtension) deps_.setExtension = [](bool) {};
    if (!deps_.startWithDelegate) deps_.startWithDelegate = [](auto, auto) {};
    if (!deps_.sharedSettings) {
        // The suite named by the bundle's "SettingsGroupID"; without one, the application's
        // own settings: those the manager is handed.
        const std::string suite = MainBundle::stringForInfoDictionaryKey("SettingsGroupID");
        // Without a suite, the handed settings are wrapped with a no-op deleter so the manager
        // never deletes them; they must outlive it. getUserDefaults works here because `deps_` is
        // already initialised. With a suite, the file is "<suite>.json" in the config directory.
        deps_.sharedSettings =
            suite.empty()
                ? std::shared_ptr<platform::UserDefaults>(&getUserDefaults(), [](auto*) {})
                : std::make_shared<platform::UserDefaults>(platform::Paths::configDir() / (suite + ".json"));
    }
}

DMRManager::~DMRManager() {
    deviceCountObservation_.reset();
    refreshTimer_.cancel();
}

void DMRManager::start() {
    // The exchange makes every call after the first a no-op.
    if (std::exchange(started_, true)) return;
    supportNativePlayers_ = true;
    // The probe runs once; native players are offered only with a hardware encoder. The flag is
    // written to the shared settings so other readers of that suite see it.
    hasHWEncoder_ = deps_.isHWAcceleratedEncoderAvailable();
    supportNativePlayers_ = hasHWEncoder_;
    isTVLost_ = false;

    std::shared_ptr<OrvanelleDelegate> delegate;
    // Without an engine the SDK is started with a null delegate.
    if (deps_.mirroringEngine) delegate = deps_.mirroringEngine->sdkDelegate();

    OVLLogMessage(this, "Not In Extension");
    deps_.setExtension(false);
    deps_.sharedSettings->setBool(kSupportNativePlayersKey, supportNativePlayers_);
    // When no switches are given, a default-constructed Features is passed.
    deps_.startWithDelegate(delegate, deps_.features ? deps_.features : std::make_shared<Features>());

    // The lists are filled before the observation starts, so this first refresh does not depend on
    // a count change.
    refreshSupportedDeviceList();

    if (deps_.devicesAndMedia) {
        deviceCountObservation_ = deps_.devicesAndMedia->observeDeviceCount([this] { deviceCountChanged(); });
    }
}

// Without a main loop every change refreshes synchronously, one refresh per change.
void DMRManager::deviceCountChanged() {
    if (!deps_.mainLoop) {
        OVLLogMessage(this, "The number of detected devices changed. Refresh the supported devices list.");
        refreshSupportedDeviceList();
        return;
    }
    // A burst of discoveries would otherwise refresh the whole list once per device.
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    OVLLogMessage(this, "The number of detected devices changed. Refresh the supported devices list.");
    // The handle is kept so the destructor can cancel a pending refresh that captures `this`. The
    // flag is cleared before refreshing, so a change during the refresh schedules another one. For
    // example, three changes within 250 ms produce a single refresh.
    refreshTimer_ = deps_.mainLoop->scheduleAfter(kListRefreshDelay, [this] {
        refreshScheduled_ = false;
        refreshSupportedDeviceList();
    });
}

std::vector<std::string> DMRManager::validAliasses() { return OVLReceiverKinds::mirroringTargets(); }

std::vector<std::string> DMRManager::mirroringTargets() const {
    // Configured targets replace the kinds' defaults entirely; they are not merged.
    return deps_.mirroringTargets.empty() ? validAliasses() : deps_.mirroringTargets;
}

// Every supported alias not mirrored to. The result is logged on every call, and so once per
// refresh.
std::vector<std::string> DMRManager::otherSupportedAliasValidAliasses() const {
    std::vector<std::string> all = OVLReceiverKinds::supportedAliases();
    const auto valid = mirroringTargets();
    std::erase_if(all, [&](const std::string& a) { return std::find(valid.begin(), valid.end(), a) != valid.end(); });
    OVLLogMessage(this, fmt::format("Other supported device aliases:  {}", arrayDescription(all)));
    return all;
}

std::vector<std::string> DMRManager::validAliasesForFastSearch() { return OVLReceiverKinds::fastSearchAliases(); }

void DMRManager::refreshSupportedDeviceList() {
    OVLLogMessage(this, "Refresh the supported devices list");
    DeviceList list;
    // Without a facade the list stays empty, so any current device of a target kind is treated as
    // lost below.
    if (deps_.devicesAndMedia) list = deps_.devicesAndMedia->detectedMediaRenderersForAliases(mirroringTargets());
    // Null records are removed so the dereferences below and in the sort are valid.
    std::erase(list, nullptr);

    // A snapshot of the previous list, used only to decide which devices are logged as new.
    const DeviceList before = supportedDevices();
    bool currentDeviceFound = false;
    for (const auto& device : list) {
        // One line per change: devices listed before are not logged again.
        if (std::find(before.begin(), before.end(), device) == before.end()) {
            OVLLogMessage(this, fmt::format("Add a supported device \"{}\": host \"{}\", alias \"{}\", description: {}",
                                            orNull(device->friendlyName()), orNull(device->host()),
                                            orNull(device->alias()), device->description()));
        }
        // The current device is reread on each iteration, so after a rebind later devices are
        // compared with the new record. Matching on host replaces the current record with this
        // refresh's object for the same host. Devices missing a host on either side never match.
        const Device current = currentDevice();
        if (current) {
            const auto currentHost = current->host();
            const auto host = device->host();
            if (currentHost && host && *currentHost == *host) {
                setCurrentDevice(device);
                currentDeviceFound = true;
            }
        }
    }
    // Sorting happens after matching because the matching does not depend on order.
    sortByFriendlyName(list);

    // A current device of a kind outside validAliasses() is not in this list, so it gets a
    // separate lookup before being declared lost.
    if (!currentDeviceFound) currentDeviceFound = keepCurrentDeviceOfAnotherKind();
    if (!currentDeviceFound) {
        const auto& engine = deps_.mirroringEngine;
        // The engine is stopped only when it is neither Idle nor already Stopping; without an
        // engine nothing is stopped. The current device is cleared in every lost case.
        if (engine && engine->currentState() != MirroringEngineState::Idle) {
            OVLLogMessage(this, "Target device has been lost, stop mirroring");
            if (engine->currentState() == MirroringEngineState::Stopping) {
                OVLLogMessage(this, "MirroringEngine is already in stopping state. Not calling stopMirroing again!");
            } else {
                engine->stopMirroringWithCompletionBlock(nullptr);
            }
        }
        setCurrentDevice(nullptr);
    }

    // The other list is rebuilt before the supported list is published, so observers notified
    // below already see both lists updated.
    refreshOtherSupportedAliasDeviceList();

    // The count is taken before `list` is moved from.
    const size_t count = list.size();
    supportedDevices_.setAlways(std::move(list));
    OVLLogMessage(this, fmt::format("{} supported devices available after the list refresh", count));
}

bool DMRManager::keepCurrentDeviceOfAnotherKind() {
    // A caller may make a receiver of a family switched on current; it is lost only once the
    // registry no longer lists that TV under its kind, not because it is no Cast receiver.
    const Device current = currentDevice();
    // Returns false without a current device or facade, when the alias or host is missing, or when
    // the alias is one of validAliasses().
    if (!current || !deps_.devicesAndMedia) return false;
    const auto alias = current->alias();
    const auto host = current->host();
    const auto valid = validAliasses();
    if (!alias || !host || std::find(valid.begin(), valid.end(), *alias) != valid.end()) return false;
    // The facade is asked for that one alias only. Both hosts are compared as optionals; the
    // current one is known to be set here. A match rebinds to the fresh record.
    for (const auto& device : deps_.devicesAndMedia->detectedMediaRenderersForAliases({*alias})) {
        if (device && device->host() == host) {
            setCurrentDevice(device);
            return true;
        }
    }
    return false;
}

// Follows the same steps as the supported list, but leaves the current device alone, and stores
// the result without an observable notification.
void DMRManager::refreshOtherSupportedAliasDeviceList() {
    const auto aliases = otherSupportedAliasValidAliasses();
    OVLLogMessage(this, "Refresh the other supported alias devices list");
    DeviceList list;
    if (deps_.devicesAndMedia) list = deps_.devicesAndMedia->detectedMediaRenderersForAliases(aliases);
    std::erase(list, nullptr);
    const DeviceList before = otherSupportedAliasDevices();
    for (const auto& device : list) {
        if (std::find(before.begin(), before.end(), device) != before.end()) continue;
        OVLLogMessage(this,
                      fmt::format("Add a other supported alias device \"{}\": host \"{}\", alias \"{}\", description: {}",
                                  orNull(device->friendlyName()), orNull(device->host()), orNull(device->alias()),
                                  device->description()));
    }
    sortByFriendlyName(list);
    const size_t count = list.size();
    {
        // The lock covers only the assignment; the facade query and logging run outside it.
        std::lock_guard lock(mutex_);
        otherSupportedAliasDevices_ = std::move(list);
    }
    OVLLogMessage(this, fmt::format("{} other supported alias devices available after the list refresh", count));
}

DMRManager::DeviceList DMRManager::otherSupportedAliasDevices() const {
    std::lock_guard lock(mutex_);
    return otherSupportedAliasDevices_;
}

DMRManager::Device DMRManager::currentDevice() const {
    std::lock_guard lock(mutex_);
    return currentDevice_;
}

// The comparison and swap happen under the lock, and the flags and post happen after it is
// released. A handler that runs synchronously can therefore call currentDevice() without blocking
// on the non-recursive mutex.
void DMRManager::setCurrentDevice(Device device) {
    Device old;
    {
        std::lock_guard lock(mutex_);
        // Setting the same pointer, including null over null, changes no flags and posts nothing,
        // so a rebind to an identical object is silent.
        if (device == currentDevice_) return;
        old = currentDevice_;
        currentDevice_ = device;
    }
    if (old) old->setIsCurrentDevice(false);
    if (device) device->setIsCurrentDevice(true);
    // A null device is posted too, meaning no receiver is current.
    deps_.center->post(OVLCurrentDeviceChangedNotification, device);
}

std::string DMRManager::currentDeviceAlias() const {
    const Device device = currentDevice();
    if (!device) {
        OVLLogMessage(this, "WARNING: No current device when its alias is requested");
        // A current device without an alias yields an empty string, not this default.
        return kDefaultAlias;
    }
    return device->alias().value_or("");
}

bool DMRManager::isCurrentDeviceCMAF() const {
    const Device device = currentDevice();
    if (!device) return false;
    // The Chromecast renderer type is always CMAF; any other type is left to the facade, and
    // without a facade the answer is false.
    if (device->mrType() == OVLRendererKind::Chromecast) return true;
    return deps_.devicesAndMedia && deps_.devicesAndMedia->doesSupportCMAF(device);
}

bool DMRManager::doesCurrentDeviceSupportFastSearch() const {
    std::optional<std::string> alias;
    if (const Device device = currentDevice()) alias = device->alias();
    // The fallback is the alias the extension last mirrored to in the shared settings; with
    // neither alias available the answer is false.
    if (!alias) alias = sharedSettings().stringForKey(kDeviceAliasKey);
    if (!alias) return false;
    const auto list = validAliasesForFastSearch();
    return std::find(list.begin(), list.end(), *alias) != list.end();
}

// The checks run in order: device and alias, high-frame-rate rejections, the LG version rules, and
// finally the table column.
bool DMRManager::doesCurrentDeviceSupportCodec(int codec, float fps, int height) const {
    OVLLogMessage(this, fmt::format("doesCurrentDeviceSupportCodec: codec : {} fps : {:f} , streamHeight : {}", codec,
                                    fps, height));
    const Device device = currentDevice();
    if (!device) {
        OVLLogMessage(this, "ERROR: No current device when defining supported media codecs!");
        return false;
    }
    const auto alias = device->alias();
    if (!alias) {
        OVLLogMessage(this, "ERROR: No current device alias when defining supported media codecs!");
        return false;
    }

    // For example, fps 60 at height 1080 on a `samsungCodecs` device whose productCap contains
    // "Y2013" is rejected, while height 720 passes this check.
    if (fps > kHighFrameRate) {
        if (OVLReceiverKinds::kind(alias).rejectsHighFrameRate) {
            OVLLogMessage(this, fmt::format("Reject a high-FPS file with FPS of {:f}", fps));
            return false;
        }
        // Height 721 or more means anything taller than 720 lines.
        if (height >= 721 && OVLReceiverKinds::kind(alias).samsungCodecs && contains(device->productCap(), "Y2013")) {
            OVLLogMessage(this, fmt::format("Samsung 2013 TV : Reject a high-FPS and high-Resolution file with FPS of "
                                            "{:f} and hieght {}",
                                            fps, height));
            return false;
        }
    }

    const CodecColumns columns = codecColumns(codec);
    CodecRule rule = columns.other;
    std::optional<double> version;
    const OVLReceiverKinds::Kind& kind = OVLReceiverKinds::kind(alias);
    // Only `lgCodecs` kinds consult the OS version; every other kind keeps the `other` column.
    if (kind.lgCodecs) {
        version = device->getDeviceOSVersion();
        if (version) {
            const double v = *version;
            OVLLogMessage(this, fmt::format("LG TV : WebOS version : {:f}", v));
            // With version 4, a 2160-line stream at 30 fps passes, while at 60 fps it is refused.
            // With version 2.5 it is refused at any frame rate.
            if (height >= 1081 && (fps > kHighFrameRate || v < 3)) {
                OVLLogMessage(this,
                              fmt::format("LG TV :Video Frame Rate is unsupported for this 4k video file, fps : {:f}", fps));
                return false;
            }
            // These code and version pairs are accepted before the table is consulted. For
            // example, code 9 on version 4 returns true, while on version 3.5 it falls to the
            // table's Samsung rule, which needs `samsungCodecs`.
            if ((codec == 3 && v >= 3) || (codec == 11 && v < 3) || (codec == 9 && v >= 4)) {
                OVLLogMessage(this, fmt::format("LG TV : Supported webOS version : {:f} and codec {} combination", v, codec));
                return true;
            }
            rule = columns.lgWithVersion;
        } else {
            // Without a reported version, anything taller than 1080 lines is refused outright.
            if (height >= 1081) {
                OVLLogMessage(this, " LG TV : non-WebOS 4k video playback is not supported");
                return false;
            }
            rule = columns.lgWithoutVersion;
        }
    }

    // Samsung, LG and SamsungOrLG accept only when the alias's kind carries the matching codec
    // flag.
    switch (rule) {
        case CodecRule::Yes:
            return true;
        case CodecRule::SamsungOrLG:
            if (kind.samsungCodecs || kind.lgCodecs) {
                OVLLogMessage(this, fmt::format("SamsungTV and LGTV specific supported codec {} DeviceAlias : {} ", codec,
                                                *alias));
                return true;
            }
            return false;
        case CodecRule::Samsung:
            if (kind.samsungCodecs) {
                OVLLogMessage(this, fmt::format("SamsungTV specific supported codec {} DeviceAlias : {} ", codec, *alias));
                return true;
            }
            return false;
        case CodecRule::LG:
            if (kind.lgCodecs) {
                OVLLogMessage(this, fmt::format("LGTV specific supported codec {} DeviceAlias : {} ", codec, *alias));
                return true;
            }
            return false;
        // MPEG4 and AC3 are accepted unless the kind explicitly rejects them.
        case CodecRule::MPEG4:
            return !OVLReceiverKinds::kind(alias).rejectsMPEG4;
        case CodecRule::AC3:
            return !OVLReceiverKinds::kind(alias).rejectsAC3;
        // WebOS appears only in the `lgWithVersion` column, so a version is always present here;
        // the value_or only serves the log line.
        case CodecRule::WebOS:
            OVLLogMessage(this, fmt::format("LG TV : Supported webOS version : {:f} and codec {} combination",
                                            version.value_or(0), codec));
            return true;
        // Unknown falls through to the error log and false.
        case CodecRule::Unknown:
            break;
    }
    OVLLogMessage(this, fmt::format("ERROR: Unknown codec {}", codec));
    return false;
}

bool DMRManager::doesCurrentDeviceSupport4KResolution() const {
    const Device device = currentDevice();
    if (!device) return false;
    // Both conditions are required; a missing productCap gives false.
    return OVLReceiverKinds::kind(device->alias()).samsungCodecs && contains(device->productCap(), "UHD_SCREEN");
}

DMRManager::Device DMRManager::getSupportedDeviceWithFriendlyName(const std::optional<std::string>& name) const {
    const int64_t index = getSupportedDeviceIndexWithFriendlyName(name);
    // A missing name or no match returns null.
    if (index < 0) return nullptr;
    return supportedDevices().at(static_cast<size_t>(index));
}

int64_t DMRManager::getSupportedDeviceIndexWithFriendlyName(const std::optional<std::string>& name) const {
    if (!name) return -1;
    const DeviceList list = supportedDevices();
    for (size_t i = 0; i < list.size(); ++i) {
        // The optional comparison never matches a device without a friendly name. The first match
        // wins, which in a name-sorted list is the earliest duplicate.
        if (list[i]->friendlyName() == name) return static_cast<int64_t>(i);
    }
    return -1;
}

DMRManager::Device DMRManager::resolve(const Device& device, const char* operation) const {
    // Every receiver-app method uses this, so a null argument always means the current device.
    Device resolved = device ? device : currentDevice();
    if (!resolved) OVLLogMessage(this, fmt::format("WARNING: No device in {}", operation));
    return resolved;
}

bool DMRManager::isConnectionRequiredForDevice(const Device& device) const {
    const Device d = resolve(device, "isConnectionRequiredForDevice");
    if (!d) return false;
    // A device that gives no answer counts as not requiring a connection.
    return d->isConnectionRequired().value_or(false);
}

std::optional<std::string> DMRManager::getDLNAuuidForDevice(const Device& device) const {
    const Device d = resolve(device, "getDLNAuuidForDevice");
    if (!d) return std::nullopt;
    // The DLNA UUID is preferred and the generic UUID is the fallback; both may be absent, giving
    // nullopt.
    if (auto uuid = d->getDLNAUUID()) return uuid;
    return d->uuid();
}

bool DMRManager::doesNativePlayerExistForDevice(const Device& device) const {
    const Device d = resolve(device, "doesNativePlayerExistForDevice");
    if (!d) return false;
    // The device's own answer comes first; otherwise the kind's `hasNativePlayer` flag or the Roku
    // renderer type decides.
    if (auto answer = d->doesSupportNativePlayerForDevice()) return *answer;
    return OVLReceiverKinds::kind(d->alias()).hasNativePlayer || d->mrType() == OVLRendererKind::Roku;
}

bool DMRManager::isNativePlayerRequiredForDevice(const Device& device) const {
    const Device d = resolve(device, "isNativePlayerRequiredForDevice");
    if (!d) return false;
    if (auto answer = d->isNativePlayerRequiredForDevice()) return *answer;
    return OVLReceiverKinds::kind(d->alias()).hasNativePlayer || d->mrType() == OVLRendererKind::Roku;
}

void DMRManager::isNativePlayerInstalledOnDevice(const Device& device, BoolCompletion completion) {
    // Without a completion nothing is asked; with no device the answer is false at once.
    if (!completion) return;
    const Device d = resolve(device, "isNativePlayerInstalledOnDevice");
    if (!d) {
        completion(false);
        return;
    }
    // The device's asynchronous answer passes through a wrapper that logs before forwarding it.
    const bool answered = d->isNativePlayerInstalled([this, completion](bool installed) {
        OVLLogMessage(this, "isNativePlayerInstalled completionBlock");
        completion(installed);
    });
    // When the device does not take the request, the answer comes at once: true only for an active
    // Roku renderer.
    if (!answered) completion(d->mrType() == OVLRendererKind::Roku && d->isActive());
}

bool DMRManager::isNativePlayerReadyOnDevice(const Device& device) const {
    const Device d = resolve(device, "isNativePlayerReadyOnDevice");
    if (!d) return false;
    // A device that gives no answer counts as ready.
    return d->isNativePlayerReady().value_or(true);
}

void DMRManager::requestNativePlayerInstallationOnDevice(const Device& device) {
    const Device d = resolve(device, "requestNativePlayerInstallationOnDevice");
    if (!d) return;
    // The facade installs the player only when the device did not handle the request itself and is
    // an inactive Roku renderer.
    if (d->requestNativePlayerInstallation()) return;
    if (d->mrType() == OVLRendererKind::Roku && !d->isActive() && deps_.devicesAndMedia)
        deps_.devicesAndMedia->installRokuPlayerOnDevice(d);
}

void DMRManager::launchNativePlayerIfRequiredOnDevice(const Device& device, BoolCompletion completion) {
    if (!completion) return;
    const Device d = resolve(device, "launchNativePlayerIfRequiredOnDevice");
    if (!d) {
        completion(false);
        return;
    }
    // A device that does not take the launch request is reported as launched.
    if (!d->launchNativePlayerIfRequired(completion)) completion(true);
}

void DMRManager::isDeviceReadyToMirror(const Device& device, BoolCompletion completion) {
    if (!completion) return;
    const Device d = resolve(device, "isDeviceReadyToMirror");
    if (!d) {
        completion(false);
        return;
    }
    // The URL follows the encoder road fixed at start: the argument is true when there is no
    // hardware encoder. A device that does not take the check counts as ready.
    if (!d->isReadyToPlayURL(MirroringEngine::mirrorURL(!hasHWEncoder_), completion)) completion(true);
}

void DMRManager::doesNativePlayerSupportAdsOnDevice(const Device& device, BoolCompletion completion) {
    if (!completion) return;
    const Device d = resolve(device, "doesNativePlayerSupportAdsOnDevice");
    if (!d) {
        completion(false);
        return;
    }
    // Unlike the readiness checks, a device that does not take this question counts as not
    // supporting ads.
    if (!d->doesNativePlayerSupportAds(completion)) completion(false);
}

platform::UserDefaults& DMRManager::getUserDefaults() const {
    return *deps_.userDefaults;
}

platform::UserDefaults& DMRManager::sharedSettings() const {
    return *deps_.sharedSettings;
}

void DMRManager::sendAppInformationUpdateToDevice(const Device& device) {
    const Device d = resolve(device, "sendAppInformationUpdateToDevice");
    if (!d) return;
    // Without a source, default-constructed details are sent.
    const ReceiverAppInfo published = deps_.receiverAppInfo ? deps_.receiverAppInfo->get() : ReceiverAppInfo{};
    const bool handlesOrientation = doesNativePlayerHandleStreamOrientationOnDevice(d);

    platform::ValueDictionary information;
    const std::string& deviceType = published.deviceType;
    information.set("deviceType", platform::Value(deviceType));
    // The flag is sent as the string "true" or "false", not as a boolean.
    information.set("rotateOnDevice", platform::Value(std::string(handlesOrientation ? "true" : "false")));
    information.set("ABTestScenario", platform::Value(published.abTestScenario));
    const auto aspectRatio =
        deps_.mirroringEngine ? deps_.mirroringEngine->streamAspectRatio() : std::optional<std::string>();
    if (aspectRatio) information.set("aspectRatio", platform::Value(*aspectRatio));
    std::string orientation = published.orientation;
    // A portrait picture on a receiver that does not turn it itself: the app is told the
    // other orientation so that it rotates the stream.
    if (aspectRatio && !handlesOrientation && aspectRatio->starts_with("0"))
        orientation = orientation.starts_with("landscape") ? "portrait" : "landscape_left";
    information.set("orientation", platform::Value(orientation));

    OVLLogMessage(this, fmt::format("Send app information: device type \"{}\", orientation \"{}\"", deviceType,
                                    orientation));
    d->sendAppInformationUpdate(information);
}

void DMRManager::sendPinToDevice(const Device& device, const std::string& pin, BoolCompletion completion) {
    const Device d = resolve(device, "sendPinToDevice");
    if (!d) return;
    d->sendPin(pin, std::move(completion));
}

void DMRManager::disableNativePlayerOnDevice(const Device& device) {
    const Device d = resolve(device, "disableNativePlayerOnDevice");
    // Only the device's own flag changes; a missing device is ignored.
    if (d) d->setSupportsNativePlayer(false);
}

bool DMRManager::doesNativePlayerHandleStreamOrientationOnDevice(const Device& device) const {
    const Device d = resolve(device, "doesNativePlayerHandleStreamOrientationOnDevice");
    if (!d) return false;
    // A device that gives no answer counts as not handling orientation.
    return d->doesNativePlayerHandleStreamOrientation().value_or(false);
}

bool DMRManager::doesNativePlayerNeedOriginalResolutionOnDevice(const Device& device) const {
    const Device d = resolve(device, "doesNativePlayerNeedOriginalResolutionOnDevice");
    if (!d) return false;
    // The device's answer comes first; otherwise the kind's `nativePlayerNeedsOriginalResolution`
    // flag decides.
    if (auto answer = d->doesNativePlayerNeedOriginalResolution()) return *answer;
    return OVLReceiverKinds::kind(d->alias()).nativePlayerNeedsOriginalResolution;
}

}  // namespace orv
