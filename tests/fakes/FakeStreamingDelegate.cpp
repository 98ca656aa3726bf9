/*
 * Implements the fragment handoff. Each pull takes the oldest queued fragment or, if none is
 * queued, is held until push supplies one. Deliveries run on a private serial queue, so
 * completions arrive on another thread, while completeHeldPullNow runs one on the caller's thread.
 * One mutex guards the queue, the held completion and the counters, and a condition variable wakes
 * waitForPulls.
 */
#include "fakes/FakeStreamingDelegate.h"

namespace orv::fakes {

FakeStreamingDelegate::FakeStreamingDelegate()
    : output_(std::make_unique<platform::SerialQueue>("cmaf-out")) {}

// Releases the output queue in the body, before any member is destroyed.
FakeStreamingDelegate::~FakeStreamingDelegate() { output_.reset(); }

bool FakeStreamingDelegate::readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFCompletion completion) {
    std::lock_guard lock(mutex_);
    ++pulls_;
    lastMaxLength_ = maxLength;
    // Only one completion is held: a second pull while one waits replaces it, and the earlier one
    // is dropped.
    if (!queued_.empty()) {
        Fragment f = std::move(queued_.front());
        queued_.pop_front();
        deliver(std::move(completion), std::move(f));
    } else {
        held_ = std::move(completion);
    }
    // Wakes waitForPulls after every pull so it rechecks the count.
    changed_.notify_all();
    // Always answers true, whether a fragment was ready or not.
    return true;
}

void FakeStreamingDelegate::deliver(CMAFCompletion completion, Fragment f) {
    output_->async([completion = std::move(completion), f = std::move(f)]() mutable {
        completion(f.status, f.record());
    });
}

void FakeStreamingDelegate::push(Fragment fragment) {
    std::lock_guard lock(mutex_);
    // Fragments go out in push order, either to the waiting pull or to the back of the queue.
    if (held_) {
        deliver(std::move(held_), std::move(fragment));
        // Cleared explicitly because a moved-from std::function is not guaranteed empty, and later
        // checks of held_ need it empty.
        held_ = nullptr;
    } else {
        queued_.push_back(std::move(fragment));
    }
}

// Takes the held completion under the lock but calls it after releasing, so a completion that
// pulls again does not deadlock; with nothing held it returns false and the fragment is discarded.
bool FakeStreamingDelegate::completeHeldPullNow(Fragment f) {
    CMAFCompletion completion;
    {
        std::lock_guard lock(mutex_);
        completion = std::move(held_);
        held_ = nullptr;
    }
    if (!completion) return false;
    completion(f.status, f.record());
    return true;
}

int FakeStreamingDelegate::pullCount() const {
    std::lock_guard lock(mutex_);
    return pulls_;
}

uint64_t FakeStreamingDelegate::lastMaxLength() const {
    std::lock_guard lock(mutex_);
    return lastMaxLength_;
}

bool FakeStreamingDelegate::waitForPulls(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts pulls made before the call too: after two pulls, waitForPulls(2) returns true at
    // once; it returns false on timeout.
    return changed_.wait_for(lock, limit, [&] { return pulls_ >= count; });
}

std::optional<bool> FakeStreamingDelegate::willRespondWithResponse(const std::string& path) {
    // Without a willRespond answer the hook reports nullopt.
    if (!willRespond) return std::nullopt;
    return willRespond(path);
}

std::shared_ptr<OVLHTTPResponse> FakeStreamingDelegate::responseForPath(
    const std::string& path, const std::shared_ptr<OVLHTTPConnection>& connection, bool shouldResetPosition) {
    // Without a respond answer there is no response.
    return respond ? respond(path, connection, shouldResetPosition) : nullptr;
}

}  // namespace orv::fakes
