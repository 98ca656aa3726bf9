#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "OVLCommon/OVLLogger.h"

namespace orv {

// Where devices lived before a list refresh dropped them, by device id. Bounded per host: a
// host's new records push out only its own oldest, and a host beyond kMaxHosts is not
// remembered at all, so no host can push out what another's devices left. Not thread-safe:
// the rule that owns it guards it.
class FormerAddresses {
public:
    struct Former {
        std::string address;   // the IP literal the device was found at
        std::string location;  // what the road needs to look there again (a description URL, a uuid)
    };

    static constexpr size_t kMaxPerHost = 64;
    static constexpr size_t kMaxHosts = 256;

    // False when the host could not be taken in (kMaxHosts others are remembered).
    bool remember(const std::string& id, const std::string& address, const std::string& location);
    std::optional<Former> find(const std::string& id) const;
    void erase(const std::string& id);
    size_t size() const { return byId_.size(); }

private:
    struct Entry {
        Former former;
        std::list<std::string>::iterator inHost;
    };
    std::map<std::string, Entry> byId_;
    std::map<std::string, std::list<std::string>> byHost_;  // ids, oldest first
};

// A device found on the network is bound to the address it was found at: any host can repeat
// its name or uuid, so whatever another host says about it (a hello, a renewal, a goodbye, one
// of its records, a search answer) does not count. Every discovery road asks this one rule;
// a road moves a device only after its own check finds it gone from its old address, and then
// calls forget() (and forgetFormer()). A list refresh remembers where each device lived (remember()), and a
// remembered device is held to that address until it is listed there again or found gone.
// The first refusal for each device is logged; addresses are IP literals the road read from
// its own socket or checked URL, so no peer text reaches the log. Any thread.
class DeviceAddressRule {
public:
    using Former = FormerAddresses::Former;

    // The rule's answer. A refusal carries its log line, written by log() (at most once per
    // device), so that a caller holding a lock can write it once it has let go.
    class Verdict {
    public:
        explicit operator bool() const { return counts_; }
        // Where the device lived, when it is remembered (judgeUnlisted).
        const std::optional<Former>& former() const { return former_; }
        void log() const;

    private:
        friend class DeviceAddressRule;
        Verdict(const DeviceAddressRule& rule, bool counts) : rule_(&rule), counts_(counts) {}
        const DeviceAddressRule* rule_;
        bool counts_;
        std::optional<Former> former_;
        std::string line_;  // empty: nothing to log
    };

    // `road` names the discovery road in log lines ("mDNS", "SSDP", ...); `owner` signs them.
    DeviceAddressRule(OVLLogSender owner, std::string road) : owner_(owner), road_(std::move(road)) {}
    DeviceAddressRule(const DeviceAddressRule&) = delete;
    DeviceAddressRule& operator=(const DeviceAddressRule&) = delete;

    // Whether what `sender` said about device `id`, found at `foundAt`, counts. `what` is our own
    // words for it ("a goodbye"). counts() logs a refusal itself.
    Verdict judge(const std::string& id, const std::string& foundAt, const std::string& sender, const char* what);
    bool counts(const std::string& id, const std::string& foundAt, const std::string& sender, const char* what);
    // The same for a device listed nowhere now: it counts unless the device is remembered at
    // another address.
    Verdict judgeUnlisted(const std::string& id, const std::string& sender, const char* what);
    bool countsUnlisted(const std::string& id, const std::string& sender, const char* what);
    // An address record (A, AAAA) counts only from the address it names.
    static bool addressRecordCounts(const std::string& named, const std::string& sender) {
        return !sender.empty() && named == sender;
    }

    // A list refresh drops the device: it stays bound to `address` (see FormerAddresses).
    void remember(const std::string& id, const std::string& address, const std::string& location = {});
    std::optional<Former> former(const std::string& id) const;
    // The device is listed again, said goodbye where it lived, or our own check found it gone
    // (then forget() too).
    void forgetFormer(const std::string& id);
    // The device has left, or moved after our own check: what comes next about it is logged again.
    void forget(const std::string& id);
    // What comes next about any device is logged again; where devices lived is kept.
    void forgetAll();

    // Refusals logged for this many devices at most; past it the record starts again.
    static constexpr size_t kMaxLoggedDevices = 1024;

private:
    Verdict refuse(const std::string& id, const std::string& foundAt, const std::string& sender, const char* what);

    const OVLLogSender owner_;
    const std::string road_;
    mutable std::mutex mutex_;
    std::set<std::string> logged_;  // ids of devices whose refusal was logged
    FormerAddresses formers_;
};

}  // namespace orv
