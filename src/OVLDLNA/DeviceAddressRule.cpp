/*
 * Implements the address rule and its bounded memory of former addresses. FormerAddresses keeps
 * two maps in step: byId_ holds each id's address, its location and an iterator into its host's
 * list in byHost_, so erasing an id is constant work on that list. judge and judgeUnlisted compare
 * the sender with the found or remembered address under the mutex and return a Verdict. A
 * refusal's line is written by log(); counts() and countsUnlisted() call it after the lock is
 * released.
 */
#include "OVLDLNA/DeviceAddressRule.h"

#include <fmt/format.h>

namespace orv {

bool FormerAddresses::remember(const std::string& id, const std::string& address, const std::string& location) {
    // Erasing first lets a re-remembered id move to another host without leaving a stale iterator
    // in its old host's list, and keeps it from counting twice against a host's cap.
    erase(id);
    auto host = byHost_.find(address);
    if (host == byHost_.end()) {
        // A new host beyond kMaxHosts is refused, and since the id was already erased above, it
        // ends up not remembered at all.
        if (byHost_.size() >= kMaxHosts) return false;
        host = byHost_.emplace(address, std::list<std::string>{}).first;
    }
    auto& ids = host->second;
    // At kMaxPerHost, this host's oldest id leaves both maps, so a 65th device from one host
    // pushes out that host's first.
    if (ids.size() >= kMaxPerHost) {
        byId_.erase(ids.front());
        ids.pop_front();
    }
    ids.push_back(id);
    // std::prev(ids.end()) is the element just pushed; std::list iterators stay valid as other ids
    // are added and removed.
    byId_[id] = Entry{Former{address, location}, std::prev(ids.end())};
    return true;
}

std::optional<FormerAddresses::Former> FormerAddresses::find(const std::string& id) const {
    const auto it = byId_.find(id);
    if (it == byId_.end()) return std::nullopt;
    return it->second.former;
}

void FormerAddresses::erase(const std::string& id) {
    const auto it = byId_.find(id);
    if (it == byId_.end()) return;
    const auto host = byHost_.find(it->second.former.address);
    // Every address in byId_ has its byHost_ entry: remember() creates it, and it is dropped here
    // only once its list is empty.
    host->second.erase(it->second.inHost);
    if (host->second.empty()) byHost_.erase(host);
    byId_.erase(it);
}

void DeviceAddressRule::Verdict::log() const {
    // A verdict that counts, or a repeat refusal, carries an empty line and logs nothing.
    if (!line_.empty()) OVLLogMessage(OVLLogger::instance(), rule_->owner_, line_);
}

DeviceAddressRule::Verdict DeviceAddressRule::refuse(const std::string& id, const std::string& foundAt,
                                                     const std::string& sender, const char* what) {
    Verdict verdict(*this, false);
    // If the set is full and this id is new, the whole set is cleared, so devices refused earlier
    // may be logged once more.
    if (logged_.size() >= kMaxLoggedDevices && !logged_.count(id)) logged_.clear();
    // insert(...).second is true only the first time an id is seen, which gives one line per
    // device until forget(), forgetAll() or the clear above.
    if (logged_.insert(id).second)
        verdict.line_ = fmt::format("{}: ignored {} from {} for a device found at {}", road_, what, sender,
                                    foundAt.empty() ? "a named host" : foundAt);
    return verdict;
}

DeviceAddressRule::Verdict DeviceAddressRule::judge(const std::string& id, const std::string& foundAt,
                                                    const std::string& sender, const char* what) {
    // A matching sender counts without taking the lock; an empty foundAt never matches, so a
    // device found at a named host is refused whoever speaks.
    if (!foundAt.empty() && sender == foundAt) return Verdict(*this, true);
    std::lock_guard lock(mutex_);
    return refuse(id, foundAt, sender, what);
}

bool DeviceAddressRule::counts(const std::string& id, const std::string& foundAt, const std::string& sender,
                               const char* what) {
    const auto verdict = judge(id, foundAt, sender, what);
    verdict.log();
    return bool(verdict);
}

DeviceAddressRule::Verdict DeviceAddressRule::judgeUnlisted(const std::string& id, const std::string& sender,
                                                            const char* what) {
    std::lock_guard lock(mutex_);
    auto former = formers_.find(id);
    // A device that was never remembered has no address to be held to, so anything said about it
    // counts.
    if (!former) return Verdict(*this, true);
    // An empty remembered address refuses every sender, just as an empty foundAt does in judge().
    Verdict verdict = !former->address.empty() && sender == former->address
                          ? Verdict(*this, true)
                          : refuse(id, former->address, sender, what);
    // The remembered place goes with the verdict whether or not it counts, so the caller can read
    // it through former().
    verdict.former_ = std::move(former);
    return verdict;
}

bool DeviceAddressRule::countsUnlisted(const std::string& id, const std::string& sender, const char* what) {
    const auto verdict = judgeUnlisted(id, sender, what);
    verdict.log();
    return bool(verdict);
}

void DeviceAddressRule::remember(const std::string& id, const std::string& address, const std::string& location) {
    std::lock_guard lock(mutex_);
    formers_.remember(id, address, location);
}

std::optional<DeviceAddressRule::Former> DeviceAddressRule::former(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return formers_.find(id);
}

void DeviceAddressRule::forgetFormer(const std::string& id) {
    std::lock_guard lock(mutex_);
    formers_.erase(id);
}

void DeviceAddressRule::forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    logged_.erase(id);
}

void DeviceAddressRule::forgetAll() {
    std::lock_guard lock(mutex_);
    logged_.clear();
}

}  // namespace orv
