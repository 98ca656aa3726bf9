#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace orv::fakes {

// A 1 kHz tone at half scale, 16-bit stereo at 44.1 kHz, played into a PulseAudio sink by pacat
// in the background (the daemon of PULSE_SERVER); it stops when this goes.
class TonePlayer {
public:
    TonePlayer() = default;
    ~TonePlayer() { stop(); }
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // Writes `seconds` of the tone into `folder` and starts playing it; false when pacat cannot start.
    bool start(const std::filesystem::path& folder, const std::string& sink, int seconds) {
        std::vector<int16_t> pcm(size_t(44100) * size_t(seconds) * 2);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = int16_t(16384 * std::sin(2 * M_PI * 1000 * double(i / 2) / 44100));
        const auto tone = folder / "tone.raw";
        std::ofstream(tone, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * sizeof(int16_t)));
        std::vector<std::string> args = {"pacat", "--playback", "--raw", "--format=s16le", "--rate=44100",
                                         "--channels=2", "-d", sink, tone.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawnp(&pid_, "pacat", nullptr, nullptr, argv.data(), environ) == 0;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The RMS of the loudest tenth of a second of 16-bit mono at 44.1 kHz: the tone above gives about
// 11,600, silence about 0.
inline double loudestTenthOfASecondRMS(const std::string& pcm) {
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t count = pcm.size() / 2;
    double loudest = 0;
    for (size_t start = 0; start + 4410 <= count; start += 4410) {
        double sum = 0;
        for (size_t i = start; i < start + 4410; ++i) sum += double(samples[i]) * samples[i];
        loudest = std::max(loudest, std::sqrt(sum / 4410));
    }
    return loudest;
}

}  // namespace orv::fakes
