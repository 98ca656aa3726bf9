// Remux and transcode of a generated 1920 x 1080 file (H.264 + AAC in Matroska) into MP4 by
// MediaConverter, against the `ffmpeg` command doing the same copy and the same re-encode
// (libx264 ultrafast, AAC): wall and CPU seconds of each, with the ratios ours / ffmpeg's.
//
// ORV_BENCH_SECONDS sets the length of the source (default 30).

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "BenchProcess.h"
#include "app/pipeline/CurrentReceiverSource.h"
#include "app/pipeline/MediaConverter.h"

namespace {

namespace fs = std::filesystem;

// Takes every codec, so the remux copies every stream.
class AnyCodecReceiver : public orv::CurrentReceiverSource {
public:
    std::string currentDeviceAlias() const override { return "BENCH"; }
    bool isCurrentDeviceCMAF() const override { return false; }
    bool isCurrentDeviceHLS() const override { return false; }
    std::shared_ptr<orv::OVLRendererDevice> currentDevice() const override { return nullptr; }
    bool doesCurrentDeviceSupportCodec(int, float, int) const override { return true; }
};

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

struct Cost {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

// `who` is RUSAGE_SELF for our own work, RUSAGE_CHILDREN for the ffmpeg command.
Cost measure(int who, const std::function<bool()>& work) {
    rusage before{}, after{};
    getrusage(who, &before);
    const auto start = std::chrono::steady_clock::now();
    Cost cost;
    cost.ok = work();
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(who, &after);
    cost.cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
               seconds(before.ru_stime);
    return cost;
}

// An ffmpeg command, its output kept in `log`; a failure is shown with its last lines.
bool run(const std::vector<std::string>& args, const fs::path& log) {
    const orv::bench::ChildExit exit =
        orv::bench::waitChild(orv::bench::spawnChild(args, log.string()), "ffmpeg", std::chrono::minutes(10));
    if (!exit.ok()) orv::bench::reportFailedRun(log.stem().string(), exit, log);
    return exit.ok();
}

void report(const char* what, const Cost& ours, const Cost& theirs) {
    fmt::print("{:<10} ours: {:6.2f} s wall {:6.2f} s CPU ({})  ffmpeg: {:6.2f} s wall {:6.2f} s CPU ({})  "
               "ratio wall {:.2f} CPU {:.2f}\n",
               what, ours.wall, ours.cpu, ours.ok ? "ok" : "FAILED", theirs.wall, theirs.cpu,
               theirs.ok ? "ok" : "FAILED", ours.wall / theirs.wall, ours.cpu / theirs.cpu);
}

}  // namespace

int main() {
    orv::bench::startBenchmark();
    const char* env = std::getenv("ORV_BENCH_SECONDS");
    const int length = env ? std::max(1, std::atoi(env)) : orv::bench::shortRun() ? 2 : 30;
    // Settings and logs stay in a folder of the run's own; libav says only what went wrong.
    const fs::path dir = orv::bench::quietBenchHome("orv-bench-media");
    if (dir.empty()) return 1;
    av_log_set_level(AV_LOG_ERROR);
    const std::string source = (dir / "source.mkv").string();

    fmt::print("Making a {} s 1920x1080 source...\n", length);
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f",
              "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", std::to_string(length), "-c:v", "libx264",
              "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", source},
             dir / "making-the-source.log")) {
        fmt::print("ffmpeg could not make the source\n");
        return 1;
    }

    auto receiver = std::make_shared<AnyCodecReceiver>();
    orv::MediaConverter converter;
    converter.setReceivers(receiver);

    const Cost remuxOurs =
        measure(RUSAGE_SELF, [&] { return converter.remuxFileAtPath(source, (dir / "ours-remux.mp4").string()); });
    const Cost remuxTheirs = measure(RUSAGE_CHILDREN, [&] {
        return run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-map", "0", "-c", "copy",
                    (dir / "ffmpeg-remux.mp4").string()},
                   dir / "ffmpeg-remux.log");
    });
    const Cost transcodeOurs = measure(RUSAGE_SELF, [&] {
        return converter.transcodeFileAtPath(source, (dir / "ours-transcode.mp4").string());
    });
    const Cost transcodeTheirs = measure(RUSAGE_CHILDREN, [&] {
        return run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-map", "0", "-c:v", "libx264",
                    "-profile:v", "high", "-preset", "ultrafast", "-c:a", "aac", (dir / "ffmpeg-transcode.mp4").string()},
                   dir / "ffmpeg-transcode.log");
    });
    converter.setReceivers({});

    report("remux", remuxOurs, remuxTheirs);
    report("transcode", transcodeOurs, transcodeTheirs);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return remuxOurs.ok && transcodeOurs.ok && remuxTheirs.ok && transcodeTheirs.ok ? 0 : 1;
}
