/*
 * Runs a grabbing loop that pulls segments from a delegate's read callback and keeps them in a
 * sliding window that is looked up by key. startScreenGrabbing opens the window and posts the
 * first pass onto a serial queue. Each pass reads one segment, places it and posts the next pass,
 * until stopScreenGrabbing clears the flag and the following pass drops the window. While no
 * window exists, every lookup answers empty and placing does nothing. One mutex guards the window
 * and the delegate, and delegate callbacks are copied out and run without it.
 */
#include "OVLDLNA/HLS/OVLHLSHandler.h"

#include <cassert>
#include <chrono>

#include "OVLCommon/OVLLogger.h"
#include "platform/SerialQueue.h"

namespace orv {

OVLHLSHandler::OVLHLSHandler() = default;

OVLHLSHandler::~OVLHLSHandler() = default;

void OVLHLSHandler::setSegmentSource(SegmentSource source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

void OVLHLSHandler::setGrabbingQueue(std::shared_ptr<platform::RunLoop> queue) {
    std::lock_guard lock(mutex_);
    serialDispatchQueue_ = std::move(queue);
}

std::shared_ptr<platform::RunLoop> OVLHLSHandler::grabbingQueue() {
    std::lock_guard lock(mutex_);
    if (!serialDispatchQueue_)
        serialDispatchQueue_ = std::make_shared<platform::SerialQueue>("com.orvanelle.HLSScreenGrabberQueue");
    return serialDispatchQueue_;
}

// Half-second segments while initialManifest() holds, one second afterwards.
float OVLHLSHandler::durationForThinStream(uint64_t) const { return initialManifest() ? 0.5f : 1.0f; }

std::vector<platform::Value> OVLHLSHandler::getKeysAndDurationForDataSegments() {
    std::vector<platform::Value> out;
    std::lock_guard lock(mutex_);
    if (!dataSegmentArray_) return out;
    for (const auto& segment : *dataSegmentArray_) {
        platform::ValueDictionary entry;
        entry.set("Key", platform::Value(segment->key()));
        entry.set("Duration", platform::Value(segment->duration()));
        out.emplace_back(std::move(entry));
    }
    return out;
}

std::vector<std::string> OVLHLSHandler::getKeysForDataSegments() {
    std::vector<std::string> keys;
    std::lock_guard lock(mutex_);
    if (!dataSegmentArray_) return keys;
    for (const auto& segment : *dataSegmentArray_) keys.push_back(segment->key());
    return keys;
}

void OVLHLSHandler::initialClear() {
    // Only the first call after the initial-manifest flag is set runs the clear, and that call
    // turns the flag off.
    if (!initialManifest_.exchange(false)) return;
    std::function<void()> clear;
    {
        std::lock_guard lock(mutex_);
        clear = source_.HLSInitialClear;
    }
    if (clear) clear();
}

void OVLHLSHandler::placeStreamData(std::shared_ptr<OVLHLSStreamDataContainer> container) {
    if (!container) return;
    std::lock_guard lock(mutex_);
    if (!dataSegmentArray_) return;  // grabbing has ended: nothing to place into
    auto& window = *dataSegmentArray_;
    // Initial segments are appended without trimming. Any other segment is appended below the
    // limit, and then the front is dropped while the window is at the limit, each drop advancing
    // the sequence number. With a limit of 5, a window of 4 taking one more reaches 5, drops its
    // first and keeps 4.
    if (container->initial()) {
        window.push_back(std::move(container));
        return;
    }
    if (window.size() < kWindowLimit) window.push_back(std::move(container));
    while (window.size() >= kWindowLimit) {
        ++playlistSequencNumber_;
        window.erase(window.begin());
    }
}

std::optional<platform::Bytes> OVLHLSHandler::streamElementWithKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!dataSegmentArray_) return std::nullopt;
    for (const auto& segment : *dataSegmentArray_)
        if (segment->key() == key) return segment->theData();
    return std::nullopt;
}

double OVLHLSHandler::durationForElementWithKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!dataSegmentArray_) return 0;
    for (const auto& segment : *dataSegmentArray_)
        if (segment->key() == key) return double(float(segment->duration()));
    return 0;
}

void OVLHLSHandler::deleteElemenWithKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!dataSegmentArray_) return;
    auto& window = *dataSegmentArray_;
    for (auto it = window.begin(); it != window.end(); ++it) {
        if ((*it)->key() != key) continue;
        // The playlist numbers its segments from the window's first one.
        if (it == window.begin()) ++playlistSequencNumber_;
        window.erase(it);
        return;
    }
}

std::shared_ptr<OVLHLSStreamDataContainer> OVLHLSHandler::readStream(double seconds) {
    // The delegate's callback runs without the lock, so it may call back into this store. It gets
    // the wanted duration by reference and may change it to the length it read, and the container
    // keeps that length.
    std::function<std::optional<platform::Bytes>(double&)> read;
    {
        std::lock_guard lock(mutex_);
        read = source_.readDataSegmentOfDuration;
    }
    double duration = seconds;
    auto data = read ? read(duration) : std::nullopt;
    if (!data) return nullptr;
    return std::make_shared<OVLHLSStreamDataContainer>(std::move(*data), duration, initialManifest());
}

void OVLHLSHandler::readNextSegmentForHLS() {
    // A stopped loop drops the window here and posts no further pass.
    if (!shouldContinueDataGrabbingForHLS()) {
        cleanup();
        return;
    }
    const double wanted = durationForThinStream(0);
    auto container = readStream(wanted);
    if (container) placeStreamData(container);
    auto again = nextPass();
    // The delegate sets the pace; one that has nothing is asked again a segment later
    // rather than in a busy loop.
    if (container) grabbingQueue()->post(again);
    else grabbingQueue()->scheduleAfter(std::chrono::duration_cast<platform::Clock::duration>(std::chrono::duration<double>(wanted)), again);
}

void OVLHLSHandler::cleanup() {
    std::lock_guard lock(mutex_);
    dataSegmentArray_.reset();
}

void OVLHLSHandler::startScreenGrabbing() {
    {
        std::lock_guard lock(mutex_);
        // Every start gets a fresh window and sequence number. A loop that is already running
        // keeps going and fills the new window.
        dataSegmentArray_.emplace();
    }
    playlistSequencNumber_ = 0;
    if (shouldContinueDataGrabbingForHLS_.exchange(true)) return;  // the loop runs already
    grabbingQueue()->post(nextPass());
}

std::function<void()> OVLHLSHandler::nextPass() {
    std::weak_ptr<OVLHLSHandler> weak = weak_from_this();
    assert(!weak.expired() && "a store grabs only while a shared pointer owns it");
    // Held for the whole pass, the delegate's read included: a store never goes mid-pass.
    return [weak] {
        if (auto self = weak.lock()) self->readNextSegmentForHLS();
    };
}

// Only clears the flag: the window stays until the next pass sees it.
void OVLHLSHandler::stopScreenGrabbing() { shouldContinueDataGrabbingForHLS_ = false; }

}  // namespace orv
