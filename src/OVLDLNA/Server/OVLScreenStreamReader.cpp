#include "OVLDLNA/Server/OVLScreenStreamReader.h"

#include "OVLDLNA/HLS/OVLHLSClientContext.h"

namespace orv {

OVLScreenStreamReader::OVLScreenStreamReader(std::shared_ptr<OVLHLSClientContext> context,
                                             std::shared_ptr<OVLStreamingDelegate> streamSource)
    : context_(std::move(context)),
      streamSource_(std::move(streamSource)),
      queue_(std::make_shared<platform::SerialQueue>("OVLScreenStreamReader")) {}

bool OVLScreenStreamReader::readDataOfLength(uint64_t length, DataCompletion completion) {
    if (!streamSource_ || pulling_->exchange(true)) return false;
    // The task holds its queue: a response that goes away mid-pull never waits for the pull.
    queue_->async([queue = queue_, source = streamSource_, pulling = pulling_, length,
                   completion = std::move(completion)] {
        const bool asked = source->readDataOfLength(length, [pulling, completion](platform::Bytes data, bool flag) {
            pulling->store(false);
            if (completion) completion(std::move(data), flag);
        });
        // A delegate without the pull never answers: the receiver gets no body.
        (void)asked;
        (void)queue;
    });
    return true;
}

bool OVLScreenStreamReader::isIdle() const { return streamSource_ && streamSource_->liveStreamIsIdle().value_or(false); }

void OVLScreenStreamReader::resetStream() {
    if (streamSource_) streamSource_->resetLiveStream();
}

}  // namespace orv
