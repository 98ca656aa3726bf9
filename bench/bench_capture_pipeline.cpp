// Screen capture -> NV12 -> H.264 -> fragmented MP4 on a private 1920 x 1080 X server at
// 30 fps, against `ffmpeg -f x11grab` -> libx264 with the same preset, tune and CRF ->
// fragmented MP4, each run as a child process for the same time, in 5 pairs whose order
// alternates: frames in the stream and distinct pictures among them (ffmpeg's constant-rate
// output repeats frames it missed, our pump repeats frames over stalls: neither repeat is a
// delivered picture; ffmpeg's own repeat count is printed too), CPU seconds per stream second, CPU ms per distinct picture and peak RSS,
// each as min/median/max with the ratio of the medians. Once with moving content (ffplay
// showing testsrc2 full screen) and once with a still screen.
//
// Our side is the application's pipeline: capture engine, frame pump, the software H.264
// encoder with the Cast settings (ultrafast, zerolatency, CRF 28 up to 35, main profile, no
// CABAC) and the CMAF muxer, whose stream also carries a silent AAC track; ffmpeg's has
// video only.
//
// A last scenario mirrors one application window (a moving picture in a window) with sound
// on: the virtual audio device of a private PulseAudio server is recorded and encoded beside
// the picture. Its figures are printed beside ours for the whole display with sound off.
//
// ORV_BENCH_SECONDS shortens the runs (default 20).

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/fakes/MirroringSessionHarness.h"
#include "../tests/fakes/TestXClient.h"
#include "../tests/fakes/XvfbServer.h"
#include "../tests/fakes/ScratchPulseServer.h"
#include "OVLCommon/OVLLogger.h"
#include "app/engine/AudioDriverManager.h"
#include "app/pipeline/CaptureEngine.h"
#include "platform/DisplayList.h"
#include "platform/UserDefaults.h"
#include "platform/XcbConnection.h"

extern char** environ;

