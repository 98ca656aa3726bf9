#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/AudioManager.h"
#include "OVLDLNA/Server/CMAFFragment.h"
#include "app/pipeline/FFmpegMuxer.h"
#include "fakes/X264TestEncoder.h"
#include "platform/ManualRunLoop.h"

namespace orv::fakes {

// A muxer whose two queues are manual loops on one virtual clock, fed with real H.264 from
// libx264 and silent AAC frames in capture order, as a session would.
struct MuxerTestFeed {
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr int kFramesPerSecond = 30;
    static constexpr uint64_t kFrameNSec = 1'000'000'000 / kFramesPerSecond;

    platform::ManualClock clock;
    std::shared_ptr<platform::ManualRunLoop> inQueue = std::make_shared<platform::ManualRunLoop>(clock);
    std::shared_ptr<platform::ManualRunLoop> outQueue = std::make_shared<platform::ManualRunLoop>(clock);
    X264TestEncoder encoder;
    std::shared_ptr<FFmpegMuxer> muxer;
    std::shared_ptr<const platform::AudioFormatDescription> audioDescription =
        platform::AudioFormatDescription::aac(44100, 2, {0x12, 0x10});

    int nextFrame = 0;
    uint64_t nextAudioPts = 0;
    std::vector<uint64_t> videoPtsUs;     // every frame handed to the muxer
    std::vector<uint64_t> keyFramePtsUs;  // those that were key frames

    explicit MuxerTestFeed(int keyFrameInterval = 45, bool delayed = false)
        : encoder(kWidth, kHeight, kFramesPerSecond, keyFrameInterval),
          muxer(FFmpegMuxer::create(kWidth, kHeight, delayed, 200, 150, {inQueue, outQueue})) {}

    static uint64_t framePts(int index) { return uint64_t(index) * kFrameNSec; }

    void pushAudioUntil(uint64_t ptsNSec) {
        const auto& silent = AudioManager::silentAACFrame();
        while (nextAudioPts <= ptsNSec) {
            muxer->pushAudioDataChunk(platform::Bytes(silent.begin(), silent.end()), nextAudioPts,
                                      nextAudioPts, audioDescription);
            nextAudioPts += AudioManager::kFrameDurationNSec;
        }
    }

    // One video frame (a key frame when the muxer asks for one) with the sound up to it.
    void pushVideoFrame() {
        const uint64_t pts = framePts(nextFrame);
        pushAudioUntil(pts);
        const bool force = muxer->forceKeyFrameOnce();
        if (force) muxer->setForceKeyFrameOnce(false);
        auto frame = encoder.encode(nextFrame, force);
        videoPtsUs.push_back(pts / 1000);
        if (frame.isKeyframe) keyFramePtsUs.push_back(pts / 1000);
        muxer->pushVideoFrame(std::move(frame.data), pts, pts, encoder.extradata(), frame.isKeyframe);
        ++nextFrame;
        run();
    }

    void pushSeconds(double seconds) {
        const int count = int(seconds * kFramesPerSecond);
        for (int i = 0; i < count; ++i) pushVideoFrame();
    }

    void run() {
        while (inQueue->runUntilIdle() + outQueue->runUntilIdle() > 0) {
        }
    }

    // Every fragment kept so far, oldest first.
    std::vector<CMAFFragment> pullAll() {
        std::vector<CMAFFragment> fragments;
        run();
        for (size_t n = muxer->waitingFragmentCount(); n > 0; --n) {
            muxer->returnFragmentsWithBlock([&](CMAFPullStatus status, CMAFFragment fragment) {
                if (status == CMAFPullStatus::Fragment) fragments.push_back(std::move(fragment));
            });
            run();
        }
        return fragments;
    }
};

// Runs a command and answers what it wrote to standard output (and its exit status).
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        const int rc = pclose(pipe);
        if (status) *status = rc;
    } else if (status) {
        *status = -1;
    }
    return output;
}

inline std::filesystem::path writeConcatenated(const std::vector<CMAFFragment>& fragments,
                                               const std::string& name) {
    const char* home = getenv("ORVANELLE_HOME");
    std::filesystem::path path = std::filesystem::path(home ? home : "/tmp") / name;
    if (FILE* file = fopen(path.c_str(), "wb")) {
        for (const auto& f : fragments) fwrite(f.data.data(), 1, f.data.size(), file);
        fclose(file);
    }
    return path;
}

}  // namespace orv::fakes
