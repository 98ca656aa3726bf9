/*
 * Tracks the local IPv4 address, Wi-Fi availability and link details on a network thread of its
 * own, and posts a notification whenever the address or availability changes. `create` starts that
 * thread and two repeating timers: one polls the address and the other logs link info. The timers
 * hold weak pointers, so they never keep the object alive. Shared state sits under `stateMutex_`,
 * and `pollMutex_` lets only one address poll run at a time while other callers skip theirs. The
 * network thread's call stack can be sampled with SIGUSR2: the handler stores raw frames, and the
 * main loop turns them into text after a delay.
 */
#include "OVLCommon/OVLNetworking.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "OVLCommon/OVLLogger.h"
#include "platform/NotificationCenter.h"

namespace orv {

using platform::NetworkInterface;

namespace {

// Sorts by interface index with a stable sort, so equal indexes keep the platform's order. It then
// keeps only IPv4 interfaces that are up, running and not loopback. Callers take the first match,
// so the lowest index wins.
std::vector<NetworkInterface> usableIPv4(std::vector<NetworkInterface> list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    std::erase_if(list, [](const NetworkInterface& i) {
        return i.family != NetworkInterface::Family::IPv4 || !i.up || !i.running || i.loopback;
    });
    return list;
}

// A missing collaborator throws `std::invalid_argument` naming it, so construction fails at once
// instead of keeping a null.
template <class T>
T& required(T* collaborator, const char* what) {
    if (!collaborator) throw std::invalid_argument(fmt::format("OVLNetworking needs {}", what));
    return *collaborator;
}

// An unset variable and an empty one both mean no override.
std::optional<std::string> localAddressOverride() {
    const char* v = std::getenv(OVLNetworking::kLocalAddressOverride);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Call-stack sample. The handler only stores raw frames; logging and symbols come later on
// the main loop, since neither is safe inside a signal handler.
constexpr int kMaxFrames = 128;
// The handler on the network thread fills these frames and the main loop reads them after
// `kCallstackDelay`. A count of 0 means no sample has been taken.
void* gFrames[kMaxFrames];
std::atomic<int> gFrameCount{0};
std::atomic<int> gSignalNumber{0};
std::atomic<int> gSignalCode{0};
std::atomic<pid_t> gSignalSender{0};
pthread_t gRequester;

// Signal number, code and sender are stored before the thread check, so the later log line shows
// them even when no frames are taken. A delivery on the requesting thread itself records no
// frames.
void callstackSignalHandler(int signal, siginfo_t* info, void*) {
    gSignalNumber.store(signal);
    gSignalCode.store(info ? info->si_code : 0);
    gSignalSender.store(info ? info->si_pid : 0);
    if (pthread_equal(pthread_self(), gRequester)) return;
    gFrameCount.store(::backtrace(gFrames, kMaxFrames));
}

}  // namespace

#ifdef ORV_TESTING
bool OVLNetworking::callstackSampledForTesting() { return gFrameCount.load() > 0; }
#endif

// The object is built with `new` under a `shared_ptr` because `postNotification` needs
// `shared_from_this`. The thread starts before the timers are scheduled; by default they run on
// that same loop.
std::shared_ptr<OVLNetworking> OVLNetworking::create(Options options) {
    std::shared_ptr<OVLNetworking> self(new OVLNetworking(options));
    self->startNetworkThread();
    std::weak_ptr<OVLNetworking> weak = self;
    self->addressTimer_ = self->timerLoop_.scheduleRepeating(kAddressPollInterval, [weak] {
        if (auto s = weak.lock()) s->poll();
    });
    self->linkInfoTimer_ = self->timerLoop_.scheduleRepeating(kLinkInfoInterval, [weak] {
        if (auto s = weak.lock()) s->getNetWorkInfo();
    });
    return self;
}

// The network facts default to the system's and the timer loop defaults to the object's own
// network loop. The notification centre and the main loop are required.
OVLNetworking::OVLNetworking(Options options)
    : facts_(options.facts ? *options.facts : platform::NetworkFacts::system()),
      notifications_(&required(options.notifications, "a notification centre")),
      mainLoop_(required(options.mainLoop, "a main loop")),
      localAddress_(std::move(options.localAddress)),
      networkLoop_(std::make_unique<platform::AsioRunLoop>(kNetworkThreadName)),
      timerLoop_(options.timerLoop ? *options.timerLoop : *networkLoop_) {}

// Cancels both timers first, then stops the network loop.
OVLNetworking::~OVLNetworking() {
    addressTimer_.cancel();
    linkInfoTimer_.cancel();
    networkLoop_->stop();
}

void OVLNetworking::startNetworkThread() {
    OVLLogMessage(this, "Starting the network thread");
    networkLoop_->start();
    // The posted task publishes the thread's ids; `networkThread` and `nativeNetworkThread` block
    // until it has run.
    networkLoop_->post([this] {
        {
            std::lock_guard lock(threadMutex_);
            nativeThread_ = pthread_self();
            threadId_ = std::this_thread::get_id();
        }
        // Notifies after the lock is released, so waiters wake to find the id already set.
        threadPublished_.notify_all();
        OVLLogMessage(this, "Network Thread started");
    });
}

std::thread::id OVLNetworking::networkThread() {
    std::unique_lock lock(threadMutex_);
    threadPublished_.wait(lock, [this] { return threadId_.has_value(); });
    return *threadId_;
}

pthread_t OVLNetworking::nativeNetworkThread() {
    std::unique_lock lock(threadMutex_);
    threadPublished_.wait(lock, [this] { return threadId_.has_value(); });
    return nativeThread_;
}

// Waits for the thread to be published, so the loop handed out is already running tasks.
platform::AsioRunLoop& OVLNetworking::networkRunLoop() {
    networkThread();
    return *networkLoop_;
}

void OVLNetworking::start() {
    // `exchange` turns repeated calls into no-ops. `stop` only clears the flag, so a later `start`
    // polls once again; the timers keep running in between.
    if (started_.exchange(true)) return;
    // Link changes are noticed by the one-second poll; start only polls at once.
    pollWithLinkInfo();
}

void OVLNetworking::stop() { started_.store(false); }

// Returns the cached address when there is one, and otherwise polls synchronously. If another
// thread is polling, it looks the address up without storing it or posting notifications.
std::optional<std::string> OVLNetworking::wifiIPAddress() {
    {
        std::lock_guard lock(stateMutex_);
        if (wifiIPAddress_) return wifiIPAddress_;
    }
    std::unique_lock poll(pollMutex_, std::try_to_lock);
    if (!poll.owns_lock()) return findLocalAddress();  // another thread is polling right now
    updateWifiIPAddress();
    getNetWorkInfo();
    std::lock_guard lock(stateMutex_);
    return wifiIPAddress_;
}

bool OVLNetworking::wifiAvailable() const {
    std::lock_guard lock(stateMutex_);
    return wifiAvailable_;
}

std::optional<std::string> OVLNetworking::cellIPAddress() const {
    std::lock_guard lock(stateMutex_);
    return cellIPAddress_;
}

void OVLNetworking::poll() {
    std::unique_lock lock(pollMutex_, std::try_to_lock);
    // A timer tick is skipped while another poll is under way; the next tick tries again.
    if (lock.owns_lock()) updateWifiIPAddress();
}

void OVLNetworking::pollWithLinkInfo() {
    {
        std::unique_lock lock(pollMutex_, std::try_to_lock);
        if (lock.owns_lock()) updateWifiIPAddress();
    }
    // Runs outside `pollMutex_`, so link info is logged even when the address poll was skipped.
    getNetWorkInfo();
}

std::optional<std::string> OVLNetworking::findLocalAddress() {
    std::optional<std::string> stored;
    {
        std::lock_guard lock(stateMutex_);
        stored = wifiIPAddress_;
    }
    // A fixed address is returned at once; it is logged only when it differs from the stored one.
    if (auto fixed = localAddress_.empty() ? localAddressOverride() : std::optional<std::string>(localAddress_)) {
        if (fixed != stored) {
            OVLLogMessage(this, fmt::format("Using local address {} from {}", *fixed,
                                            localAddress_.empty() ? kLocalAddressOverride : "the settings given"));
        }
        return fixed;
    }
    auto list = facts_.interfaces();
    if (!list) return std::nullopt;
    for (const auto& i : usableIPv4(std::move(*list))) {
        if (i.pointToPoint) {
            if (i.name.starts_with("pdp_")) {
                std::lock_guard lock(stateMutex_);
                // `cellIPAddress_` is updated here as a side effect of the lookup, and only on
                // change.
                if (cellIPAddress_ != i.address) {
                    OVLLogMessage(this, fmt::format("Found cellular network with ip {}", i.address));
                    cellIPAddress_ = i.address;
                }
            }
            continue;
        }
        if (i.address != stored) {
            if (auto ssid = facts_.ssid(i.name)) {
                OVLLogMessage(this, fmt::format("Found WiFi network interface {} with ip {} network SSID \"{}\"",
                                                i.name, i.address, *ssid));
            } else {
                OVLLogMessage(this,
                              fmt::format("Found Wired ethernet network interface \"{}\" with ip \"{}\"", i.name, i.address));
            }
        }
        if (i.address.starts_with("169.254")) {
            OVLLogMessage(this, fmt::format("Found WiFi network interface {} with self assigned ip {}. Skipping....",
                                            i.name, i.address));
            continue;
        }
        return i.address;
    }
    return std::nullopt;
}

void OVLNetworking::updateWifiIPAddress() {
    const auto found = findLocalAddress();
    // The old address stays stored; only availability drops to false.
    if (!found) {
        setWifiAvailable(false);
        return;
    }
    bool changed = false;
    {
        std::lock_guard lock(stateMutex_);
        if (wifiIPAddress_ != found) {
            wifiIPAddress_ = found;
            changed = true;
        }
    }
    // Posted after the lock is released, so observers can read state back through the getters,
    // which take `stateMutex_`.
    if (changed) postNotification(OVLNetworkingWiFiIPAddressChangedNotification);
    setWifiAvailable(true);
}

// On a change, the address notification goes out first while the old availability is still stored.
// The new value is then set and the availability notification follows. For example, when Wi-Fi
// goes down, address observers still read `wifiAvailable()` as true.
void OVLNetworking::setWifiAvailable(bool available) {
    {
        std::lock_guard lock(stateMutex_);
        if (wifiAvailable_ == available) return;
    }
    // Observers of the address notification still read the old availability.
    postNotification(OVLNetworkingWiFiIPAddressChangedNotification);
    {
        std::lock_guard lock(stateMutex_);
        wifiAvailable_ = available;
    }
    postNotification(OVLNetworkingWiFiAvailabilityChangedNotification);
}

void OVLNetworking::postNotification(const char* name) {
    // The posted object is the shared owner, which `create` guarantees exists.
    notifications_->post(name, shared_from_this());
}

// Returns "not found" without a default route and "" for wired links (no wireless link, or 0
// Mbps). Otherwise it returns the mode name: phyMode 4 gives "802.11n", while 0 or 7 gives
// "?unknown mode?".
std::string OVLNetworking::getNetWorkInfo() {
    if (!facts_.defaultRouteReachable()) {
        OVLLogMessage(this, "Connection not found");
        return "not found";
    }
    const auto link = facts_.wirelessLink();
    if (!link || link->transmitRateMbps == 0) {
        OVLLogMessage(this, "Found ethernet network interface ");
        logWiredDetails();
        return "";
    }
    static const char* const kModes[] = {"?unknown mode?", "802.11a", "802.11b", "802.11g", "802.11n", "802.11ac"};
    const char* mode = (link->phyMode >= 1 && link->phyMode <= 5) ? kModes[link->phyMode] : kModes[0];
    OVLLogMessage(this, fmt::format("Found WiFi network interface with transmission rate {} Mbps, physical mode "
                                    "\"{}\" SSID \"{}\"",
                                    link->transmitRateMbps, mode, link->ssid));
    return mode;
}

// Logs only the first usable interface that is not point-to-point and not self-assigned, then
// returns.
void OVLNetworking::logWiredDetails() {
    auto list = facts_.interfaces();
    if (!list) return;
    for (const auto& i : usableIPv4(std::move(*list))) {
        if (i.pointToPoint) continue;
        if (i.address.starts_with("169.254")) {
            OVLLogMessage(this, fmt::format("Found Wired network interface {} with self assigned ipAddress {}. "
                                            "Skipping....",
                                            i.name, i.address));
            continue;
        }
        // Converts the address back to text with `NI_NUMERICHOST`. The 46-byte buffer fits any
        // numeric host string. On failure the host stays empty and is still logged.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, i.address.c_str(), &sa.sin_addr);
        char host[46] = {};
        const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                                   NI_NUMERICHOST);
        if (rc != 0) OVLLogMessage(this, fmt::format("error in getnameinfo: {}\n", rc));
        OVLLogMessage(this, fmt::format("Found Wired ethernet network interface \"{}\" with ipAddress \"{}\" network "
                                        "hostname \"{}\"",
                                        i.name, i.address, host));
        return;
    }
}

// Yields nullopt when there is no default route, no wireless link, or an empty SSID.
std::optional<std::string> OVLNetworking::fetchSSIDInfo() const {
    if (!facts_.defaultRouteReachable()) return std::nullopt;
    auto link = facts_.wirelessLink();
    if (!link || link->ssid.empty()) return std::nullopt;
    return link->ssid;
}

// Waits for the network thread's id, then resets the frame count. It installs the SIGUSR2 handler
// with every signal blocked while it runs, and uses `SA_RESTART` so interrupted calls on the
// network thread resume. It then signals that thread. After `kCallstackDelay` the main loop reads
// whatever frames were stored; none gives the completion an empty string.
void OVLNetworking::getNetworkThreadCallstack(std::function<void(const std::string&)> completion) {
    const pthread_t target = nativeNetworkThread();
    OVLLogMessage(this, "_ovl_setup_callstack_signal_handler");
    // The first backtrace() may load its unwinder; do that here, not in the handler.
    void* warm[2];
    ::backtrace(warm, 2);
    // Set before the signal is sent, so the handler can tell a delivery on the requesting thread.
    gRequester = pthread_self();
    gFrameCount.store(0);
    struct sigaction action {};
    action.sa_sigaction = callstackSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    if (pthread_kill(target, SIGUSR2) != 0) {
        OVLLogMessage(this, "Couldn't call signal handler");
        return;
    }
    mainLoop_.scheduleAfter(kCallstackDelay, [completion = std::move(completion)] {
        OVLLogMessage(nullptr, fmt::format("_ovl_callstack_signal_handler signal {} code {} from pid {}",
                                           gSignalNumber.load(), gSignalCode.load(), gSignalSender.load()));
        std::string text;
        // `exchange` consumes the sample, so a later request can't reread stale frames.
        const int frames = gFrameCount.exchange(0);
        if (frames > 0) {
            // One line per frame. The symbol array is a single block released with `free`; a null
            // result leaves the text empty.
            if (char** symbols = ::backtrace_symbols(gFrames, frames)) {
                for (int i = 0; i < frames; ++i) text += fmt::format("{}\n", symbols[i]);
                std::free(symbols);
            }
        }
        if (completion) completion(text);
    });
}

}  // namespace orv
