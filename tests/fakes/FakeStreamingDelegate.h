#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "OVLDLNA/Server/OVLStreamingDelegate.h"
#include "platform/SerialQueue.h"
#include "fakes/WaitUntil.h"

namespace orv::fakes {

// Stands in for the mirroring engine: hands each pull the oldest queued fragment, or
// keeps the completion until the next fragment is pushed, and calls it on its own
// fragment output queue, as the engine does.
class FakeStreamingDelegate : public OVLStreamingDelegate {
public:
    struct Fragment {
        platform::Bytes bytes;
        uint64_t startCTS = 0;
        uint64_t duration = 0;
        uint64_t sequenceNumber = 0;
        uint64_t flags = 0;
        // Anything but Fragment ends the receiver's stream.
        CMAFPullStatus status = CMAFPullStatus::Fragment;

        CMAFFragment record() const {
            return {bytes, int64_t(startCTS), int64_t(duration), int64_t(sequenceNumber), int64_t(flags)};
        }
    };

    // A lookup that does not own the delegate, like the SDK's: a held completion keeps
    // its response alive, so an owning lookup would keep both alive for ever.
    static std::function<std::shared_ptr<OVLStreamingDelegate>()> lookup(const std::shared_ptr<OVLStreamingDelegate>& d) {
        return [weak = std::weak_ptr<OVLStreamingDelegate>(d)] { return weak.lock(); };
    }

    FakeStreamingDelegate();
    ~FakeStreamingDelegate() override;

    bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFCompletion completion) override;
    void willStartCMAFStream() override {
        std::lock_guard lock(mutex_);
        ++streamStarts_;
    }
    int streamStarts() const {
        std::lock_guard lock(mutex_);
        return streamStarts_;
    }
    std::optional<bool> willRespondWithResponse(const std::string& path) override;
    std::shared_ptr<OVLHTTPResponse> responseForPath(const std::string& path,
                                                     const std::shared_ptr<OVLHTTPConnection>& connection,
                                                     bool shouldResetPosition) override;

    void push(Fragment fragment);
    // Completes a kept completion now, on this thread (a late engine).
    bool completeHeldPullNow(Fragment fragment);
    int pullCount() const;
    uint64_t lastMaxLength() const;
    bool waitForPulls(int count, std::chrono::milliseconds limit = kPatience);

    // Optional answers for the path hooks; unset means "not implemented".
    std::function<bool(const std::string&)> willRespond;
    std::function<std::shared_ptr<OVLHTTPResponse>(const std::string&, const std::shared_ptr<OVLHTTPConnection>&, bool)>
        respond;

private:
    void deliver(CMAFCompletion completion, Fragment fragment);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Fragment> queued_;
    CMAFCompletion held_;
    int pulls_ = 0;
    int streamStarts_ = 0;
    uint64_t lastMaxLength_ = 0;
    std::unique_ptr<platform::SerialQueue> output_;
};

}  // namespace orv::fakes
