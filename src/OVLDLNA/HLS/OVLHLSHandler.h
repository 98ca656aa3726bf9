#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/HLS/OVLHLSStreamDataContainer.h"
#include "OVLDLNA/Server/OVLLiveSegmentStore.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

// The live HLS segment store: a grabbing loop on its own queue asks the SDK delegate for one
// short MPEG-TS segment after another and keeps a sliding window of them for the
// "/orvano_streaming" and "/thinstream" routes. Each pass of the loop holds the store while
// it runs, so only a store owned by a shared pointer grabs, and its last owner may let it go
// on the grabbing queue.
class OVLHLSHandler : public OVLLiveSegmentStore, public std::enable_shared_from_this<OVLHLSHandler> {
public:
    // What the store asks of the SDK delegate; the SDK installs it.
    struct SegmentSource {
        // MPEG-TS of about `duration` seconds; sets `duration` to what the bytes cover.
        std::function<std::optional<platform::Bytes>(double& duration)> readDataSegmentOfDuration;
        std::function<void()> HLSInitialClear;
    };
    static constexpr size_t kWindowLimit = 30;

    OVLHLSHandler();
    ~OVLHLSHandler() override;

    void setSegmentSource(SegmentSource source);
    // Where the grabbing loop runs; a serial queue of its own by default.
    void setGrabbingQueue(std::shared_ptr<platform::RunLoop> queue);

    float durationForThinStream(uint64_t ignored) const;
    std::vector<platform::Value> getKeysAndDurationForDataSegments();
    std::vector<std::string> getKeysForDataSegments() override;
    void initialClear() override;
    void placeStreamData(std::shared_ptr<OVLHLSStreamDataContainer> container);
    std::optional<platform::Bytes> streamElementWithKey(const std::string& key) override;
    double durationForElementWithKey(const std::string& key) override;
    int64_t playlistSequencNumber() override { return playlistSequencNumber_.load(); }
    void deleteElemenWithKey(const std::string& key);
    std::shared_ptr<OVLHLSStreamDataContainer> readStream(double seconds);
    void readNextSegmentForHLS();
    void cleanup();
    void startScreenGrabbing();
    // Ends the grabbing loop after its current segment; harmless when nothing is grabbed.
    virtual void stopScreenGrabbing();

    bool shouldContinueDataGrabbingForHLS() const { return shouldContinueDataGrabbingForHLS_.load(); }
    bool initialManifest() const { return initialManifest_.load(); }

private:
    std::shared_ptr<platform::RunLoop> grabbingQueue();
    std::function<void()> nextPass();

    std::atomic<bool> shouldContinueDataGrabbingForHLS_{false};
    std::atomic<bool> initialManifest_{true};
    std::atomic<int64_t> playlistSequencNumber_{0};
    mutable std::mutex mutex_;
    std::optional<std::vector<std::shared_ptr<OVLHLSStreamDataContainer>>> dataSegmentArray_;  // none until grabbing
    SegmentSource source_;
    std::shared_ptr<platform::RunLoop> serialDispatchQueue_;
};

}  // namespace orv
