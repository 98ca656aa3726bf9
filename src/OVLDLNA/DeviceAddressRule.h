#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>

#include "OVLCommon/OVLLogger.h"

namespace orv {

// A device found on the network is bound to the address it was found at: any host can repeat
// its name or uuid, so whatever another host says about it (a hello, a renewal, a goodbye, one
// of its records, a search answer) does not count. Every discovery road asks this one rule;
// a road moves a device only after its own check finds it gone from its old address, and then
// calls forget(). The first refusal for each device is logged; addresses are IP literals the
// road read from its own socket or checked URL, so no peer text reaches the log. Any thread.
class DeviceAddressRule {
public:
    // `road` names the discovery road in log lines ("mDNS", "SSDP", ...); `owner` signs them.
    DeviceAddressRule(OVLLogSender owner, std::string road) : owner_(owner), road_(std::move(road)) {}
    DeviceAddressRule(const DeviceAddressRule&) = delete;
    DeviceAddressRule& operator=(const DeviceAddressRule&) = delete;

    // Whether what `sender` said about device `id`, found at `foundAt`, counts. `what` is our own
    // words for it ("a goodbye").
    bool counts(const std::string& id, const std::string& foundAt, const std::string& sender, const char* what);
    // An address record (A, AAAA) counts only from the address it names.
    static bool addressRecordCounts(const std::string& named, const std::string& sender) {
        return !sender.empty() && named == sender;
    }
    // The device has left, or moved after our own check: what comes next about it is logged again.
    void forget(const std::string& id);
    void forgetAll();

    // Refusals logged for this many devices at most; past it the record starts again.
    static constexpr size_t kMaxLoggedDevices = 1024;

private:
    const OVLLogSender owner_;
    const std::string road_;
    std::mutex mutex_;
    std::set<std::string> logged_;  // ids of devices whose refusal was logged
};

}  // namespace orv
