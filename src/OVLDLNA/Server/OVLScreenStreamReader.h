#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "OVLDLNA/Server/OVLStreamingDelegate.h"
#include "platform/SerialQueue.h"

namespace orv {

class OVLHLSClientContext;

// Pulls live MPEG-TS for a screen response from the SDK delegate. The delegate's pull
// blocks until the packager has data, so it runs on a queue of its own, never on the
// server's strand; one pull at a time.
class OVLScreenStreamReader {
public:
    using DataCompletion = OVLStreamingDelegate::DataCompletion;

    OVLScreenStreamReader(std::shared_ptr<OVLHLSClientContext> context,
                          std::shared_ptr<OVLStreamingDelegate> streamSource);

    // False when a pull is already outstanding (nothing is asked then).
    bool readDataOfLength(uint64_t length, DataCompletion completion);
    bool isIdle() const;
    void resetStream();

    std::shared_ptr<OVLHLSClientContext> clientContext() const { return context_; }

private:
    std::shared_ptr<OVLHLSClientContext> context_;
    std::shared_ptr<OVLStreamingDelegate> streamSource_;
    std::shared_ptr<std::atomic<bool>> pulling_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::SerialQueue> queue_;
};

}  // namespace orv
