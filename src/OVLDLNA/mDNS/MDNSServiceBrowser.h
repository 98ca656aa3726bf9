#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/DeviceAddressRule.h"
#include "OVLDLNA/mDNS/MDNSMessage.h"
#include "platform/RunLoop.h"

namespace orv {

// Browses one DNS-SD service type over multicast DNS (RFC 6762/6763) and resolves every
// instance it finds to its SRV port and address: the service browser and the service
// resolution of the platform it stands in for. IPv4 transport only, so an instance
// resolves to the IPv4 address its answer came from; AAAA records, which no IPv4 sender
// can own, are not taken.
class MDNSServiceBrowser : public std::enable_shared_from_this<MDNSServiceBrowser> {
public:
    struct Config {
        boost::asio::io_context* ioContext = nullptr;  // the socket lives here
        platform::RunLoop* loop = nullptr;             // state, timers and delegate calls
        std::string groupAddress = "224.0.0.251";
        uint16_t port = 5353;
        // IPv4 addresses of the interfaces to browse on; empty: every interface that is up
        // and not loopback.
        std::vector<std::string> interfaceAddresses;
        std::chrono::nanoseconds resolveTimeout = std::chrono::seconds(5);
        // Holds each instance to the host that announced it. Browses that follow one another
        // share one, so that a new browse holds a stopped one's instances where they were
        // found until they are found gone there; a browser of its own when unset.
        std::shared_ptr<DeviceAddressRule> foundAt;
    };

    struct ResolvedAddress {
        boost::asio::ip::address address;
        uint16_t port = 0;
    };

    // One instance of the browsed type. `addresses` is empty until it has resolved; then it
    // holds the address of the host that announced the instance.
    struct Service {
        std::string name;  // the instance label, e.g. "Living Room"
        std::string type;  // "_googlecast._tcp."
        std::string domain;  // "local."
        std::string hostName;
        std::vector<ResolvedAddress> addresses;
    };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void didFindService(const Service& service) = 0;
        // Once for each SRV target and port the instance resolves to.
        virtual void didResolveService(const Service& service) = 0;
        // A goodbye, or the instance's records expired.
        virtual void didRemoveService(const Service& service) = 0;
        virtual void didStopSearch() = 0;
    };

    static std::shared_ptr<MDNSServiceBrowser> create(Config config);
    ~MDNSServiceBrowser();
    MDNSServiceBrowser(const MDNSServiceBrowser&) = delete;
    MDNSServiceBrowser& operator=(const MDNSServiceBrowser&) = delete;

    void setDelegate(std::weak_ptr<Delegate> delegate);
    // Opens the socket on the calling thread and starts querying. `type` like
    // "_googlecast._tcp."; an empty domain means "local.". False with the reason when the
    // socket cannot be opened.
    bool searchForServicesOfType(const std::string& type, const std::string& domain, std::string* error = nullptr);
    // Closes the socket; no delegate call follows except didStopSearch.
    void stop();

    // No home network comes near this; instances beyond it are ignored until some go.
    static constexpr size_t kMaxInstances = 256;

    // One received datagram and the address it came from (the socket's path; tests feed
    // packets here). Runs on the loop. An instance is bound to the host that announced it:
    // its renewals, goodbyes, SRV records and the address records of its targets count only
    // from that host, and an address record only for the sender's own address. An instance
    // an earlier browse found is taken only from where it was found, until it no longer
    // answers there for resolveTimeout.
    void handlePacket(const uint8_t* data, size_t size, const boost::asio::ip::address& sender);

private:
    explicit MDNSServiceBrowser(Config config);

    struct Instance {
        MDNSMessage::Name fullName;
        std::string label;
        std::vector<MDNSMessage::Record> srv;  // each a distinct target and port
        std::vector<std::string> reported;     // "target:port" keys already resolved
        platform::TimerHandle resolveTimer;
        platform::TimerHandle expiryTimer;
        platform::TimerHandle refreshTimer;
        platform::TimerHandle goodbyeTimer;
        platform::Clock::time_point resolveDeadline;
        bool resolving = true;
        boost::asio::ip::address foundAt;  // the sender of the answer that announced it
    };

    void receive();
    void send(std::vector<uint8_t> packet);
    void sendBrowseQuery();
    void scheduleBrowseQuery(std::chrono::nanoseconds interval);
    void sendResolveQueries(Instance& instance);
    void armResolveTimer(const std::string& key);
    void resolveReady(Instance& instance);
    void foundInstance(const MDNSMessage::Record& ptr, const boost::asio::ip::address& sender);
    bool counts(const Instance& instance, const boost::asio::ip::address& sender, const char* what);
    // Asks again for the instances; `key` is taken from elsewhere if its old host has not
    // answered for it by `deadline`.
    void lookWhereItLived(const std::string& key, platform::Clock::time_point deadline);
    void lostInstance(const std::string& key);
    std::shared_ptr<Delegate> delegate() const;
    Service serviceFor(const Instance& instance) const;
    bool isStopped() const;

    Config config_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint group_;
    std::vector<boost::asio::ip::address_v4> interfaces_;
    std::vector<uint8_t> receiveBuffer_;
    boost::asio::ip::udp::endpoint sender_;

    mutable std::mutex mutex_;  // delegate_, stopped_
    std::weak_ptr<Delegate> delegate_;
    bool stopped_ = true;

    // Loop only.
    MDNSMessage::Name typeName_;  // "_googlecast._tcp.local"
    std::string type_, domain_;
    std::map<std::string, Instance> instances_;  // by lower-cased instance label
    std::map<std::string, std::vector<boost::asio::ip::address>> addresses_;  // by lower-cased host
    platform::TimerHandle browseTimer_;
    bool capLogged_ = false;
    std::shared_ptr<DeviceAddressRule> foundAt_;  // by lower-cased instance label
    std::map<std::string, platform::TimerHandle> looks_;  // instances looked for where they were found
};

}  // namespace orv
