#include "app/pipeline/H264EncoderX264.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLReceiverKinds.h"

namespace orv {

namespace {
constexpr float kCRF = 28.0f;
constexpr float kCRFMax = 35.0f;
// Two slice threads: about the CPU of one on a screen's content with half the encode time,
// so 1080p holds 30 fps on a 2-core machine. libx264's automatic count grows with the cores
// (a slice per core), and every slice thread is woken for every frame, repeats included.
constexpr int kEncoderThreads = 2;
// Samsung DLNA TVs misjudge the stream timing unless it announces 10 frames per second.
constexpr int kSamsungTVFrameRate = 10;
// Capture hands over full-range NV12 converted with the BT.601 (JPEG) matrix from sRGB
// screens; the stream says so, or receivers crush blacks and clip whites.
constexpr int kColourPrimariesBT709 = 1;
constexpr int kTransferBT709 = 1;
constexpr int kMatrixSMPTE170M = 6;
}  // namespace

bool x264PictureFromCVPixelBuffer(const platform::PixelBuffer& pixelBuffer, x264_picture_t& picture) {
    if (pixelBuffer.format() != platform::PixelFormat::kNV12FullRange) return false;
    const uint8_t* planeY = pixelBuffer.baseAddressOfPlane(0);
    const uint8_t* planeUV = pixelBuffer.baseAddressOfPlane(1);
    if (!planeY || !planeUV) return false;
    if (size_t(pixelBuffer.bytesPerRowOfPlane(0)) * size_t(pixelBuffer.heightOfPlane(0)) == 0 ||
        size_t(pixelBuffer.bytesPerRowOfPlane(1)) * size_t(pixelBuffer.heightOfPlane(1)) == 0)
        return false;
    x264_picture_init(&picture);
    picture.i_type = X264_TYPE_P;
    picture.img.i_csp = X264_CSP_NV12;
    picture.img.i_plane = 2;
    picture.img.i_stride[0] = pixelBuffer.bytesPerRowOfPlane(0);
    picture.img.i_stride[1] = pixelBuffer.bytesPerRowOfPlane(1);
    // libx264 only reads the input planes.
    picture.img.plane[0] = const_cast<uint8_t*>(planeY);
    picture.img.plane[1] = const_cast<uint8_t*>(planeUV);
    return true;
}

H264EncoderX264::H264EncoderX264(const VideoSettings& videoSettings,
                                 H264EncoderContext context)
    : H264Encoder(std::move(context)),
      videoSettings_(videoSettings),
      scaler_(videoSettings.width, videoSettings.height) {
    if (!initializeEncoder()) {
        // Nothing may reach the missing encoder: stop here and let the session end.
        stopOperation();
        if (auto up = upstream())
            up->h264EncoderDidFail(fmt::format("Failed to create H264 encoder for the {} x {} stream",
                                                videoSettings_.width, videoSettings_.height));
    }
}

H264EncoderX264::~H264EncoderX264() {
    unInitializeEncoder();
    if (parametersSet_) x264_param_cleanup(&parameters_);
}

bool H264EncoderX264::initializeEncoder() {
    unInitializeEncoder();
    x264_param_t& p = parameters_;
    // The parameter record owns strings of its own; the open encoder keeps copies.
    if (parametersSet_) x264_param_cleanup(&p);
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    parametersSet_ = true;
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = kEncoderThreads;
    p.i_width = int(videoSettings_.width);
    p.i_height = int(videoSettings_.height);
    p.i_fps_num = videoSettings_.framesPerSecond;
    if (context().config.kind.stream.pinsEncoderFrameRate)
        p.i_fps_num = kSamsungTVFrameRate;
    p.b_intra_refresh = videoSettings_.dataRateX264.intraRefresh ? 1 : 0;
    p.b_aud = 1;
    p.b_repeat_headers = 1;
    p.b_cabac = 0;
    p.vui.b_fullrange = 1;
    p.vui.i_colorprim = kColourPrimariesBT709;
    p.vui.i_transfer = kTransferBT709;
    p.vui.i_colmatrix = kMatrixSMPTE170M;
    if (videoSettings_.dataRateX264.useCRF) {
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = kCRF;
        p.rc.f_rf_constant_max = kCRFMax;
    } else {
        const uint32_t vbv = videoSettings_.dataRateX264.vbvBufferSize;
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_vbv_buffer_size = int(vbv);
        p.rc.i_bitrate =
            int(vbv * videoSettings_.framesPerSecond * videoSettings_.dataRateX264.bitrateFactor);
        p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
        p.rc.b_filler = 1;
    }
    if (context().config.kind.stream.linkMaxBytesPerSecond) applyLinkDataRate(p, videoSettings_.dataRateVT);
    if (x264_param_apply_profile(&p, "main") == 0) encoder_ = x264_encoder_open(&p);
    if (!encoder_) {
        OVLLogMessage(this, fmt::format("ERROR: Failed to create H264 encoder for the {} x {} stream!",
                                        videoSettings_.width, videoSettings_.height));
        return false;
    }
    // The parameter sets stay the same while the encoder is open: built once, not per frame.
    parameterSets_.clear();
    x264_nal_t* headers = nullptr;
    int headerCount = 0;
    if (x264_encoder_headers(encoder_, &headers, &headerCount) > 0) {
        for (int i = 0; i < headerCount; ++i) {
            if (headers[i].i_type == NAL_SPS || headers[i].i_type == NAL_PPS)
                parameterSets_.insert(parameterSets_.end(), headers[i].p_payload,
                                      headers[i].p_payload + headers[i].i_payload);
        }
    }
    return true;
}

void H264EncoderX264::applyLinkDataRate(x264_param_t& p, const DataRateSettings& rate) const {
    const uint64_t link = *context().config.kind.stream.linkMaxBytesPerSecond;
    const uint64_t max = std::min(rate.maxBytesPerSecond ? rate.maxBytesPerSecond : link, link);
    const uint64_t min = std::min(rate.minBytesPerSecond, max);
    const uint64_t average = min != 0 && min < max ? min + (max - min) / 2 : max / 2;
    auto kbit = [](uint64_t bytesPerSecond) { return int(std::max<uint64_t>(bytesPerSecond * 8 / 1000, 1)); };
    p.rc.i_vbv_max_bitrate = kbit(max);
    // Half a second at the ceiling: room for a key frame without stalling the link for long.
    p.rc.i_vbv_buffer_size = kbit(max / 2);
    if (p.rc.i_rc_method == X264_RC_ABR) p.rc.i_bitrate = kbit(average);
    p.rc.b_filler = 0;
}

void H264EncoderX264::setDataRateSettings(const DataRateSettings& settings) {
    if (!context().config.kind.stream.linkMaxBytesPerSecond) return;
    std::lock_guard lock(rateMutex_);
    pendingRate_ = settings;
}

void H264EncoderX264::unInitializeEncoder() {
    if (encoder_) {
        x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }
}

void H264EncoderX264::encodeFrameWithPixelBuffer(std::shared_ptr<const platform::PixelBuffer> pixelBuffer,
                                                 uint64_t captureTimeNSec, uint64_t pts, bool isNewHLSSegment) {
    if (terminateOperation() || !encoder_ || !pixelBuffer) return;
    const Outputs out = outputs();

    x264_picture_t picture;
    const platform::PixelBuffer* fitted =
        pixelBuffer->format() == platform::PixelFormat::kNV12FullRange ? scaler_.fit(*pixelBuffer) : nullptr;
    if (!fitted || !x264PictureFromCVPixelBuffer(*fitted, picture)) {
        OVLLogMessage(this, "ERROR: Cannot read the NV12 frame, skipping it");
        return;
    }
    std::optional<DataRateSettings> rate;
    {
        std::lock_guard lock(rateMutex_);
        rate = std::exchange(pendingRate_, std::nullopt);
    }
    if (rate) {
        applyLinkDataRate(parameters_, *rate);
        x264_encoder_reconfig(encoder_, &parameters_);
    }
    picture.i_pts = int64_t(pts);
    if (takeForcedKeyFrame(isNewHLSSegment, out)) picture.i_type = X264_TYPE_KEYFRAME;

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t output;
    const int size = x264_encoder_encode(encoder_, &nals, &nalCount, &picture, &output);
    if (size <= 0 || nalCount <= 0) {
        // Cannot happen without look-ahead and B-frames; a broken invariant, not a frame.
        OVLLogMessage(this, fmt::format("ERROR: libx264 returned no access unit ({} bytes, {} NAL units)",
                                        size, nalCount));
        return;
    }
    // The NAL units lie contiguous from the first unit's payload. The one copy out of
    // libx264's reused buffer leaves room for the muxer's packet padding.
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(size) + FFmpegMuxerVideoInput::kPacketPaddingSize);
    bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    // With intra refresh libx264 also marks the frame that starts a refresh; a player can
    // start only at an IDR picture.
    const bool isKeyframe = output.b_keyframe != 0 && output.i_type == X264_TYPE_IDR;

    if (out.muxer) {
        didCompressFrame(std::move(bytes), captureTimeNSec, pts, parameterSets_, isKeyframe);
    } else {
        didCompressFrame(std::move(bytes), captureTimeNSec, pts, isNewHLSSegment);
    }
}

}  // namespace orv
