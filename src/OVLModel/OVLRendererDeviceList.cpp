/*
 * Keeps receiver records in one vector, ordered by priority with the highest first, plus a current
 * index that is only a position in that vector. Adding and removing shift the later entries but
 * never adjust currentDeviceIndex_. After either, the index may name another record or lie past
 * the end. The methods touch internalList_ without taking mutex_.
 */
#include "OVLModel/OVLRendererDeviceList.h"

#include "OVLModel/OVLRendererDevice.h"

namespace orv {

namespace {

// A null name compares the same as any other name.
bool namesDiffer(const std::optional<std::string>& newName, const std::optional<std::string>& entryName) {
    // A new record without a name never differs, so it goes after every entry of its priority.
    if (!newName) return false;
    if (!entryName) return true;
    return *newName != *entryName;
}

}  // namespace

int64_t OVLRendererDeviceList::addDevice(const DevicePtr& device) {
    if (!device) return -1;
    const uint64_t priority = device->priority();
    const auto name = device->friendlyName();
    for (size_t i = 0; i < internalList_.size(); ++i) {
        const auto& entry = internalList_[i];
        const uint64_t entryPriority = entry->priority();
        // Example: with entries [3 "B", 3 "C"], adding priority 3 "B" passes index 0 (same name)
        // and is inserted at 1 before "C". Adding priority 2 goes to the end, at index 2.
        if (priority > entryPriority ||
            (priority == entryPriority && namesDiffer(name, entry->friendlyName()))) {
            internalList_.insert(internalList_.begin() + int64_t(i), device);
            return int64_t(i);
        }
    }
    internalList_.push_back(device);
    return int64_t(internalList_.size()) - 1;
}

int64_t OVLRendererDeviceList::indexOfDeviceWithUUID(const std::optional<std::string>& uuid) const {
    // A null uuid matches nothing, not even a record without uuid.
    if (!uuid) return -1;
    for (size_t i = 0; i < internalList_.size(); ++i)
        if (internalList_[i]->uuid() == uuid) return int64_t(i);
    return -1;
}

int64_t OVLRendererDeviceList::removeDeviceWithUUID(const std::optional<std::string>& uuid) {
    int64_t index = indexOfDeviceWithUUID(uuid);
    if (index >= 0) internalList_.erase(internalList_.begin() + index);
    return index;
}

OVLRendererDeviceList::DevicePtr OVLRendererDeviceList::deviceAtIndex(int64_t index) const {
    if (index < 0 || uint64_t(index) >= internalList_.size()) return nullptr;
    return internalList_[size_t(index)];
}

void OVLRendererDeviceList::removeDeviceAtIndex(int64_t index) {
    if (index < 0 || uint64_t(index) >= internalList_.size()) return;
    internalList_.erase(internalList_.begin() + index);
}

bool OVLRendererDeviceList::setCurrentDeviceIndex(int64_t index) {
    // The current index answers false as well, so true means the selection really changed.
    if (index == currentDeviceIndex_ || index < 0 || uint64_t(index) >= internalList_.size()) return false;
    currentDeviceIndex_ = index;
    return true;
}

bool OVLRendererDeviceList::setCurrentDeviceWithUUID(const std::optional<std::string>& uuid) {
    int64_t index = indexOfDeviceWithUUID(uuid);
    if (index < 0) return false;
    return setCurrentDeviceIndex(index);
}

bool OVLRendererDeviceList::setCurrentDevice(const DevicePtr& device) {
    // A null device, or one without a uuid, answers false.
    return device && setCurrentDeviceWithUUID(device->uuid());
}

void OVLRendererDeviceList::enumerateUsingBlock(
    const std::function<void(const DevicePtr&, uint64_t, bool& stop)>& block) const {
    // A copy, so the block may change the list.
    auto snapshot = internalList_;
    bool stop = false;
    // The index given to the block is the position in the snapshot. Setting stop ends the loop
    // after the current call.
    for (size_t i = 0; i < snapshot.size() && !stop; ++i) block(snapshot[i], i, stop);
}

void OVLRendererDeviceList::clear() {
    // The index goes back to -1 so it cannot point into the emptied list.
    currentDeviceIndex_ = -1;
    internalList_.clear();
}

}  // namespace orv
