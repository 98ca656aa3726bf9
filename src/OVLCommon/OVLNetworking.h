#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/AsioRunLoop.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace orv {

// Posted on the centre the networking is handed, on the thread that noticed, with the networking object.
inline constexpr char OVLNetworkingWiFiIPAddressChangedNotification[] =
    "OVLNetworkingWiFiIPAddressChangedNotification";
inline constexpr char OVLNetworkingWiFiAvailabilityChangedNotification[] =
    "OVLNetworkingWiFiAvailabilityChangedNotification";

// The SDK's network thread (an Asio loop of its own) and the machine's local IPv4 address,
// the one that goes into every media URL handed to a receiver. The address is polled every
// second; a change of address or of availability is announced.
//
// Address choice: IPv4 addresses of interfaces that are up with their link up, not loopback
// and not point-to-point, in kernel interface-index order (the order `ip link` lists them);
// self-assigned 169.254.x.x addresses are skipped; the first left wins. Wired and Wi-Fi
// interfaces count alike. ORVANELLE_LOCAL_ADDRESS, when set, is the address instead.
class OVLNetworking : public std::enable_shared_from_this<OVLNetworking> {
public:
    static constexpr char kLocalAddressOverride[] = "ORVANELLE_LOCAL_ADDRESS";
    static constexpr char kNetworkThreadName[] = "Orvanelle Network Thread";
    static constexpr std::chrono::seconds kAddressPollInterval{1};
    static constexpr std::chrono::seconds kLinkInfoInterval{30};
    static constexpr std::chrono::seconds kCallstackDelay{5};

    struct Options {
        platform::NetworkFacts* facts = nullptr;  // null: the machine's
        platform::RunLoop* timerLoop = nullptr;   // null: the network thread's loop
        platform::NotificationCenter* notifications = nullptr;  // required
        platform::RunLoop* mainLoop = nullptr;                  // required: call-stack samples end there
        // The local address instead of the interfaces' (tests); empty: ORVANELLE_LOCAL_ADDRESS
        // when set, else the interfaces'.
        std::string localAddress{};
    };

    // The SDK root's networking; creating it starts the network thread and the polls.
    static std::shared_ptr<OVLNetworking> create(Options options);
    ~OVLNetworking();
    OVLNetworking(const OVLNetworking&) = delete;
    OVLNetworking& operator=(const OVLNetworking&) = delete;

    // The first call after creation or after stop() polls at once on the calling thread.
    void start();
    void stop();
    bool isStarted() const { return started_.load(); }

    // The current address; when none is known yet, polls on the calling thread first.
    // Empty when no usable interface was ever found; after a loss the last address stays.
    std::optional<std::string> wifiIPAddress();
    bool wifiAvailable() const;
    std::optional<std::string> cellIPAddress() const;

    // Both wait until the network thread runs.
    std::thread::id networkThread();
    platform::AsioRunLoop& networkRunLoop();

    // The Wi-Fi SSID, or empty without a default route or a Wi-Fi link.
    std::optional<std::string> fetchSSIDInfo() const;

    // Debugging aid: samples the network thread's call stack with SIGUSR2 and hands the
    // symbolised frames to `completion` on the main loop five seconds later.
    void getNetworkThreadCallstack(std::function<void(const std::string&)> completion);

#ifdef ORV_TESTING
    // Whether the network thread has stored the sample asked for last.
    static bool callstackSampledForTesting();
#endif

private:
    explicit OVLNetworking(Options options);
    void startNetworkThread();
    pthread_t nativeNetworkThread();

    void poll();                 // address, skipped while another thread polls
    void pollWithLinkInfo();     // address and link information
    void updateWifiIPAddress();  // callers hold pollMutex_
    std::optional<std::string> findLocalAddress();
    void setWifiAvailable(bool available);
    std::string getNetWorkInfo();
    void logWiredDetails();
    void postNotification(const char* name);

    platform::NetworkFacts& facts_;
    platform::NotificationCenter* const notifications_;
    platform::RunLoop& mainLoop_;
    const std::string localAddress_;
    std::unique_ptr<platform::AsioRunLoop> networkLoop_;
    platform::RunLoop& timerLoop_;
    platform::TimerHandle addressTimer_;
    platform::TimerHandle linkInfoTimer_;
    std::atomic<bool> started_{false};

    std::mutex threadMutex_;
    std::condition_variable threadPublished_;
    std::optional<std::thread::id> threadId_;
    pthread_t nativeThread_{};

    // One poll at a time. Callers only try it, so nobody waits for another thread's poll
    // (whose observers may be waiting for them).
    std::recursive_mutex pollMutex_;
    mutable std::mutex stateMutex_;
    std::optional<std::string> wifiIPAddress_;
    std::optional<std::string> cellIPAddress_;
    bool wifiAvailable_ = false;
};

}  // namespace orv
