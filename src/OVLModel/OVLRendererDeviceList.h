#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv {

class OVLRendererDevice;

// Receiver records ordered by priority (higher first) with a current-entry index. The list
// keeps no lock of its own; its owner locks it as a whole (it is BasicLockable, recursive).
class OVLRendererDeviceList {
public:
    using DevicePtr = std::shared_ptr<OVLRendererDevice>;

    OVLRendererDeviceList() = default;
    OVLRendererDeviceList(const OVLRendererDeviceList&) = delete;
    OVLRendererDeviceList& operator=(const OVLRendererDeviceList&) = delete;

    // Inserts before the first entry of lower priority, or of equal priority and another
    // friendly name; otherwise appends. Answers the index it now stands at (-1 for null).
    int64_t addDevice(const DevicePtr& device);
    // Former index of the first record of that uuid, or -1. The current index stays.
    int64_t removeDeviceWithUUID(const std::optional<std::string>& uuid);
    int64_t indexOfDeviceWithUUID(const std::optional<std::string>& uuid) const;
    // Null for an index outside the list.
    DevicePtr deviceAtIndex(int64_t index) const;
    // An index outside the list is ignored. The current index stays.
    void removeDeviceAtIndex(int64_t index);
    uint64_t count() const { return internalList_.size(); }

    // False (and no change) for the current index or an index outside the list.
    bool setCurrentDeviceIndex(int64_t index);
    bool setCurrentDeviceWithUUID(const std::optional<std::string>& uuid);
    bool setCurrentDevice(const DevicePtr& device);
    int64_t getCurrentDeviceIndex() const { return currentDeviceIndex_; }

    void enumerateUsingBlock(const std::function<void(const DevicePtr&, uint64_t, bool& stop)>& block) const;
    void clear();

    void lock() const { mutex_.lock(); }
    void unlock() const { mutex_.unlock(); }
    bool try_lock() const { return mutex_.try_lock(); }

private:
    std::vector<DevicePtr> internalList_;
    int64_t currentDeviceIndex_ = -1;
    mutable std::recursive_mutex mutex_;
};

}  // namespace orv
