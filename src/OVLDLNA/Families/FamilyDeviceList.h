#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orv {

// The devices one family keeps, newest last, safe from any thread. The lock covers the list
// alone: predicates may read a device's own fields, and whatever reaches further (the
// registry, a device's pending work) runs on what a call returned, after the lock is gone.
template <class Device>
class FamilyDeviceList {
public:
    using Ptr = std::shared_ptr<Device>;

    // `device` goes last; the others `same` matches come out and are returned.
    template <class Same>
    std::vector<Ptr> addOrReplace(const Ptr& device, Same same) {
        std::vector<Ptr> replaced;
        std::lock_guard lock(mutex_);
        for (auto it = devices_.begin(); it != devices_.end();) {
            if (*it == device) {
                it = devices_.erase(it);
            } else if (same(**it)) {
                replaced.push_back(std::move(*it));
                it = devices_.erase(it);
            } else {
                ++it;
            }
        }
        devices_.push_back(device);
        return replaced;
    }
    // `device` goes last, once.
    void addOrReplace(const Ptr& device) {
        addOrReplace(device, [](const Device&) { return false; });
    }
    // Adds `device` unless one `same` matches is listed or the list holds `cap`; true when it
    // was added.
    template <class Same>
    bool addUnless(const Ptr& device, Same same, size_t cap = SIZE_MAX) {
        std::lock_guard lock(mutex_);
        if (devices_.size() >= cap) return false;
        if (std::any_of(devices_.begin(), devices_.end(), [&](const Ptr& d) { return same(*d); })) return false;
        devices_.push_back(device);
        return true;
    }

    // The oldest that matches.
    template <class Match>
    Ptr first(Match match) const {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_)
            if (match(*device)) return device;
        return nullptr;
    }
    // The newest that matches.
    template <class Match>
    Ptr last(Match match) const {
        std::lock_guard lock(mutex_);
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
            if (match(**it)) return *it;
        return nullptr;
    }
    template <class Match>
    std::vector<Ptr> select(Match match) const {
        std::vector<Ptr> selected;
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_)
            if (match(*device)) selected.push_back(device);
        return selected;
    }
    std::vector<Ptr> snapshot() const {
        std::lock_guard lock(mutex_);
        return devices_;
    }

    // The oldest that matches, taken out of the list when `take` says so of it.
    template <class Match, class Take>
    Ptr firstTakenIf(Match match, Take take) {
        std::lock_guard lock(mutex_);
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (!match(**it)) continue;
            auto device = *it;
            if (take(*device)) devices_.erase(it);
            return device;
        }
        return nullptr;
    }

    // False when `device` was not listed.
    bool remove(const Ptr& device) {
        std::lock_guard lock(mutex_);
        return std::erase(devices_, device) > 0;
    }
    template <class Match>
    void removeIf(Match match) {
        std::lock_guard lock(mutex_);
        std::erase_if(devices_, [&](const Ptr& d) { return match(*d); });
    }
    std::vector<Ptr> takeAll() {
        std::vector<Ptr> all;
        std::lock_guard lock(mutex_);
        all.swap(devices_);
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Ptr> devices_;
};

}  // namespace orv
