#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/pipeline/FramePumpEncoder.h"
#include "app/pipeline/FramePumpSoundStream.h"
#include "app/pipeline/FrameSize.h"
#include "app/pipeline/VideoSettings.h"
#include "platform/PixelBuffer.h"

namespace orv {

class StreamSettings;

// What the frame pump asks of the session around it: the mirroring engine and its capture
// engine, the receiver manager, the stream settings with the encoder factory, the
// packagers and the sound stream.
class SampleProcessorSession {
public:
    struct EncoderSetup {
        std::shared_ptr<FramePumpEncoder> encoder;  // null when none could be created
    };

    virtual ~SampleProcessorSession() = default;

    // Mirroring engine.
    virtual void defineTargetStreamResolution() = 0;
    virtual uint32_t capturedDisplayID() const = 0;
    virtual int64_t capturedWindowNumber() const = 0;
    virtual bool hasCaptureEngine() const = 0;
    virtual std::shared_ptr<platform::PixelBuffer> currentWindowScreenshotInYUV(bool nv12) = 0;
    virtual FrameSize rawFrameResolutionForDisplay(uint32_t displayID, bool usingX264Encoder) = 0;

    // Receiver manager.
    virtual std::string currentDeviceAlias() const = 0;
    virtual bool isCurrentDeviceCMAF() const = 0;
    virtual bool isCurrentDeviceHLS() const = 0;
    // How much stream time an acceleration skips, as the current receiver's app computes it;
    // 0 when it cannot.
    virtual uint64_t durationToSkipFrameInNanoSec(uint64_t /*startPlaybackTime*/, uint64_t /*accumulatedTime*/,
                                                  uint32_t /*fps*/, uint32_t /*maxKeyFrameInterval*/) {
        return 0;
    }

    // Stream settings for a frame size and the encoder made for them (hardware first).
    virtual EncoderSetup initializeH264EncoderForFrameSize(FrameSize frameSize) = 0;
    // The session's stream settings as they are now: the one copy that receiver presets and
    // quality tiers change, read by the pump at every tick.
    virtual VideoSettings videoSettings() const = 0;
    // Their quality tiers and the acceleration margin in force; null: none to steer.
    virtual StreamSettings* streamSettings() { return nullptr; }
    // Mirroring engine: the receiver is playing the stream.
    virtual bool isMirroring() const { return false; }

    // Packagers. The session picks the receiver's fragment limits when it creates the muxer.
    virtual bool hasFfmpegMuxer() const = 0;
    // Answers the new muxer, which the pump hands to the encoder.
    virtual std::shared_ptr<FFmpegMuxerVideoInput> createFfmpegMuxer(const VideoSettings& settings,
                                                                     bool delayMuxedStream) = 0;
    virtual bool hasMpeg2tsEncoder() const = 0;
    virtual std::shared_ptr<MPEG2TSVideoInput> mpeg2tsEncoder() const { return nullptr; }
    // The stream clock's origin, copied into the MPEG-TS packager when there is one.
    virtual void updateMpeg2tsEncoderTimes(uint64_t /*startPlaybackTime*/,
                                           uint64_t /*accumulatedSkippedTime*/) {}

    // Sound.
    virtual bool isSystemAudioEnabled() const = 0;
    virtual std::shared_ptr<FramePumpSoundStream> createAudioManager(bool silentAudio) = 0;
};

}  // namespace orv
