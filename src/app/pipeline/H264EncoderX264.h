#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/pipeline/H264Encoder.h"
#include "app/pipeline/NV12LetterboxScaler.h"

extern "C" {
#include <x264.h>
}

namespace orv {

// Software H.264 encoder on libx264: low latency, every picture yields its access unit at
// once.
class H264EncoderX264 final : public H264Encoder {
public:
    H264EncoderX264(const VideoSettings& videoSettings, H264EncoderContext context);
    ~H264EncoderX264() override;

    // Opens libx264 with the session's rules; closes an open encoder first. Answers whether
    // an encoder is open afterwards.
    bool initializeEncoder();
    void unInitializeEncoder();
    bool isEncoderOpen() const { return encoder_ != nullptr; }

    uint32_t streamWidth() const override { return videoSettings_.width; }
    uint32_t streamHeight() const override { return videoSettings_.height; }
    uint32_t maxKeyFrameInterval() const override { return videoSettings_.maxKeyFrameInterval; }

    void encodeFrameWithPixelBuffer(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                                    uint64_t captureTimeNSec, uint64_t ptsNSec, bool isNewHLSSegment) override;
    // Taken only by kinds whose stream crosses a link of bounded pace; applied before the next
    // frame. Every other kind keeps the fixed rate the encoder was opened with.
    void setDataRateSettings(const DataRateSettings& settings) override;

    // The parameters libx264 was opened with (for inspection).
    const x264_param_t& parameters() const { return parameters_; }

private:
    // The link's share of the rate control: the tier's average, its maximum as a ceiling
    // (also with CRF), no filler.
    void applyLinkDataRate(x264_param_t& p, const DataRateSettings& rate) const;

    x264_t* encoder_ = nullptr;
    std::mutex rateMutex_;  // guards pendingRate_
    std::optional<DataRateSettings> pendingRate_;
    VideoSettings videoSettings_;
    x264_param_t parameters_{};
    bool parametersSet_ = false;
    // SPS and PPS of the open encoder, each behind a start code: the muxer's extradata.
    std::vector<uint8_t> parameterSets_;
    NV12LetterboxScaler scaler_;
};

// Builds the libx264 input picture on the frame's own planes (no pixel copy). False unless
// the frame is NV12 with both planes present and non-empty.
bool x264PictureFromCVPixelBuffer(const platform::PixelBuffer& pixelBuffer, x264_picture_t& picture);

}  // namespace orv
