#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orv {

class OCDeviceManager;

// The sender's end of one namespace on a Cast connection. A channel is registered with one
// OCDeviceManager (addChannel), which hands it every text payload of its namespace on the
// connection's work queue; what it sends goes out through that manager.
//
// Thread safety: every method may be called from any thread. Sends only queue the write.
class OCCastChannel : public std::enable_shared_from_this<OCCastChannel> {
public:
    explicit OCCastChannel(std::string protocolNamespace);
    virtual ~OCCastChannel() = default;
    OCCastChannel(const OCCastChannel&) = delete;
    OCCastChannel& operator=(const OCCastChannel&) = delete;

    // Called by the device manager with every payload of this namespace, whatever its source
    // and destination ids. The base ignores it.
    virtual void didReceiveTextMessage(const std::string& message);
    // Called by the device manager right after it registered / unregistered the channel.
    virtual void didConnect() {}
    virtual void didDisconnect() {}

    // Queues the text on this channel's namespace from sourceId() to destinationId(). False,
    // sending nothing, while the channel belongs to no (live) device manager; true says only
    // that the write was queued.
    bool sendTextMessage(const std::string& message);

    // 1, 2, 3... per channel.
    int64_t generateRequestID();
    int64_t generateRequestNumber() { return generateRequestID(); }

    const std::string& protocolNamespace() const { return protocolNamespace_; }
    // Always false: the connection state lives in the device manager.
    bool isConnected() const { return false; }

    std::string sourceId() const;
    void setSourceId(std::string sourceId);
    std::string destinationId() const;
    void setDestinationId(std::string destinationId);

    std::shared_ptr<OCDeviceManager> deviceManager() const;
    // Set and cleared by the device manager only.
    void setDeviceManager(std::weak_ptr<OCDeviceManager> deviceManager);

private:
    const std::string protocolNamespace_;
    std::atomic<int64_t> nextRequestID_{1};
    mutable std::mutex mutex_;
    std::string sourceId_;
    std::string destinationId_;
    std::weak_ptr<OCDeviceManager> deviceManager_;
};

}  // namespace orv
