#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OVLDLNA/DeviceAddressRule.h"
#include "OVLDLNA/Families/LG/ServiceDescription.h"
#include "OVLDLNA/UPnP/SSDPSearch.h"
#include "platform/LoopTarget.h"
#include "platform/RunLoop.h"

namespace orv {

namespace platform {
class HttpClient;
struct HttpResponse;
}

class DiscoveryProviderDelegate {
public:
    virtual ~DiscoveryProviderDelegate() = default;
    virtual void didFindWebOSService(const ServiceDescription& service) = 0;
    virtual void didLoseWebOSService(const ServiceDescription& service) = 0;
    virtual void didFailWithError(const std::string& error) = 0;
    // The last look before a known TV's record moves to `address`, once its old address no
    // longer describes it (at once where the delegate holds a check of its own): the record
    // moves only on done(true). The delegate may check more there (a paired TV must show its
    // key); done may be called later, on the loop.
    virtual void checkNewAddress(const std::string& /*uuid*/, const std::string& /*address*/,
                                 std::function<void(bool)> done) {
        done(true);
    }
    // A check of the delegate's own for the TV (a paired TV's key): then it decides between the
    // two addresses, whatever still describes the TV. The record moves once the announced
    // address passed checkNewAddress and the address it is held at failed checkHeldAddress.
    virtual bool holdsCheckFor(const std::string& /*uuid*/) { return false; }
    virtual void checkHeldAddress(const std::string& /*uuid*/, const std::string& /*address*/,
                                  std::function<void(bool)> done) {
        done(true);
    }
};

// Finds LG webOS TVs by their second-screen service: searches every 10 s, hears the
// announcements, fetches each new TV's description once (only from the address that
// answered) and reports it; a TV that says goodbye or stops answering for a minute is
// reported lost. A TV is bound to the address it was found at: what another host says about
// it does not count, and it is reported at a new address only after its own address no longer
// describes it (or, where the delegate holds a check of its own, fails it) and the delegate's
// check there passed, one look at a time. A stop remembers where each listed TV was, so that
// after a reload the same holds before the TV is listed again.
// Tables and reports live on the given loop; sockets on the io_context.
class SSDPDiscoveryProvider : public std::enable_shared_from_this<SSDPDiscoveryProvider> {
public:
    static constexpr const char* kServiceFilter = "urn:lge-com:service:webos-second-screen:1";
    static constexpr const char* kServiceId = "webOS TV";
    static constexpr uint64_t kTVPort = 3001;

    struct Config {
        boost::asio::io_context* io = nullptr;
        platform::RunLoop* loop = nullptr;
        std::shared_ptr<platform::HttpClient> http;
        // Group, port and interface of the search; announcements are heard on notifyPort.
        SSDPSearch::Config search;
        std::chrono::milliseconds searchInterval{10000};
        std::chrono::milliseconds expiry{60000};
        size_t maxServices = 64;
        size_t maxDescriptionBytes = 256 * 1024;
        std::chrono::milliseconds descriptionTimeout{5000};
    };

    static std::shared_ptr<SSDPDiscoveryProvider> create(Config config, std::weak_ptr<DiscoveryProviderDelegate> delegate);
    ~SSDPDiscoveryProvider();

    // Opens the sockets on the calling thread (so a test's namespace holds them).
    void startDiscovery();
    void stopDiscovery();
    bool isRunning() const { return running_; }
    bool isSearchingForFilter(const std::string& filter) const { return filter == kServiceFilter; }

    // One datagram heard from `sender`; on the loop.
    void handleDatagram(std::string_view datagram, const std::string& sender);
    std::vector<ServiceDescription> foundServices() const;

    // The key of a USN: between the first "uuid:" and the last "::", else all after its
    // first five characters; empty when it has none.
    static std::string keyFromUSN(const std::string& usn);
    static std::string searchDatagram();

private:
    SSDPDiscoveryProvider(Config config, std::weak_ptr<DiscoveryProviderDelegate> delegate);

    struct Entry {
        ServiceDescription record;
        platform::RunLoop::time_point lastSeen;
        uint64_t fetch = 0;  // the description fetch under way
        // The look at the record's address under way, for an answer from elsewhere.
        uint64_t check = 0;
        std::string candidate, candidateLocation;
        // The delegate's own check is still to be asked of the record's address.
        bool checkHeld = false;
    };

    void handleMessage(const SSDPMessage& message, const std::string& sender);
    void handleGoodbye(const std::string& key, const std::string& sender);
    bool fromItsOwnAddress(const std::string& key, const Entry& entry, const std::string& sender, const char* what);
    // The TV's record where its address is looked at: the listed one, or one a stop dropped.
    Entry* heldEntry(const std::string& key);
    // A TV a stop dropped, announced by another host than the one it was listed at.
    void lookWhereItLived(const std::string& key, const DeviceAddressRule::Former& former,
                          const std::string& location, const std::string& sender);
    // The look found the TV where it is held, or the new address failed: it stays.
    void lookEnded(const std::string& key);
    void searchPass();
    void sendSearch();
    void expire();
    void fetchDescription(const std::string& key, const std::string& location, const std::string& sender);
    // Fetches a description at `url` from `address` only, and hands the answer to `arrived` on
    // the loop while this provider lives.
    void requestDescription(const std::string& url, const std::string& address,
                            std::function<void(SSDPDiscoveryProvider&, const platform::HttpResponse&)> arrived);
    void descriptionArrived(const std::string& key, uint64_t fetch, const platform::HttpResponse& response);
    void checkStillThere(const std::string& key, const std::string& location, const std::string& sender);
    void checkArrived(const std::string& key, uint64_t check, const platform::HttpResponse& response);
    void goneFromOldAddress(const std::string& key);
    // The delegate's verdict on `address` (the record's own when `held`) comes back on the loop,
    // never inside its call.
    void askDelegate(const std::string& key, const std::string& address, bool held);
    void newAddressChecked(const std::string& key, uint64_t check, bool passed);
    void heldAddressChecked(const std::string& key, uint64_t check, bool passed);
    void moveTo(const std::string& key, const std::string& location, const std::string& sender);
    void reportLost(const ServiceDescription& record);

    Config config_;
    std::weak_ptr<DiscoveryProviderDelegate> delegate_;
    std::shared_ptr<SSDPSearch> search_;
    bool running_ = false;
    platform::TimerHandle refreshTimer_;
    std::vector<platform::TimerHandle> delayedSends_;
    std::map<std::string, Entry> foundServices_;
    std::map<std::string, Entry> helloDevices_;  // waiting for their description
    // TVs a stop dropped, at the address they were listed at, while another host's answer is checked.
    std::map<std::string, Entry> lookedAt_;
    uint64_t nextFetch_ = 1;
    // A description still on its way when the provider (and the loop it was given) has gone
    // is dropped.
    platform::LoopTargetOwner answers_;
    DeviceAddressRule foundAt_{this, "SSDP"};  // by USN key
};

}  // namespace orv
