/*
 * Turns synthetic pictures into real H.264 with libx264 and reshapes its output for tests. The
 * constructor sets a fixed keyframe interval, keeps parameter sets out of the access units, and
 * gathers SPS and PPS once into extradata. Each later encode call draws one frame from its index
 * and returns one Annex B access unit. splitNals is the shared parser: parameterSets uses it to
 * cut the extradata apart, and toLengthPrefixed uses it to re-frame an access unit.
 */
#include "fakes/X264TestEncoder.h"

#include <stdexcept>
#include <string>

extern "C" {
#include <x264.h>
}

namespace orv::fakes {

namespace {

// NAL units of an Annex B stream, without their start codes.
std::vector<std::pair<size_t, size_t>> splitNals(const std::vector<uint8_t>& s) {
    // Each pair is (offset, size) into `s`. Bytes before the first start code are dropped, and
    // empty input gives no pairs. For example, 00 00 00 01 67 AA 00 00 01 68 BB gives (4, 2) and
    // (9, 2).
    std::vector<std::pair<size_t, size_t>> nals;
    size_t i = 0, start = std::string::npos;
    auto startCodeAt = [&](size_t p, size_t& len) {
        // The 3-byte form is tried first. For 00 00 00 01 it fails on the third byte, so the
        // 4-byte form matches at the same position and the leading zero is not left in the NAL.
        if (p + 3 <= s.size() && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1) return len = 3, true;
        if (p + 4 <= s.size() && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 0 && s[p + 3] == 1)
            return len = 4, true;
        return false;
    };
    while (i < s.size()) {
        size_t len = 0;
        if (startCodeAt(i, len)) {
            if (start != std::string::npos) nals.emplace_back(start, i - start);
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    // The last NAL runs to the end of the input, because no start code closes it.
    if (start != std::string::npos && start < s.size()) nals.emplace_back(start, s.size() - start);
    return nals;
}

}  // namespace

X264TestEncoder::X264TestEncoder(int width, int height, int framesPerSecond, int keyFrameInterval)
    : width_(width), height_(height) {
    x264_param_t param;
    // The zerolatency tune makes every call return its own picture at once. With a minimum and
    // maximum keyframe interval that are equal, keyframes come at a fixed spacing.
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = framesPerSecond;
    param.i_fps_den = 1;
    param.i_keyint_max = keyFrameInterval;
    param.i_keyint_min = keyFrameInterval;
    // With headers not repeated, SPS and PPS appear only in extradata. That is why
    // toLengthPrefixed and any consumer must take them from there.
    param.b_repeat_headers = 0;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_ERROR;
    x264_param_apply_profile(&param, "baseline");
    encoder_ = x264_encoder_open(&param);
    if (!encoder_) throw std::runtime_error("x264_encoder_open failed");
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_encoder_headers(encoder_, &nals, &count);
    // The header call can also return other NAL types such as SEI. Only SPS and PPS are kept,
    // together with their start codes.
    for (int i = 0; i < count; ++i)
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
            extradata_.insert(extradata_.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
}

X264TestEncoder::~X264TestEncoder() {
    if (encoder_) x264_encoder_close(encoder_);
}

std::vector<std::vector<uint8_t>> X264TestEncoder::parameterSets() const {
    std::vector<std::vector<uint8_t>> sets;
    for (auto [offset, size] : splitNals(extradata_))
        sets.emplace_back(extradata_.begin() + offset, extradata_.begin() + offset + size);
    return sets;
}

X264TestEncoder::Frame X264TestEncoder::encode(int index, bool forceKeyFrame) {
    x264_picture_t picture;
    // I420 means the chroma planes are half the luma width and height, so the loops below fill
    // width/2 by height/2 of them. Each row is written through its stride, not its width.
    x264_picture_alloc(&picture, X264_CSP_I420, width_, height_);
    // A diagonal ramp that moves by two pixels a frame, over two slowly changing chroma planes.
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x)
            picture.img.plane[0][y * picture.img.i_stride[0] + x] = uint8_t(x + y + 2 * index);
    for (int y = 0; y < height_ / 2; ++y)
        for (int x = 0; x < width_ / 2; ++x) {
            picture.img.plane[1][y * picture.img.i_stride[1] + x] = uint8_t(128 + index);
            picture.img.plane[2][y * picture.img.i_stride[2] + x] = uint8_t(128 - index);
        }
    // The pts is the caller's index. Forcing IDR overrides the fixed interval for this one frame.
    picture.i_pts = index;
    picture.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &picture, &out);
    x264_picture_clean(&picture);
    Frame frame;
    if (size > 0) {
        // x264 lays the payloads of one picture's NALs end to end, so `size` bytes from the first
        // payload is the whole access unit. A result of zero or less leaves an empty, non-key
        // frame.
        frame.data.assign(nals[0].p_payload, nals[0].p_payload + size);
        frame.isKeyframe = out.b_keyframe;
    }
    return frame;
}

std::vector<uint8_t> X264TestEncoder::toLengthPrefixed(const std::vector<uint8_t>& annexB) {
    std::vector<uint8_t> out;
    for (auto [offset, size] : splitNals(annexB)) {
        const int type = annexB[offset] & 0x1F;
        if (type == 7 || type == 8 || type == 9) continue;  // SPS, PPS, delimiter
        // Writes the size big-endian in four bytes: a 300-byte NAL gets 00 00 01 2C.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(size >> shift));
        out.insert(out.end(), annexB.begin() + offset, annexB.begin() + offset + size);
    }
    return out;
}

}  // namespace orv::fakes
