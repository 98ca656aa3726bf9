/*
 * Shared plumbing of the two H.264 encoders. It picks the implementation, keeps the packager
 * outputs under a mutex, and forwards each compressed frame to the output of its road. Each
 * delivery copies the outputs under the lock, so setOutputs may run on another thread.
 * stopOperation raises an observable flag, after which every didCompressFrame returns without
 * delivering.
 */
#include "app/pipeline/H264Encoder.h"

#include <fmt/format.h>

#include <typeinfo>

#include "OVLCommon/OVLLogger.h"
#include "app/pipeline/H264EncoderVT.h"
#include "app/pipeline/H264EncoderX264.h"

namespace orv {

std::shared_ptr<H264Encoder> H264Encoder::createEncoderWithVideoToolbox(
    bool useVideoToolbox, bool hwAccelerated, const VideoSettings& videoSettings,
    const H264EncoderContext& context) {
    // The session-encoder path can return null; the libx264 path always returns an instance.
    if (useVideoToolbox) return H264EncoderVT::initWithVideoSettings(videoSettings, hwAccelerated, context);
    return std::make_shared<H264EncoderX264>(videoSettings, context);
}

H264Encoder::H264Encoder(H264EncoderContext context) : context_(std::move(context)) {}

H264Encoder::~H264Encoder() { stopOperation(); }

// An exact type match, so a class derived from H264EncoderX264 would answer false.
bool H264Encoder::isX264Encoder() const { return typeid(*this) == typeid(H264EncoderX264); }

// The base encodes nothing; only subclasses produce output.
void H264Encoder::encodeFrameWithPixelBuffer(std::shared_ptr<const platform::PixelBuffer>, uint64_t, uint64_t, bool) {}

void H264Encoder::setDataRateSettings(const DataRateSettings&) {}

// Called from the destructor, this resolves to H264Encoder's own version, as virtual calls do
// during destruction.
void H264Encoder::stopOperation() { terminateOperation_.set(true); }

void H264Encoder::setOutputs(std::shared_ptr<FFmpegMuxerVideoInput> muxer,
                             std::shared_ptr<MPEG2TSVideoInput> tsPackager) {
    std::lock_guard lock(outputsMutex_);
    outputs_ = Outputs{std::move(muxer), std::move(tsPackager)};
}

H264Encoder::Outputs H264Encoder::outputs() const {
    std::lock_guard lock(outputsMutex_);
    return outputs_;
}

bool H264Encoder::takeForcedKeyFrame(bool isNewHLSSegment, const Outputs& outputs) {
    // Both take calls run on every frame, so requests pending in both packagers are consumed by
    // the same key frame.
    bool force = isNewHLSSegment;
    if (outputs.muxer && outputs.muxer->takeForceKeyFrameOnce()) force = true;
    if (outputs.tsPackager && outputs.tsPackager->takeForceKeyFrameOnce()) force = true;
    return force;
}

void H264Encoder::didCompressFrame(std::vector<uint8_t> bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                                   bool isNewHLSSegment) {
    if (terminateOperation()) return;
    // A copy taken under the lock keeps the packager alive for this delivery even if setOutputs
    // replaces it.
    auto ts = outputs().tsPackager;
    if (!ts) return;
    // Without a frame manager the access unit is dropped, but a non-HLS receiver is still
    // packetized.
    if (ts->hasFrameManager())
        ts->pushVideoFrame(std::move(bytes), captureTimeNSec, ptsNSec, isNewHLSSegment);
    // HLS receivers packetize on their segment pulls.
    if (!context().config.isHLS()) ts->packetizeAvailableData(0);
}

void H264Encoder::didCompressFrame(const H264SampleBuffer& sample) {
    if (terminateOperation()) return;
    auto muxer = outputs().muxer;
    if (!muxer) {
        OVLLogMessage(this, fmt::format("ERROR: No muxer in {}", "-[H264Encoder didCompressFrame:]"));
        return;
    }
    muxer->pushVideoFrame(sample);
}

void H264Encoder::didCompressFrame(std::vector<uint8_t> bytes, uint64_t captureTimeNSec, uint64_t ptsNSec,
                                   std::vector<uint8_t> extradata, bool isKeyframe) {
    if (terminateOperation()) return;
    auto muxer = outputs().muxer;
    if (!muxer) {
        OVLLogMessage(
            this, fmt::format("ERROR: No muxer in {}",
                              "-[H264Encoder didCompressFrame:bytes:captureTime:pts:extradata:isKeyframe:]"));
        return;
    }
    muxer->pushVideoFrame(std::move(bytes), captureTimeNSec, ptsNSec, std::move(extradata), isKeyframe);
}

}  // namespace orv
