#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OVLModel/OVLRendererCapabilityList.h"
#include "OVLModel/OVLRendererResponseTimeouts.h"
#include "OVLModel/OVLRendererSequences.h"
#include "OVLModel/OVLRendererWorkarounds.h"
#include "platform/HttpClient.h"
#include "platform/Value.h"

namespace orv {

class OVLRendererDevice;
class OVLRendererRegistryLink;

namespace platform {
class UserDefaults;
}

// The renderer-capabilities database: one property list, keyed by renderer alias, says
// which controls, command sequences, time-outs, workarounds and file-type mappings each
// receiver kind needs. The list comes from the cache file, the installed resource copy or
// the built-in text and is refreshed by download. Lookups may run on any thread; a new
// list replaces the tables whole, and readers keep the tables they fetched.
class OVLRendererCapabilitiesManager : public std::enable_shared_from_this<OVLRendererCapabilitiesManager> {
public:
    // Setting that holds the capabilities list's download address (HTTPS only); empty by
    // default, which switches the download off.
    static constexpr const char* kCapabilitiesURLKey = "OVLRendererCapabilitiesURL";
    static constexpr size_t kMaxDownloadBytes = 4u << 20;
    // Device-reported names are cut to this many characters before a pattern sees them.
    static constexpr int32_t kMaxMatchedNameLength = 256;

    // Files live in the application's folders (platform::Paths), where the resource manager
    // keeps the persisted copy too.
    struct Configuration {
        std::shared_ptr<platform::HttpClient> httpClient;
        // Unset: read from `settings` (kCapabilitiesURLKey) at each download.
        std::optional<std::string> capabilitiesURL;
        // Where the download address is read; without them (and an address) nothing is downloaded.
        platform::UserDefaults* settings = nullptr;
        // Tests only: lets the download use plain http://127.0.0.1.
        bool allowPlainHttpToLoopback = false;

        // No HTTP client or settings yet.
        static Configuration standard();
    };

    using CapabilityListTable = std::map<std::string, std::shared_ptr<const OVLRendererCapabilityList>>;
    using SequencesTable = std::map<std::string, std::shared_ptr<const OVLRendererSequences>>;
    using WorkaroundsTable = std::map<std::string, std::shared_ptr<const OVLRendererWorkarounds>>;
    using TimeoutsTable = std::map<std::string, std::shared_ptr<const OVLRendererResponseTimeouts>>;

    // A manager on the application's folders, with the persisted list applied.
    static std::shared_ptr<OVLRendererCapabilitiesManager> create(Configuration configuration);
    ~OVLRendererCapabilitiesManager();

    // The download's client; the SDK start hands in the shared one.
    void setHttpClient(std::shared_ptr<platform::HttpClient> client);

    // The built-in standard capabilities text, the last fallback of the start-up load.
    std::string_view standardCapabilities() const;

    // --- sources, cache and download ---
    // The registry told of a new list; the SDK's root hands it in once it has made one.
    void setRegistryLink(std::weak_ptr<OVLRendererRegistryLink> registry);
    // Afterwards the registry offers its unsupported receivers again (on the main loop).
    void loadDeviceCapabilities(const std::string& base64Text);
    bool setDevicesListFromPropertyList(const platform::ValueDictionary& list);
    std::filesystem::path libraryPath() const;
    std::filesystem::path libAppSupportPath() const;
    std::filesystem::path capListPath() const;
    std::filesystem::path tmpCapListPath() const;
    void loadCapabilitiesPList();
    bool loadCapabilitiesPListFromPath(const std::filesystem::path& path);
    bool parsePlistWithData(std::string_view data);
    bool writeToCachePList(const platform::ValueDictionary* list);
    void updateCapabilitiesPList();
    std::optional<std::filesystem::path> copyInternalCapabilitiesPList();
    bool isDownloadedCapPlistNew(const platform::ValueDictionary& downloaded);
    void downloadCapabilitiesPList();
    bool setDefaultDevicesList();
    bool setDevicesListFromData(std::string_view data);
    void setSupportedAliases(std::vector<std::string> aliases);

