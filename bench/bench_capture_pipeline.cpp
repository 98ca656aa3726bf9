// Screen capture -> NV12 -> H.264 -> fragmented MP4 on a private 1920 x 1080 X server at
// 30 fps, against `ffmpeg -f x11grab` -> libx264 with the same preset, tune and CRF ->
// fragmented MP4, each run as a child process for the same time: achieved frame rate,
// CPU seconds per stream second and peak RSS, with the ratios. Once with moving content
// (ffplay showing testsrc2 full screen) and once with a still screen.
//
// Our side is the application's pipeline: capture engine, frame pump, the software H.264
// encoder with the Cast settings (ultrafast, zerolatency, CRF 28 up to 35, main profile, no
// CABAC) and the CMAF muxer, whose stream also carries a silent AAC track; ffmpeg's has
// video only.
//
// ORV_BENCH_SECONDS shortens the runs (default 20).

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "OVLCommon/OVLLogger.h"
#include "app/pipeline/CaptureEngine.h"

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
int runPipeline(double seconds, const std::string& outFile) {
    OVLLogger::instance().setStderrLoggingEnabled(false);
    FILE* out = std::fopen(outFile.c_str(), "wb");
    if (!out) return 2;
    fakes::MirroringSessionHarness::Options options;
    options.encoderFactory = fakes::MirroringSessionHarness::softwareEncoderOnly();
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
    session->stop();
    receiver.join();
    std::fclose(out);
    return wrote ? 0 : 4;
}

// ---- measuring, in the parent ------------------------------------------------------

struct Usage {
    bool ok = false;
    double cpuSeconds = 0;
    double peakRssMB = 0;
    double frames = 0;
};

pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Usage measure(const std::vector<std::string>& args) {
    Usage usage;
    const pid_t pid = spawn(args, true);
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

void printRow(const char* name, double ours, double theirs, const char* unit) {
    std::cout << fmt::format("  {:<28} {:>10.3f} {:>10.3f} {:>8.2f}   {}\n", name, ours, theirs,
                             theirs > 0 ? ours / theirs : 0.0, unit);
}

void runScenario(const std::string& name, const std::string& display, double seconds,
                 const fs::path& folder) {
    const fs::path oursFile = folder / (name + "-ours.mp4");
    const fs::path theirsFile = folder / (name + "-ffmpeg.mp4");

    Usage ours =
        measure({"/proc/self/exe", "--pipeline", display, fmt::format("{}", seconds), oursFile.string()});
    ours.frames = countFrames(oursFile);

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
                            theirsFile.string()});
    theirs.frames = countFrames(theirsFile);

    std::cout << fmt::format("\n{} screen, {}x{} at {} fps, {:.0f} s\n", name, kWidth, kHeight, kFps,
                             seconds);
    if (!ours.ok || !theirs.ok) {
        std::cout << fmt::format("  run failed: ours {}, ffmpeg {}\n", ours.ok ? "ok" : "FAILED",
                                 theirs.ok ? "ok" : "FAILED");
    }
    std::cout << fmt::format("  {:<28} {:>10} {:>10} {:>8}\n", "", "ours", "ffmpeg", "ratio");
    printRow("achieved frame rate", ours.frames / seconds, theirs.frames / seconds, "frames per second");
    printRow("CPU per stream second", ours.cpuSeconds / seconds, theirs.cpuSeconds / seconds, "CPU seconds");
    printRow("peak RSS", ours.peakRssMB, theirs.peakRssMB, "MB");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--pipeline") {
        setenv("DISPLAY", argv[2], 1);
        return runPipeline(std::atof(argv[3]), argv[4]);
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
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
