#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/pipeline/H264CompressionSession.h"
#include "app/pipeline/H264Encoder.h"

namespace orv {

// Bookkeeping of the delivered bytes of the current one-second period (MPEG-TS filler).
struct DataRateControlPeriod {
    uint64_t startTime = 0;  // PTS ns; 0 = no period yet
    uint64_t deliveredBytes = 0;
};

// Session encoder: hardware H.264 through a compression session (VA-API on this platform).
// On the MPEG-TS road it writes each access unit as Annex B itself and holds the stream
// above the minimum data rate with filler data.
class H264EncoderVT final : public H264Encoder {
public:
    using SessionMaker = std::function<std::unique_ptr<H264CompressionSession>(
        uint32_t width, uint32_t height, bool hwAccelerated,
        H264CompressionSession::OutputCallback callback)>;

    static void logSupportedEncoders();
    static bool isHWAcceleratedEncoderAvailable();

    // Nothing when the session cannot be created. `sessionMaker` defaults to the FFmpeg session.
    static std::shared_ptr<H264EncoderVT> initWithVideoSettings(
        const VideoSettings& videoSettings, bool hwAccelerated,
        H264EncoderContext context, SessionMaker sessionMaker = {});
    ~H264EncoderVT() override;

    bool isHWAccelerated() const override { return isHWAccelerated_; }
    uint32_t streamWidth() const override { return videoSettings_.width; }
    uint32_t streamHeight() const override { return videoSettings_.height; }
    uint32_t maxKeyFrameInterval() const override { return videoSettings_.maxKeyFrameInterval; }

    void encodeFrameWithPixelBuffer(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                                    uint64_t captureTimeNSec, uint64_t ptsNSec, bool isNewHLSSegment) override;
    void setDataRateSettings(const DataRateSettings& settings) override;

    // The session's output callback.
    void compressionOutput(int status, uint32_t infoFlags, const H264SampleBuffer* sample,
                           const H264CompressionSession::FrameContext& frameContext);

    // MPEG-TS filler: the filler bytes owed with a frame of `size` bytes at `pts`.
    uint64_t fillerBytesForFrameOfSize(uint64_t size, uint64_t pts);
    void resetDataRateControlForPTS(uint64_t pts);
    // Appends a filler NAL unit with `n` payload bytes; answers the bytes written.
    uint64_t writeH264FillerDataBytes(uint64_t n, std::vector<uint8_t>& destination);
    void deliverH264FillerDataBytes(uint64_t n, uint64_t captureTimeNSec, uint64_t ptsNSec);

    void updateEncodingSessionDataRate();
    void stop();

    DataRateSettings currentDataRateSettings() const;
    DataRateControlPeriod currentPeriod() const;
    uint32_t nFailedFramesInRow() const { return nFailedFramesInRow_; }
    bool hasSession() const;

private:
    H264EncoderVT(const VideoSettings& videoSettings, bool hwAccelerated,
                  H264EncoderContext context);

    // The 400 ms shift of non-CMAF input times, taken off again at the output.
    static constexpr uint64_t kTSPresentationShiftNSec = 400'000'000;
    static constexpr uint32_t kMaxFailedFramesInRow = 10;

    const VideoSettings videoSettings_;
    bool isHWAccelerated_;
    uint32_t nFailedFramesInRow_ = 0;  // frame pump queue only

    mutable std::mutex sessionMutex_;
    // Guarded by sessionMutex_, which is never held while the session works: its output
    // comes back into this encoder and goes on to the packagers.
    std::shared_ptr<H264CompressionSession> encodingSession_;

    mutable std::mutex rateMutex_;
    DataRateSettings currentDataRateSettings_;
    DataRateControlPeriod currentPeriod_;
};

}  // namespace orv
