#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Observable.h"

struct AVFormatContext;
struct AVStream;

namespace orv {

class CurrentReceiverSource;

// Probes media files for the current receiver and copies them into MP4 without re-encoding, so
// the SDK can serve a file the receiver would not take in its own container.
class MediaConverter {
public:
    struct CheckResult {
        bool isVideoFile = false;
        bool isSupported = false;
        int64_t duration = 0;  // microseconds; set only when a supported video stream is found
        bool is4KContent = false;
        bool hasAudioStream = false;
    };

    // The codec numbering the receiver manager takes (0 for anything it does not know).
    static int codecCodeForStream(int mediaType, int codecId);

    MediaConverter();
    MediaConverter(const MediaConverter&) = delete;
    MediaConverter& operator=(const MediaConverter&) = delete;

    // The receiver manager asked which codecs the current receiver plays; without one (or
    // once it is gone) no stream is supported.
    void setReceivers(std::weak_ptr<const CurrentReceiverSource> receivers);

    bool isConvertingMedia() const { return isConvertingMedia_.load(); }

    // `duration` is left as given unless a supported video stream is found.
    void checkFile(const std::string& path, bool& isVideoFile, bool& isSupported, int64_t& duration,
                   bool& is4KContent, bool& hasAudioStream);
    CheckResult checkFile(const std::string& path);

    // Runs on the caller's thread. On failure or abort the output file is removed, so a partial
    // copy can never be played.
    bool remuxFileAtPath(const std::string& inputPath, const std::string& outputPath);

    // Decodes and re-encodes picture as H.264 and sound as AAC; other streams are copied. Runs on
    // the caller's thread and removes its output when it does not finish.
    bool transcodeFileAtPath(const std::string& inputPath, const std::string& outputPath);

    // The index is not used: the stream takes the context's next free index.
    static AVStream* addSilentAudioStreamTo(AVFormatContext* outputContext, int index);

    double currentProgress() const { return currentProgress_.get(); }
    void setCurrentProgress(double progress) { currentProgress_.set(progress); }
    // Observers run on the converting thread.
    platform::Observable<double>& currentProgressObservable() { return currentProgress_; }

    bool abortOperation() const { return abortOperation_.load(); }
    void setAbortOperation(bool abort) { abortOperation_.store(abort); }

    // One raw AAC-LC frame of stereo silence, 1,024 samples.
    static constexpr uint8_t kSilentAACFrame[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
    static constexpr int kSilentSampleRate = 44100;
    static constexpr int kSilentFrameSamples = 1024;

private:
    bool isStreamSupported(const AVStream* stream) const;
    bool failRemux(const std::string& message);
    bool failTranscode(const std::string& message, const std::string& outputPath, bool removeOutput);

    mutable std::mutex receiversMutex_;
    std::weak_ptr<const CurrentReceiverSource> receivers_;
    std::atomic<bool> isConvertingMedia_{false};
    std::atomic<bool> abortOperation_{false};
    platform::Observable<double> currentProgress_{0.0};
};

}  // namespace orv
