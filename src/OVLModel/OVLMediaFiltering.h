#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OVLModel/OVLPlayerDevice.h"
#include "OVLModel/OVLMediaItemList.h"

namespace orv {

class OVLCodec;
class OVLMediaItem;
class OVLMediaItemResource;
namespace platform {
class UserDefaults;
}

// The process-wide registry of player devices by the codecs, containers and protocols
// they play, kept in the user's order of preference across launches; chooses the best
// resource of an item, filters item lists and searches them.
class OVLMediaFiltering {
public:
    using DevicePtr = std::shared_ptr<OVLPlayerDevice>;
    using DeviceSet = std::set<DevicePtr>;
    using ResourcePtr = std::shared_ptr<OVLMediaItemResource>;
    using ResourceList = std::vector<ResourcePtr>;
    using ItemPtr = std::shared_ptr<OVLMediaItem>;

    static constexpr const char* kKnownPlayerDevicesKey = "KnownPlayerDevices";

    // Filter codes of an item list's `filterBy`.
    static constexpr int32_t kFilterByCodecs = 0;
    static constexpr int32_t kFilterByExtension = 1;
    static constexpr int32_t kFilterByDLNA = 2;

    // Reads and keeps the remembered order under "KnownPlayerDevices" in `settings`.
    explicit OVLMediaFiltering(platform::UserDefaults& settings);

    OVLMediaFiltering(const OVLMediaFiltering&) = delete;
    OVLMediaFiltering& operator=(const OVLMediaFiltering&) = delete;

    // ---- registry ----
    void registerPlayerDevice(const DevicePtr& device);
    void unregisterPlayerDevice(const DevicePtr& device);
    // Joins the sets of the device's current values again (values it dropped keep it).
    void updatePlayerDevice(const DevicePtr& device);
    // Front of the registered devices and of the remembered order.
    void setLastUsedPlayerDevice(const DevicePtr& device);

    std::map<const OVLCodec*, DeviceSet> playableCodecs() const;
    std::map<std::string, DeviceSet> playableContainers() const;
    std::map<std::string, DeviceSet> playableProtocols() const;
    std::vector<DevicePtr> playerDevices() const;
    std::vector<std::string> knownUUIDs() const;

    // ---- capable devices ----
    std::vector<DevicePtr> playerDevicesCapableOfPlayingCodec(const OVLCodec* codec) const;
    std::vector<DevicePtr> playerDevicesCapableOfPlayingMediaItem(const OVLMediaItem& item) const;
    std::vector<DevicePtr> playerDevicesCapableOfPlayingMediaItemByExt(const OVLMediaItem& item) const;
    // Filter code 1 goes by container, every other code by codec.
    std::vector<DevicePtr> playerDevicesCapableOfPlayingMediaItem(const OVLMediaItem& item,
                                                                  int32_t filterBy) const;
    std::vector<DevicePtr> playerDevicesOfType(OVLPlayerDeviceType type) const;
    static std::string titleOfPlayerDevice(const OVLPlayerDevice& device, const OVLMediaItem& item);
    static bool canPlayMediaItem(const OVLMediaItem& item, const OVLPlayerDevice& device);
    static std::vector<std::string> ContainersListForPlayerDevice(const OVLPlayerDevice& device);
    static bool CanPlayMediaItemByExt(const OVLMediaItem& item, const DevicePtr& device);
    static bool CanPlayContainer(const std::string& container, const OVLPlayerDevice& device);
    bool codecListContainsPlayableCodec(const std::vector<const OVLCodec*>& codecs) const;

    // ---- filtering ----
    static void filterMediaList(OVLMediaItemList* list, const DevicePtr& device, bool withContainers,
                                const std::function<void(const ItemPtr&, uint64_t index, bool& stop)>& block);
    void filterForCurrentDevices(OVLMediaItemList* list, bool withContainers);
    void filterForCurrentDevices(OVLMediaItemList* list) { filterForCurrentDevices(list, false); }

    // ---- resource choice ----
    // Sorted: wider, then taller, then lower bit rate, then container 1, then video codec 1.
    static ResourceList sortedResources(const ResourceList& resources);
    static ResourcePtr bestResource(const ResourceList& resources, const DevicePtr& device);
    // For any registered device.
    ResourcePtr bestResource(const ResourceList& resources) const;
    static std::string ContainerForMimeType(const std::string& mimeType);
    const OVLCodec* CodecForExtension(const std::string& extension) const;

    // ---- photo size tags (the part of DLNA_PN after "_", e.g. JPEG_LRG) ----
    // A valid index for a non-empty list; -1 for an empty one.
    static int64_t indexOfResource(const ResourceList& resources,
                                   const std::optional<std::string>& expectedDLNASize);
    static int64_t findResourceIndexWithDLNASize(const ResourceList& resources,
                                                 const std::optional<std::string>& size);
    static ResourcePtr findResourceWithDLNASize(const ResourceList& resources,
                                                const std::optional<std::string>& size);
    static ResourcePtr findResource(const ResourceList& resources,
                                    const std::optional<std::string>& expectedDLNASize);
    static ResourcePtr findResource(const ResourceList& resources);

    // ---- search ----
    static void filterMatchingQuery(OVLMediaItemList* list, const std::string& query,
                                    const OVLMediaItemList::MatchMethod& matchMethod);

    std::map<std::string, const OVLCodec*> containersList() const;
    void setContainersList(std::map<std::string, const OVLCodec*> containersList);

private:
    void storeKnownUUIDs();  // caller holds mutex_
    std::vector<DevicePtr> orderedListOfPlayerDevicesInSet(
        const DeviceSet& set) const;            // caller holds mutex_
    std::string registeredDevicesText() const;  // caller holds mutex_

    platform::UserDefaults& settings_;
    mutable std::recursive_mutex mutex_;
    std::map<const OVLCodec*, DeviceSet> playableCodecs_;
    std::map<std::string, DeviceSet> playableContainers_;
    std::map<std::string, DeviceSet> playableProtocols_;
    std::vector<DevicePtr> registeredPlayerDevices_;
    std::vector<std::string> knownUUIDs_;
    std::map<std::string, const OVLCodec*> containersList_;
};

}  // namespace orv