namespace {

using namespace orv;
namespace fs = std::filesystem;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// What the software encoder sets beyond preset, tune and CRF.
constexpr const char* kX264Params = "cabac=0:crf-max=35";

// ---- our pipeline, in the child process ---------------------------------------------

// A Cast session with sound off on the software encoder, pulled as the HTTP stream pulls:
// every fragment is written to the file as it comes, as ffmpeg writes its output.
// With a window number the session mirrors that window, with sound from the virtual device.
int runPipeline(double seconds, const std::string& outFile, int64_t windowNumber = -1) {
    OVLLogger::instance().setStderrLoggingEnabled(false);
    FILE* out = std::fopen(outFile.c_str(), "wb");
    if (!out) return 2;
    fakes::MirroringSessionHarness::Options options;
    options.encoderFactory = fakes::MirroringSessionHarness::softwareEncoderOnly();
    std::unique_ptr<platform::UserDefaults> defaults;
    if (windowNumber != -1) {
        defaults = std::make_unique<platform::UserDefaults>(fs::path(outFile).replace_extension(".defaults.json"));
        defaults->setBool(AudioDriverManager::kEnableAudioKey, true);
        AudioDriverManager::Options driverOptions;
        driverOptions.defaults = defaults.get();
        driverOptions.applicationSupportDirectory = fs::path(outFile).parent_path() / "support";
        auto drivers = std::make_shared<AudioDriverManager>(driverOptions);
        if (!drivers->isSystemAudioEnabled()) return 5;
        options.audioDevices = drivers;
        options.windowNumber = windowNumber;
    }
    auto session = fakes::MirroringSessionHarness::create(options);
    if (session->start() != CaptureEngine::kStartOK) return 3;
    std::atomic<bool> wrote{true};
    std::thread receiver([&] {
        while (auto fragment = session->pullFragment()) {
            if (std::fwrite(fragment->data.data(), 1, fragment->data.size(), out) != fragment->data.size())
                wrote = false;
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto pump = session->sampleProcessor();
    session->stop();
    receiver.join();
    std::fclose(out);
    // Grid points the pump's late ticks passed over and frames the encoder could not take:
    // what a processor that does not keep up at this size and rate costs the stream.
    if (pump) {
        std::ofstream counts(outFile + ".pump");
        counts << pump->gridSlotsLeftEmpty() << ' ' << pump->framesDroppedBeforeEncoding() << '\n';
    }
    return wrote ? 0 : 4;
}

// ---- measuring, in the parent ------------------------------------------------------

constexpr int kPairs = 5;

struct Usage {
    bool ok = false;
    double cpuSeconds = 0;
    double peakRssMB = 0;
    double frames = 0;          // in the stream
    double distinctFrames = 0;  // decoded pictures that differ from the one before
    double ffmpegDuplicates = 0;
    double pumpMissed = 0;  // ours: grid points passed over plus frames the encoder let go
};

pid_t spawn(const std::vector<std::string>& args, bool quiet, const std::string& stderrFile = {}) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, stderrFile.empty() ? "/dev/null" : stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Usage measure(const std::vector<std::string>& args, const std::string& stderrFile = {}) {
    Usage usage;
    const pid_t pid = spawn(args, true, stderrFile);
    if (pid <= 0) return usage;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return usage;
    usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usage.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.peakRssMB = double(ru.ru_maxrss) / 1024.0;
    return usage;
}

double countFrames(const fs::path& file) {
    const std::string command =
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=nb_read_frames -of default=nw=1:nk=1 '" +
        file.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::array<char, 64> line{};
    double frames = 0;
    if (fgets(line.data(), int(line.size()), pipe)) frames = std::atof(line.data());
    pclose(pipe);
    return frames;
}

// Decoded pictures that differ visibly from the one before. A repeated frame is coded as a
// small refinement of its copy, so an exact comparison would count it: mpdecimate's
// threshold does not.
double countDistinctFrames(const fs::path& file) {
    const std::string command = "ffmpeg -v error -i '" + file.string() +
                                "' -map 0:v:0 -vf mpdecimate -fps_mode passthrough -f framemd5 - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::array<char, 512> line{};
    double distinct = 0;
    while (fgets(line.data(), int(line.size()), pipe)) {
        if (line[0] != '#' && line[0] != '\n') ++distinct;
    }
    pclose(pipe);
    return distinct;
}

// The "dup=" figure of ffmpeg's last progress line (absent when it repeated nothing).
double ffmpegDuplicates(const fs::path& stderrFile) {
    std::ifstream in(stderrFile);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = all.rfind("dup=");
    return at == std::string::npos ? 0 : std::atof(all.c_str() + at + 4);
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

void printRow(const char* name, const std::vector<double>& ours, const std::vector<double>& theirs,
              const char* unit) {
    const Spread a = spread(ours), b = spread(theirs);
    std::cout << fmt::format("  {:<26} {:>8.2f} {:>8.2f} {:>8.2f} | {:>8.2f} {:>8.2f} {:>8.2f} | {:>6.2f}  {}\n",
                             name, a.min, a.median, a.max, b.min, b.median, b.max,
                             b.median > 0 ? a.median / b.median : 0.0, unit);
}

Usage runOurs(const std::string& display, double seconds, const fs::path& file, int64_t windowNumber = -1) {
    std::vector<std::string> args = {"/proc/self/exe", "--pipeline", display, fmt::format("{}", seconds),
                                     file.string()};
    if (windowNumber != -1) args.push_back(std::to_string(windowNumber));
    Usage ours = measure(args);
    ours.frames = countFrames(file);
    ours.distinctFrames = countDistinctFrames(file);
    std::ifstream counts(file.string() + ".pump");
    double passedOver = 0, notTaken = 0;
    if (counts >> passedOver >> notTaken) ours.pumpMissed = passedOver + notTaken;
    return ours;
}

Usage runFFmpeg(const std::string& display, double seconds, const fs::path& file) {
    const fs::path log = fs::path(file).replace_extension(".log");
    Usage theirs = measure({"ffmpeg",
                            "-hide_banner",
                            "-nostdin",
                            "-f",
                            "x11grab",
                            "-framerate",
                            std::to_string(kFps),
                            "-video_size",
                            fmt::format("{}x{}", kWidth, kHeight),
                            "-draw_mouse",
                            "1",
                            "-i",
                            display,
                            "-t",
                            fmt::format("{}", seconds),
                            "-c:v",
                            "libx264",
                            "-preset",
                            "ultrafast",
                            "-tune",
                            "zerolatency",
                            "-crf",
                            "28",
                            "-profile:v",
                            "main",
                            "-x264-params",
                            kX264Params,
                            "-pix_fmt",
                            "nv12",
                            "-color_range",
                            "pc",
                            "-f",
                            "mp4",
                            "-movflags",
                            "empty_moov+frag_keyframe+default_base_moof",
                            "-frag_duration",
                            "200000",
                            "-min_frag_duration",
                            "150000",
                            "-y",
                            file.string()},
                           log.string());
    theirs.frames = countFrames(file);
    theirs.distinctFrames = countDistinctFrames(file);
    theirs.ffmpegDuplicates = ffmpegDuplicates(log);
    return theirs;
}

void runScenario(const std::string& name, const std::string& display, double seconds,
                 const fs::path& folder) {
    std::vector<Usage> ours, theirs;
    int failures = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        const fs::path oursFile = folder / fmt::format("{}-ours-{}.mp4", name, pair);
        const fs::path theirsFile = folder / fmt::format("{}-ffmpeg-{}.mp4", name, pair);
        // Alternate who goes first, so drift on a busy machine falls on both sides.
        if (pair % 2 == 0) {
            ours.push_back(runOurs(display, seconds, oursFile));
            theirs.push_back(runFFmpeg(display, seconds, theirsFile));
        } else {
            theirs.push_back(runFFmpeg(display, seconds, theirsFile));
            ours.push_back(runOurs(display, seconds, oursFile));
        }
        failures += !ours.back().ok + !theirs.back().ok;
    }

    auto column = [&](const std::vector<Usage>& runs, auto field) {
        std::vector<double> values;
        for (const auto& u : runs) values.push_back(field(u));
        return values;
    };
    std::cout << fmt::format("\n{} screen, {}x{} at {} fps, {:.0f} s, {} alternating pairs{}\n", name, kWidth,
                             kHeight, kFps, seconds, kPairs,
                             failures ? fmt::format(" ({} runs FAILED)", failures) : std::string());
    std::cout << fmt::format("  {:<26} {:>26} | {:>26} | {:>6}\n", "", "ours min/median/max",
                             "ffmpeg min/median/max", "ratio");
    const auto frames = [&](const Usage& u) { return u.frames / seconds; };
    const auto distinct = [&](const Usage& u) { return u.distinctFrames / seconds; };
    const auto cpu = [&](const Usage& u) { return u.cpuSeconds / seconds; };
    const auto cpuPerFrame = [&](const Usage& u) {
        return u.distinctFrames > 0 ? u.cpuSeconds * 1000.0 / u.distinctFrames : 0.0;
    };
    const auto rss = [](const Usage& u) { return u.peakRssMB; };
    printRow("frames in stream", column(ours, frames), column(theirs, frames), "per second");
    printRow("distinct pictures", column(ours, distinct), column(theirs, distinct), "per second");
    printRow("CPU per stream second", column(ours, cpu), column(theirs, cpu), "CPU seconds");
    printRow("CPU per distinct picture", column(ours, cpuPerFrame), column(theirs, cpuPerFrame), "CPU ms");
    printRow("peak RSS", column(ours, rss), column(theirs, rss), "MB");
    const auto dups = column(theirs, [](const Usage& u) { return u.ffmpegDuplicates; });
    std::cout << fmt::format("  ffmpeg's own count of repeated frames per run (median): {:.0f}\n", spread(dups).median);
    const auto missed = spread(column(ours, [](const Usage& u) { return u.pumpMissed; }));
    std::cout << fmt::format(
        "  our grid points passed over by late ticks or let go by a busy encoder per run: {:.0f}/{:.0f}/{:.0f} "
        "(a quarter of the frames or more: the machine does not keep up)\n",
        missed.min, missed.median, missed.max);
}

// Ours for the whole display with sound off against ours for one window with sound on.
void runWindowScenario(const std::string& display, int64_t windowNumber, double seconds, const fs::path& folder) {
    std::vector<Usage> whole, window;
    int failures = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        const fs::path wholeFile = folder / fmt::format("display-{}.mp4", pair);
        const fs::path windowFile = folder / fmt::format("window-sound-{}.mp4", pair);
        if (pair % 2 == 0) {
            whole.push_back(runOurs(display, seconds, wholeFile));
            window.push_back(runOurs(display, seconds, windowFile, windowNumber));
        } else {
            window.push_back(runOurs(display, seconds, windowFile, windowNumber));
            whole.push_back(runOurs(display, seconds, wholeFile));
        }
        failures += !whole.back().ok + !window.back().ok;
    }
    auto column = [&](const std::vector<Usage>& runs, auto field) {
        std::vector<double> values;
        for (const auto& u : runs) values.push_back(field(u));
        return values;
    };
    std::cout << fmt::format("\nwindow with sound on against the display with sound off, {:.0f} s, {} pairs{}\n",
                             seconds, kPairs, failures ? fmt::format(" ({} runs FAILED)", failures) : std::string());
    std::cout << fmt::format("  {:<26} {:>26} | {:>26} | {:>6}\n", "", "window+sound min/median/max",
                             "display min/median/max", "ratio");
    const auto frames = [&](const Usage& u) { return u.frames / seconds; };
    const auto distinct = [&](const Usage& u) { return u.distinctFrames / seconds; };
    const auto cpu = [&](const Usage& u) { return u.cpuSeconds / seconds; };
    const auto rss = [](const Usage& u) { return u.peakRssMB; };
    printRow("frames in stream", column(window, frames), column(whole, frames), "per second");
    printRow("distinct pictures", column(window, distinct), column(whole, distinct), "per second");
    printRow("CPU per stream second", column(window, cpu), column(whole, cpu), "CPU seconds");
    printRow("peak RSS", column(window, rss), column(whole, rss), "MB");
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--pipeline") {
        setenv("DISPLAY", argv[2], 1);
        return runPipeline(std::atof(argv[3]), argv[4], argc == 6 ? std::atoll(argv[5]) : -1);
    }
    double seconds = 20;
    if (const char* s = std::getenv("ORV_BENCH_SECONDS")) seconds = std::max(1.0, std::atof(s));

    char pattern[] = "/tmp/orv-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) return 1;
    const fs::path folder(dir);
    setenv("ORVANELLE_HOME", dir, 1);  // settings and logs of the child stay here

    auto server = orv::fakes::XvfbServer::start(kWidth, kHeight);
    if (!server) {
        std::cerr << "Xvfb did not start\n";
        return 1;
    }
    server->exportDisplay();
    const std::string display = server->displayName();
    std::cout << fmt::format(
        "capture -> NV12 -> H.264 (ultrafast, zerolatency, CRF 28) -> fragmented MP4, on Xvfb {}\n", display);

    {
        const pid_t player = spawn(
            {"ffplay", "-hide_banner", "-loglevel", "quiet", "-f", "lavfi", "-i",
             fmt::format("testsrc2=size={}x{}:rate={}", kWidth, kHeight, kFps), "-fs", "-an", "-noborder"},
            true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        runScenario("moving", display, seconds, folder);
        if (player > 0) {
            kill(player, SIGTERM);
            waitpid(player, nullptr, 0);
        }
    }
    {
        orv::fakes::TestXClient client(display);
        client.createWindow(0, 0, kWidth / 2, kHeight / 2, 0xC03020);
        client.createWindow(kWidth / 2, 0, kWidth / 2, kHeight / 2, 0x20A040);
        client.createWindow(0, kHeight / 2, kWidth / 2, kHeight / 2, 0x2040C0);
        client.createWindow(kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2, 0xE0E0E0);
        client.warpPointer(kWidth - 1, kHeight - 1);
        runScenario("still", display, seconds, folder);
    }
    {
        // A moving picture in a window of its own, and a sound server whose default output
        // the session switches to the virtual device.
        auto pulse = orv::fakes::ScratchPulseServer::start(folder / "pulse", "user_speakers");
        if (!pulse) {
            std::cerr << "PulseAudio did not start: no window-with-sound figures\n";
        } else {
            setenv("PULSE_SERVER", pulse->server().c_str(), 1);
            const pid_t player = spawn({"ffplay", "-hide_banner", "-loglevel", "quiet", "-f", "lavfi", "-i",
                                        fmt::format("testsrc2=size=1280x720:rate={}", kFps), "-an", "-noborder",
                                        "-left", "100", "-top", "100"},
                                       true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            int64_t windowNumber = -1;
            if (auto connection = orv::platform::XcbConnection::open(display)) {
                int largest = 0;
                for (const auto& w : orv::platform::DisplayList::windows(*connection)) {
                    if (w.width * w.height > largest) {
                        largest = w.width * w.height;
                        windowNumber = w.windowNumber;
                    }
                }
            }
            if (windowNumber == -1) {
                std::cerr << "no player window: no window-with-sound figures\n";
            } else {
                runWindowScenario(display, windowNumber, seconds, folder);
            }
            if (player > 0) {
                kill(player, SIGTERM);
                waitpid(player, nullptr, 0);
            }
        }
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
