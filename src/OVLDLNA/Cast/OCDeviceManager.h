#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/Cast/OCError.h"
#include "platform/RunLoop.h"

namespace boost::asio {
class io_context;
}

namespace orv {

class OCCastChannel;
class OCDeviceManager;

// The owner of a connection. Every method is sent whenever a delegate is set, so a delegate
// implements all of them.
class OCDeviceManagerDelegate {
public:
    virtual ~OCDeviceManagerDelegate() = default;
    // On the work queue, once TLS is up: the heartbeat's PING and the CONNECT are queued.
    virtual void deviceManagerDidConnect(const std::shared_ptr<OCDeviceManager>& manager) = 0;
    // On the work queue. With an error (domain "stream", code 8) when the connection could
    // not be opened or failed; without one when the receiver closed it.
    virtual void deviceManagerDidFailToConnectWithError(const std::shared_ptr<OCDeviceManager>& manager,
                                                        const std::optional<OCError>& error) = 0;
    // From disconnect(), on its caller's thread, always without an error.
    virtual void deviceManagerDidDisconnectWithError(const std::shared_ptr<OCDeviceManager>& manager,
                                                     const std::optional<OCError>& error) = 0;
};

// One Cast V2 connection to one receiver: TLS over TCP carrying length-prefixed
// CastMessage frames with JSON payloads. Incoming payloads go to the channel registered for
// their namespace; channels and the owner send through it.
//
// Threading: every socket operation, every delegate call and every channel's
// didReceiveTextMessage run on the manager's work queue (a strand of the network thread's
// io_context). Sends, addChannel, the receiver commands and disconnect may be called from
// any thread; writes leave in the order they were queued.
//
// A manager serves one connection attempt and never reconnects: the owner makes a new one.
// Releasing it closes its socket. The io_context must outlive it.
class OCDeviceManager : public std::enable_shared_from_this<OCDeviceManager> {
public:
    using Work = std::function<void()>;

    // Both required.
    struct Options {
        boost::asio::io_context* ioContext = nullptr;  // the SDK network thread's
        platform::RunLoop* timerLoop = nullptr;        // delays (executeWorkAfter)
    };

    static std::shared_ptr<OCDeviceManager> create(std::shared_ptr<OCDevice> device,
                                                   std::string clientPackageName, Options options);
    ~OCDeviceManager();
    OCDeviceManager(const OCDeviceManager&) = delete;
    OCDeviceManager& operator=(const OCDeviceManager&) = delete;

    // Opens the connection on the work queue and returns at once.
    void connect();
    // Queued: closes the connection once the writes queued before it are out; connected()
    // turns false at once on the work queue, so later sends are dropped.
    void stopAll();
    // stopAll, then deviceManagerDidDisconnectWithError (no error) on the caller's thread.
    void disconnect();

    // Queues one message; true means queued, not delivered. Messages queued while not
    // connected are dropped without a report.
    bool sendTextMessage(const std::string& message, const std::string& protocolNamespace);
    bool sendTextMessage(const std::string& message, const std::string& protocolNamespace,
                         const std::string& sourceId, const std::string& destinationId);

    // False, changing nothing, when a channel already serves that namespace. Otherwise the
    // channel is registered, gets this manager, and its didConnect runs at once.
    bool addChannel(const std::shared_ptr<OCCastChannel>& channel);
    bool removeChannel(const std::shared_ptr<OCCastChannel>& channel);
    std::shared_ptr<OCCastChannel> channelForNamespace(const std::string& protocolNamespace) const;

    // Receiver commands, sent through the receiver channel (false without one). LAUNCH and
    // STOP take their request id from the heartbeat channel (false without one).
    bool launchApplication(const std::string& applicationID);
    bool stopApplication();
    bool stopApplicationWithSessionID(const std::string& sessionID);
    bool setVolume(float level);
    bool setMuted(bool muted);
    bool requestDeviceStatus();
    // Not offered by this connection: always false.
    bool launchApplication(const std::string& applicationID, bool relaunchIfRunning);
    bool joinApplication(const std::string& applicationID);
    bool joinApplication(const std::string& applicationID, const std::string& sessionID);
    bool leaveApplication();

    // Compact JSON text; text that is not valid UTF-8 is repaired rather than refused.
    static std::string convert2Json(const nlohmann::json& object);

    // Adds a new heartbeat channel (done by the opening sequence).
    void prepareBaseChannels();

    // Runs work on the work queue: later / and wait for it (inline when already there) /
    // after a delay measured on the timer loop's clock.
    void executeWork(Work work);
    void executeWorkAndWait(Work work);
    platform::TimerHandle executeWorkAfter(platform::Clock::duration delay, Work work);
    bool isOnWorkQueue() const;

    bool connected() const { return connected_.load(); }
    bool isConnectedToApp() const { return false; }
    bool isReconnecting() const { return false; }
    double reconnectTimeout() const { return reconnectTimeout_.load(); }
    void setReconnectTimeout(double seconds) { reconnectTimeout_.store(seconds); }
    const std::shared_ptr<OCDevice>& device() const { return device_; }
    const std::string& clientPackageName() const { return clientPackageName_; }

    std::shared_ptr<OCDeviceManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<OCDeviceManagerDelegate> delegate);

private:
    struct Link;

    OCDeviceManager(std::shared_ptr<OCDevice> device, std::string clientPackageName, Options options);

    // All on the work queue.
    void open();
    void streamsDidOpen();
    void startReading();
    void didReadBytes(const uint8_t* data, size_t size);
    void didReceiveFrame(const uint8_t* body, size_t length);
    void streamErrorOccurred(const std::string& reason);
    void streamEndEncountered();
    void enqueueWrite(std::string frame);
    void writeNext();
    void closeLink();

    bool sendReceiverCommand(const nlohmann::json& command);
    std::optional<int64_t> nextHeartbeatRequestNumber();

    const std::shared_ptr<OCDevice> device_;
    const std::string clientPackageName_;
    platform::RunLoop& timerLoop_;
    const std::shared_ptr<Link> link_;

    std::atomic<bool> connected_{false};
    std::atomic<double> reconnectTimeout_{0};

    mutable std::mutex mutex_;
    std::weak_ptr<OCDeviceManagerDelegate> delegate_;
    std::map<std::string, std::shared_ptr<OCCastChannel>> channels_;
};

}  // namespace orv