    // --- lookups: the row under the device's model name, else under its alias ---
    std::shared_ptr<const OVLRendererCapabilityList> getCapabilitiesForDevice(
        OVLRendererDevice& device) const;
    std::shared_ptr<const OVLRendererSequences> getSequencesForDevice(OVLRendererDevice& device) const;
    std::shared_ptr<const OVLRendererWorkarounds> getWorkaroundsForDevice(OVLRendererDevice& device) const;
    std::shared_ptr<const OVLRendererResponseTimeouts> getResponseTimeoutsForDevice(
        OVLRendererDevice& device) const;
    std::optional<platform::ValueDictionary> keyValueSettingsForDevice(OVLRendererDevice& device) const;
    std::string mappedPath(const std::string& path, OVLRendererDevice& device) const;
    std::string mappedContentType(const std::string& contentType, OVLRendererDevice& device) const;
    bool isContentTypeMapped(const std::string& contentType, OVLRendererDevice& device) const;
    // Resolves the alias and stores it in the device, also when there is none.
    bool isMediaRendererSupported(OVLRendererDevice& device) const;
    bool isMediaRendererSupportLimited() const;
    // Only for a "SharpTV" device; for any other both outputs stay as they are.
    void getContentType(std::string* contentType, std::optional<std::string>* contentFeatures,
                        const std::string& forContentType, OVLRendererDevice& device) const;

    // --- alias resolution ---
    std::optional<std::string> modelNameForRendererDevice(const OVLRendererDevice& device) const;
    std::vector<std::string> validAliasses() const;
    // The brand rules write the record's alias; results of the tables and fallbacks are
    // returned without being stored.
    std::optional<std::string> _aliasForRendererDevice(OVLRendererDevice& device) const;
    std::optional<std::string> aliasForRendererDevice(OVLRendererDevice& device) const;

    // --- accessors ---
    platform::ValueDictionary aliases() const;
    void setAliases(platform::ValueDictionary aliases);
    platform::ValueDictionary aliasesByManufacturer() const;
    void setAliasesByManufacturer(platform::ValueDictionary aliasesByManufacturer);
    platform::ValueDictionary sequenceDescriptions() const;
    void setSequenceDescriptions(platform::ValueDictionary sequenceDescriptions);
    SequencesTable rendererSequenceLists() const;
    void setRendererSequenceLists(SequencesTable lists);
    CapabilityListTable rendererCapabilityLists() const;
    void setRendererCapabilityLists(CapabilityListTable lists);
    WorkaroundsTable rendererWorkaroundsLists() const;
    void setRendererWorkaroundsLists(WorkaroundsTable lists);
    TimeoutsTable actionResponseTimeouts() const;
    void setActionResponseTimeouts(TimeoutsTable timeouts);
    std::optional<platform::ValueDictionary> plistDict() const;
    void setPlistDict(std::optional<platform::ValueDictionary> list);

private:
    struct Tables;
    struct DeviceFields;

    mutable std::mutex registryMutex_;
    std::weak_ptr<OVLRendererRegistryLink> registry_;

    explicit OVLRendererCapabilitiesManager(Configuration configuration);

    std::shared_ptr<const Tables> tables() const;
    void replaceTables(std::shared_ptr<const Tables> tables);
    // Copies the current tables, lets `change` edit the copy and installs it.
    void editTables(const std::function<void(Tables&)>& change);
    std::optional<std::string> resolveAlias(OVLRendererDevice& device, const Tables& tables) const;
    static std::optional<std::string> resolveAlias(DeviceFields& device, const Tables& tables);
    static std::optional<std::string> modelNameFor(const DeviceFields& device);
    template <class Table>
    typename Table::mapped_type rowForDevice(const Table Tables::*table, OVLRendererDevice& device) const;
    const platform::ValueDictionary* aliasRow(const std::optional<platform::ValueDictionary> Tables::*table,
                                              const Tables& tables, OVLRendererDevice& device) const;
    std::filesystem::path bundleCapabilitiesPath() const;
    std::string downloadURL() const;
    bool isDownloadAddressAllowed(const std::string& url) const;
    void downloadCompleted(const platform::HttpResponse& response);
    void persistAppliedList(const platform::ValueDictionary& list);
    void applyPersistedResource();

    Configuration configuration_;

    mutable std::mutex tablesMutex_;  // guards tables_, supportedAliases_ and httpClient
    std::shared_ptr<const Tables> tables_;
    std::vector<std::string> supportedAliases_;

    mutable std::mutex plistMutex_;
    std::optional<platform::ValueDictionary> plistDict_;

    // Serialises the loads, cache writes and applies of the start-up and of downloads.
    std::recursive_mutex ioMutex_;
};

}  // namespace orv
