#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "app/pipeline/AudioChunkSink.h"
#include "app/pipeline/AudioManagerPCM.h"
#include "app/pipeline/FramePumpSoundStream.h"
#include "app/pipeline/StreamClock.h"
#include "platform/AudioFormatDescription.h"
#include "platform/AudioSampleBuffer.h"
#include "platform/RunLoop.h"

namespace orv {

enum class AudioManagerMode : int32_t {
    AMMODE_DEFAULT = 1,       // AAC from the capture, passed on with an ADTS header
    AMMODE_PCM_DIRECT = 2,    // 16-bit PCM converted as it comes
    AMMODE_PCM_BUFFERED = 3,  // 16-bit PCM placed in time-positioned buffers
    AMMODE_SILENT = 4,        // generated silence
};

// The sound of one mirroring session as timed AAC frames, each with a 7-byte ADTS header,
// handed to the session's CMAF muxer or, when there is none, to its MPEG-TS packager.
// Captured AAC is passed on (mode 1) or silence is generated (mode 4), one frame per 1,024
// samples at 44,100 Hz.
class AudioManager final : public FramePumpSoundStream, public std::enable_shared_from_this<AudioManager> {
public:
    static constexpr uint64_t kFrameDurationNSec = 23'219'954;  // 1,024 samples at 44,100 Hz
    // Mode 1 with nothing captured for this long sends silence until sound arrives, so the
    // stream still gets its sound track (the muxer writes no header without it).
    static constexpr uint64_t kCapturedSoundGraceNSec = 1'000'000'000;
    static constexpr size_t kSilentAACFrameSize = 261;

    // Where the sound goes, handed over when the session is built: the session's packager
    // (its CMAF muxer, else its MPEG-TS packager) and the frame pump's stream clock. Without
    // either nothing is delivered.
    struct Outputs {
        std::shared_ptr<AudioChunkSink> sink;
        std::shared_ptr<const StreamClock> clock;
    };

    // Silent (mode 4) or captured AAC (mode 1). `queue` is the manager's serial queue
    // ("OrvanelleAudioManagerSerialQueue" when none is given); its clock is the host clock.
    static std::shared_ptr<AudioManager> initWithSilentAudio(
        bool silentAudio, Outputs outputs, std::shared_ptr<platform::RunLoop> queue = nullptr);

    // The PCM modes 2 and 3, which initWithSilentAudio never selects; any other mode is
    // made as initWithSilentAudio would.
    static std::shared_ptr<AudioManager> initWithMode(AudioManagerMode mode, Outputs outputs,
                                                      std::shared_ptr<platform::RunLoop> queue = nullptr);

    AudioManagerMode mode() const { return mode_; }
    uint32_t numberChannels() const { return numberChannels_; }
    double sampleRate() const { return sampleRate_; }

    // Starts the stream at a host-clock time (the first video frame's capture time).
    void startAudioAtTime(uint64_t timeNSec) override;
    // Nothing is delivered after this; the silence generator ends at its next run.
    void stopOperation() override;
    // Captured sound, on the capture's queue.
    void deliverAudioSample(const platform::AudioSampleBuffer& sample) override;
    // Frames captured within [start, end], ends included, are dropped.
    void skipAudioFromTime(uint64_t startNSec, uint64_t endNSec) override;

    // One AAC frame at capture time t to the session's packager.
    void deliverAudioAACData(const uint8_t* data, size_t size, uint64_t captureTimeNSec, bool addADTSHeader,
                             std::shared_ptr<const platform::AudioFormatDescription> formatDescription);

    // Mode 2 only: fills gaps in the PCM with silence every 300 ms.
    void startPCMDirectSilentAudioGeneration();
    void stopPCMDirectSilentAudioGeneration();
    // The state of modes 2 and 3 (null in the others); used on the manager's queue only.
    AudioManagerPCM* pcmModes() { return pcm_.get(); }

    // The 7-byte ADTS header of an AAC-LC frame at 44,100 Hz of `frameLength` bytes
    // (header included).
    static std::array<uint8_t, 7> adtsHeader(size_t frameLength, uint32_t channels);
    // One silent AAC-LC frame, 44,100 Hz stereo, ADTS header included.
    static const std::array<uint8_t, kSilentAACFrameSize>& silentAACFrame();
    // The description silent frames are delivered with.
    std::shared_ptr<const platform::AudioFormatDescription> silentAudioFormatDescription() const;

private:
    AudioManager(AudioManagerMode mode, Outputs outputs,
                 std::shared_ptr<platform::RunLoop> queue);

    void generateSilentAudioSinceCaptureTime(uint64_t since);
    void checkCapturedSoundSinceCaptureTime(uint64_t since);
    void scheduleOnQueue(uint64_t delayNSec, void (AudioManager::*step)(uint64_t), uint64_t argument);
    static std::shared_ptr<AudioManager> make(AudioManagerMode mode, Outputs outputs,
                                              std::shared_ptr<platform::RunLoop> queue);
    void setupPCMModes();
    void deliverPCMSample(const platform::AudioSampleBuffer& sample);

    const AudioManagerMode mode_;
    const uint32_t numberChannels_ = 2;
    const double sampleRate_ = 44100.0;
    const Outputs outputs_;
    std::shared_ptr<platform::RunLoop> audioManagerSerialQueue_;

    std::atomic<bool> terminateOperation_{false};
    std::atomic<uint64_t> startSkipTime_{0};
    std::atomic<uint64_t> endSkipTime_{0};

    // Mode 1 fall-back silence: host time of the last captured frame and the end of the
    // silence sent so far (captured frames before it would overlap and are dropped).
    std::mutex capturedMutex_;
    uint64_t lastCapturedArrivalNSec_ = 0;
    uint64_t lastCapturedEndNSec_ = 0;
    uint64_t fallbackSilenceEndNSec_ = 0;
    bool sendingFallbackSilence_ = false;

    std::unique_ptr<AudioManagerPCM> pcm_;  // modes 2 and 3
};

}  // namespace orv
