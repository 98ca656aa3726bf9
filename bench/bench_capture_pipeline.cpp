// Screen capture -> NV12 -> H.264 -> fragmented MP4 on a private 1920 x 1080 X server at
// 30 fps, against `ffmpeg -f x11grab` -> libx264 with the same preset, tune and CRF ->
// fragmented MP4, each run as a child process for the same time, in 5 pairs whose order
// alternates: frames in the stream and distinct pictures among them (ffmpeg's constant-rate
// output repeats frames it missed, our pump repeats frames over stalls: neither repeat is a
// delivered picture; ffmpeg's own repeat count is printed too), CPU seconds per stream second, CPU ms per distinct picture and peak RSS,
// each as min/median/max with the ratio of the medians, over the runs that succeeded (a
// failed run is shown with its exit and last output). Once with moving content (ffplay
// showing testsrc2 full screen) and once with a still screen.
//
// Our side is the application's pipeline: capture engine, frame pump, the software H.264
// encoder with the Cast settings (ultrafast, zerolatency, CRF 28 up to 35, main profile, no
// CABAC) and the CMAF muxer, whose stream also carries a silent AAC track; ffmpeg's has
// video only. ffmpeg's libx264 gets the settings our encoder was opened with, its slice
// thread count included (a short run of ours reports them first); the x264 option lines of
// both streams are compared and every difference is printed.
// ORV_BENCH_FFMPEG_THREADS gives ffmpeg's libx264 another thread count ("auto": its own
// choice from the CPUs it may use), to show what that changes.
//
// A last scenario mirrors one application window (a moving picture in a window) with sound
// on: the virtual audio device of a private PulseAudio server is recorded and encoded beside
// the picture. Its figures are printed beside ours for the whole display with sound off.
//
// ORV_BENCH_SECONDS sets the length of the runs (default 8).

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <x264.h>

#include "BenchProcess.h"
#include "../tests/fakes/MirroringSessionHarness.h"
#include "../tests/fakes/TestXClient.h"
#include "../tests/fakes/XvfbServer.h"
#include "../tests/fakes/ScratchPulseServer.h"
#include "OVLCommon/OVLLogger.h"
#include "app/engine/AudioDriverManager.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/H264EncoderX264.h"
#include "platform/DisplayList.h"
#include "platform/UserDefaults.h"
#include "platform/XcbConnection.h"

namespace {

using namespace orv;
namespace fs = std::filesystem;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// What our encoder's settings rest on; everything else comes from the encoder itself.
constexpr const char* kPreset = "ultrafast";
constexpr const char* kTune = "zerolatency";
constexpr const char* kProfile = "main";

// libx264's option names for what our encoder was opened with, for ffmpeg's -x264-params.
std::string x264ParamsOf(const x264_param_t& p) {
    auto name = [](const char* const* names, int value) { return std::string(names[value]); };
    std::string params = fmt::format(
        "threads={}:sliced-threads={}:keyint={}:min-keyint={}:scenecut={}:intra-refresh={}:bframes={}:ref={}:"
        "cabac={}:aud={}:repeat-headers={}:fullrange={}:colorprim={}:transfer={}:colormatrix={}",
        p.i_threads == X264_THREADS_AUTO ? std::string("auto") : std::to_string(p.i_threads), p.b_sliced_threads,
        p.i_keyint_max == X264_KEYINT_MAX_INFINITE ? std::string("infinite") : std::to_string(p.i_keyint_max),
        p.i_keyint_min, p.i_scenecut_threshold, p.b_intra_refresh, p.i_bframe, p.i_frame_reference, p.b_cabac,
        p.b_aud, p.b_repeat_headers, p.vui.b_fullrange ? "on" : "off", name(x264_colorprim_names, p.vui.i_colorprim),
        name(x264_transfer_names, p.vui.i_transfer), name(x264_colmatrix_names, p.vui.i_colmatrix));
    if (p.rc.i_rc_method == X264_RC_CRF) {
        params += fmt::format(":crf={}:crf-max={}", p.rc.f_rf_constant, p.rc.f_rf_constant_max);
    } else {
        params += fmt::format(":bitrate={}:vbv-maxrate={}:vbv-bufsize={}:filler={}", p.rc.i_bitrate,
                              p.rc.i_vbv_max_bitrate, p.rc.i_vbv_buffer_size, p.rc.b_filler);
    }
    return params;
}

// ---- our pipeline, in the child process ---------------------------------------------

// A Cast session with sound off on the software encoder, pulled as the HTTP stream pulls:
// every fragment is written to the file as it comes, as ffmpeg writes its output.
// With a window number the session mirrors that window, with sound from the virtual device.
// The settings the first software encoder was opened with go to `outFile`.x264.
int runPipeline(double seconds, const std::string& outFile, int64_t windowNumber = -1) {
    OVLLogger::instance().setStderrLoggingEnabled(false);
    FILE* out = std::fopen(outFile.c_str(), "wb");
    if (!out) {
        std::cerr << "cannot write " << outFile << "\n";
        return 2;
    }
    fakes::MirroringSessionHarness::Options options;
    std::mutex paramsMutex;
    std::string encoderParams;
    options.encoderFactory = [&, software = fakes::MirroringSessionHarness::softwareEncoderOnly()](
                                 bool useVideoToolbox, bool hwAccelerated, const VideoSettings& settings,
                                 const H264EncoderContext& context) {
        auto encoder = software(useVideoToolbox, hwAccelerated, settings, context);
        if (auto x264 = std::dynamic_pointer_cast<H264EncoderX264>(encoder); x264 && x264->isEncoderOpen()) {
            std::lock_guard lock(paramsMutex);
            if (encoderParams.empty()) encoderParams = x264ParamsOf(x264->parameters());
        }
        return encoder;
    };
    std::unique_ptr<platform::UserDefaults> defaults;
    if (windowNumber != -1) {
        defaults = std::make_unique<platform::UserDefaults>(fs::path(outFile).replace_extension(".defaults.json"));
        defaults->setBool(AudioDriverManager::kEnableAudioKey, true);
        AudioDriverManager::Options driverOptions;
        driverOptions.defaults = defaults.get();
        driverOptions.applicationSupportDirectory = fs::path(outFile).parent_path() / "support";
        auto drivers = std::make_shared<AudioDriverManager>(driverOptions);
        // What the application does at launch: the virtual device is made then, not with the manager.
        drivers->installAudioDriver();
        if (!drivers->isSystemAudioEnabled()) {
            std::cerr << "the virtual audio device is not available\n";
            return 5;
        }
        options.audioDevices = drivers;
        options.windowNumber = windowNumber;
    }
    auto session = fakes::MirroringSessionHarness::create(options);
    if (const int started = session->start(); started != CaptureEngine::kStartOK) {
        std::cerr << "capture did not start: " << started << "\n";
        return 3;
    }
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
    for (int code : session->failures()) std::cerr << "the session failed with " << code << "\n";
    {
        std::lock_guard lock(paramsMutex);
        if (encoderParams.empty()) {
            std::cerr << "no software encoder was opened\n";
            return 6;
        }
        std::ofstream(outFile + ".x264") << encoderParams << "\n";
    }
    if (!wrote) std::cerr << "writing " << outFile << " failed\n";
    // Grid points the pump's late ticks passed over and frames the encoder could not take:
    // what a processor that does not keep up at this size and rate costs the stream.
    if (pump) {
        std::ofstream counts(outFile + ".pump");
        counts << pump->gridSlotsLeftEmpty() << ' ' << pump->framesDroppedBeforeEncoding() << '\n';
    }
    return wrote ? 0 : 4;
}

// ---- measuring, in the parent ------------------------------------------------------

// Five alternating pairs; one in a short run.
int pairCount() { return bench::shortRun() ? 1 : 5; }

// The measured runs (ours and ffmpeg) go to these cores; the X server and the content
// players run on the others, so that neither side starves the picture it is fed.
bench::Cores measuredCores;

struct Usage {
    bench::ChildExit exit;
    fs::path output;            // the child's stdout and stderr
    double frames = 0;          // in the stream
    double distinctFrames = 0;  // decoded pictures that differ from the one before
    double ffmpegDuplicates = 0;
    double pumpMissed = 0;  // ours: grid points passed over plus frames the encoder let go
    bool ok() const { return exit.ok(); }
};

// A child run, given the length of its stream plus room for start-up and shut-down on a busy
// machine.
Usage measure(const std::vector<std::string>& args, double seconds, const fs::path& output) {
    Usage usage;
    usage.output = output;
    usage.exit = bench::waitChild(bench::spawnChild(args, output.string(), measuredCores),
                                  args[0] == "ffmpeg" ? "ffmpeg" : "our pipeline",
                                  std::chrono::duration<double>(seconds + 120));
    return usage;
}

// A tool's run over a stream file, its output in `output`; false when it failed.
bool runTool(const std::vector<std::string>& args, const fs::path& output) {
    const bench::ChildExit exit = bench::waitChild(bench::spawnChild(args, output.string()), args[0], std::chrono::seconds(300));
    if (!exit.ok()) bench::reportFailedRun(args[0] + " on a stream", exit, output);
    return exit.ok();
}

double countFrames(const fs::path& file) {
    const fs::path output = fs::path(file).replace_extension(".frames");
    if (!runTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                  "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file.string()},
                 output))
        return 0;
    std::ifstream in(output);
    double frames = 0;
    in >> frames;
    return frames;
}

// Decoded pictures that differ visibly from the one before. A repeated frame is coded as a
// small refinement of its copy, so an exact comparison would count it: mpdecimate's
// threshold does not.
double countDistinctFrames(const fs::path& file) {
    const fs::path output = fs::path(file).replace_extension(".framemd5");
    if (!runTool({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-vf", "mpdecimate",
                  "-fps_mode", "passthrough", "-f", "framemd5", "-"},
                 output))
        return 0;
    std::ifstream in(output);
    double distinct = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ++distinct;
    }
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
    Usage ours = measure(args, seconds, fs::path(file).replace_extension(".log"));
    ours.frames = countFrames(file);
    ours.distinctFrames = countDistinctFrames(file);
    std::ifstream counts(file.string() + ".pump");
    double passedOver = 0, notTaken = 0;
    if (counts >> passedOver >> notTaken) ours.pumpMissed = passedOver + notTaken;
    return ours;
}

// What ffmpeg's libx264 is given: our encoder's settings, with the thread count replaced
// when ORV_BENCH_FFMPEG_THREADS asks for another.
struct Control {
    std::string x264Params;
    std::string threads;  // for -threads: a number, 0 for libx264's own choice
};

Usage runFFmpeg(const Control& control, const std::string& display, double seconds, const fs::path& file) {
    const fs::path log = fs::path(file).replace_extension(".log");
    Usage theirs = measure({"ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab", "-framerate", std::to_string(kFps),
                            "-video_size", fmt::format("{}x{}", kWidth, kHeight), "-draw_mouse", "1", "-i", display,
                            "-t", fmt::format("{}", seconds), "-c:v", "libx264", "-threads", control.threads,
                            "-preset", kPreset, "-tune", kTune, "-profile:v", kProfile, "-x264-params",
                            control.x264Params, "-pix_fmt", "nv12", "-color_range", "pc", "-f", "mp4", "-movflags",
                            "empty_moov+frag_keyframe+default_base_moof", "-frag_duration", "200000",
                            "-min_frag_duration", "150000", "-y", file.string()},
                           seconds, log);
    theirs.frames = countFrames(file);
    theirs.distinctFrames = countDistinctFrames(file);
    theirs.ffmpegDuplicates = ffmpegDuplicates(log);
    return theirs;
}

// The option line libx264 writes into the first picture of every stream it makes, as
// name=value pairs.
std::map<std::string, std::string> x264OptionsInStream(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(1 << 20, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(size_t(in.gcount()));
    std::map<std::string, std::string> options;
    const auto at = bytes.find("x264 - core");
    if (at == std::string::npos) return options;
    const auto end = bytes.find('\0', at);
    const std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const auto list = line.find("options: ");
    if (list == std::string::npos) return options;
    std::istringstream words(line.substr(list + 9));
    for (std::string word; words >> word;) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) options[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return options;
}

// Both streams' encoder settings side by side: the thread counts, and every option in which
// they differ.
void compareEncoderSettings(const fs::path& ours, const fs::path& theirs) {
    const auto a = x264OptionsInStream(ours), b = x264OptionsInStream(theirs);
    if (a.empty() || b.empty()) {
        std::cout << fmt::format("  x264 option line missing from {}\n", a.empty() ? "our stream" : "ffmpeg's stream");
        return;
    }
    auto value = [](const std::map<std::string, std::string>& m, const char* key) {
        const auto it = m.find(key);
        return it == m.end() ? std::string("?") : it->second;
    };
    std::cout << fmt::format("  x264 threads, from the streams: ours {} (sliced {}, {} slices), ffmpeg {} (sliced {}, {} slices)\n",
                             value(a, "threads"), value(a, "sliced_threads"), value(a, "slices"), value(b, "threads"),
                             value(b, "sliced_threads"), value(b, "slices"));
    std::string differences;
    std::map<std::string, std::string> all = a;
    all.insert(b.begin(), b.end());
    for (const auto& [key, ignored] : all) {
        const std::string x = value(a, key.c_str()), y = value(b, key.c_str());
        if (x != y) differences += fmt::format(" {}={}/{}", key, x, y);
    }
    std::cout << "  x264 options that differ (ours/ffmpeg):" << (differences.empty() ? " none" : differences) << "\n";
}

std::vector<double> column(const std::vector<Usage>& runs, const std::function<double(const Usage&)>& field) {
    std::vector<double> values;
    for (const auto& u : runs) values.push_back(field(u));
    return values;
}

void printHeader(const std::string& left, size_t leftRuns, const std::string& right, size_t rightRuns) {
    std::cout << fmt::format("  {:<26} {:>26} | {:>26} | {:>6}\n", "",
                             fmt::format("{} ({} runs) min/median/max", left, leftRuns),
                             fmt::format("{} ({} runs) min/median/max", right, rightRuns), "ratio");
}

// Ours against ffmpeg in alternating pairs; false when a run failed.
bool runScenario(const std::string& name, const Control& control, const std::string& display, double seconds,
                 const fs::path& folder) {
    std::vector<Usage> oursRuns, theirsRuns;
    for (int pair = 0; pair < pairCount(); ++pair) {
        const fs::path oursFile = folder / fmt::format("{}-ours-{}.mp4", name, pair);
        const fs::path theirsFile = folder / fmt::format("{}-ffmpeg-{}.mp4", name, pair);
        // Alternate who goes first, so drift on a busy machine falls on both sides.
        if (pair % 2 == 0) {
            oursRuns.push_back(runOurs(display, seconds, oursFile));
            theirsRuns.push_back(runFFmpeg(control, display, seconds, theirsFile));
        } else {
            theirsRuns.push_back(runFFmpeg(control, display, seconds, theirsFile));
            oursRuns.push_back(runOurs(display, seconds, oursFile));
        }
    }

    std::cout << fmt::format("\n{} screen, {}x{} at {} fps, {:.0f} s, {} alternating pairs\n", name, kWidth, kHeight,
                             kFps, seconds, pairCount());
    const auto ours = bench::succeededRuns(oursRuns, name + ", ours");
    const auto theirs = bench::succeededRuns(theirsRuns, name + ", ffmpeg");
    for (int pair = 0; pair < pairCount(); ++pair) {
        if (oursRuns[size_t(pair)].ok() && theirsRuns[size_t(pair)].ok()) {
            compareEncoderSettings(folder / fmt::format("{}-ours-{}.mp4", name, pair),
                                   folder / fmt::format("{}-ffmpeg-{}.mp4", name, pair));
            break;
        }
    }
    printHeader("ours", ours.size(), "ffmpeg", theirs.size());
    const auto frames = [&](const Usage& u) { return u.frames / seconds; };
    const auto distinct = [&](const Usage& u) { return u.distinctFrames / seconds; };
    const auto cpu = [&](const Usage& u) { return u.exit.cpuSeconds() / seconds; };
    const auto cpuPerFrame = [&](const Usage& u) {
        return u.distinctFrames > 0 ? u.exit.cpuSeconds() * 1000.0 / u.distinctFrames : 0.0;
    };
    const auto rss = [](const Usage& u) { return u.exit.peakRssMB(); };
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
    std::cout.flush();
    return ours.size() == oursRuns.size() && theirs.size() == theirsRuns.size();
}

// Ours for the whole display with sound off against ours for one window with sound on; false
// when a run failed.
bool runWindowScenario(const std::string& display, int64_t windowNumber, double seconds, const fs::path& folder) {
    std::vector<Usage> wholeRuns, windowRuns;
    for (int pair = 0; pair < pairCount(); ++pair) {
        const fs::path wholeFile = folder / fmt::format("display-{}.mp4", pair);
        const fs::path windowFile = folder / fmt::format("window-sound-{}.mp4", pair);
        if (pair % 2 == 0) {
            wholeRuns.push_back(runOurs(display, seconds, wholeFile));
            windowRuns.push_back(runOurs(display, seconds, windowFile, windowNumber));
        } else {
            windowRuns.push_back(runOurs(display, seconds, windowFile, windowNumber));
            wholeRuns.push_back(runOurs(display, seconds, wholeFile));
        }
    }
    std::cout << fmt::format("\nwindow with sound on against the display with sound off, {:.0f} s, {} pairs\n", seconds,
                             pairCount());
    const auto window = bench::succeededRuns(windowRuns, "window with sound");
    const auto whole = bench::succeededRuns(wholeRuns, "display without sound");
    printHeader("window+sound", window.size(), "display", whole.size());
    const auto frames = [&](const Usage& u) { return u.frames / seconds; };
    const auto distinct = [&](const Usage& u) { return u.distinctFrames / seconds; };
    const auto cpu = [&](const Usage& u) { return u.exit.cpuSeconds() / seconds; };
    const auto rss = [](const Usage& u) { return u.exit.peakRssMB(); };
    printRow("frames in stream", column(window, frames), column(whole, frames), "per second");
    printRow("distinct pictures", column(window, distinct), column(whole, distinct), "per second");
    printRow("CPU per stream second", column(window, cpu), column(whole, cpu), "CPU seconds");
    printRow("peak RSS", column(window, rss), column(whole, rss), "MB");
    std::cout.flush();
    return window.size() == windowRuns.size() && whole.size() == wholeRuns.size();
}

// A short run of ours tells the settings its encoder was opened with; ffmpeg gets the same.
std::optional<Control> controlSettings(const std::string& display, const fs::path& folder) {
    const fs::path probe = folder / "probe.mp4";
    const Usage run = runOurs(display, 2, probe);
    std::ifstream in(probe.string() + ".x264");
    Control control;
    if (!run.ok() || !std::getline(in, control.x264Params) || control.x264Params.empty()) {
        bench::reportFailedRun("short run for the encoder settings", run.exit, run.output);
        return std::nullopt;
    }
    std::cout << fmt::format("our encoder: preset {}, tune {}, profile {}, {}\n", kPreset, kTune, kProfile,
                             control.x264Params);
    // The parameters start with the thread count.
    const std::string ours = control.x264Params.substr(8, control.x264Params.find(':') - 8);
    control.threads = ours == "auto" ? "0" : ours;
    if (const char* forced = std::getenv("ORV_BENCH_FFMPEG_THREADS")) {
        const std::string threads = forced;
        control.threads = threads == "auto" ? "0" : threads;
        control.x264Params.replace(0, control.x264Params.find(':'), "threads=" + threads);
        std::cout << fmt::format("NOTE: ffmpeg's libx264 runs with threads={} (ORV_BENCH_FFMPEG_THREADS), ours with "
                                 "{}: not like with like\n", threads, ours);
    }
    std::cout << fmt::format("ffmpeg -threads {} -preset {} -tune {} -profile:v {} -x264-params {}\n", control.threads,
                             kPreset, kTune, kProfile, control.x264Params);
    return control;
}

}  // namespace

int main(int argc, char** argv) {
    bench::startBenchmark();
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--pipeline") {
        setenv("DISPLAY", argv[2], 1);
        return runPipeline(std::atof(argv[3]), argv[4], argc == 6 ? std::atoll(argv[5]) : -1);
    }
    double seconds = bench::shortRun() ? 2 : 8;
    if (const char* s = std::getenv("ORV_BENCH_SECONDS")) seconds = std::max(1.0, std::atof(s));

    const fs::path folder = bench::scratchFolder("orv-bench");
    if (folder.empty()) return 1;
    setenv("ORVANELLE_HOME", folder.c_str(), 1);  // settings and logs of the child stay here

    const bench::CoreSplit cores = bench::splitCores();
    measuredCores = cores.measured;
    if (bench::holdToCores(cores.apart)) {
        std::cout << fmt::format("measured runs on cores {}; the X server, the players and the analysis on {}\n",
                                 bench::coreList(cores.measured), bench::coreList(cores.apart));
    } else {
        std::cout << fmt::format("NOTE: no core apart from the measured ones ({}): the content player shares them, "
                                 "so the costlier side starves its picture\n",
                                 bench::coreList(cores.measured));
    }

    auto server = orv::fakes::XvfbServer::start(kWidth, kHeight);
    if (!server) {
        std::cerr << "Xvfb did not start\n";
        return 1;
    }
    server->exportDisplay();
    const std::string display = server->displayName();
    std::cout << fmt::format(
        "capture -> NV12 -> H.264 (ultrafast, zerolatency, CRF 28) -> fragmented MP4, on Xvfb {}\n", display);
    std::cout.flush();

    bool allOk = true;
    std::optional<Control> control;
    {
        bench::BackgroundChild player(
            "ffplay", {"ffplay", "-hide_banner", "-loglevel", "quiet", "-f", "lavfi", "-i",
                       fmt::format("testsrc2=size={}x{}:rate={}", kWidth, kHeight, kFps), "-fs", "-an", "-noborder"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        control = controlSettings(display, folder);
        if (!control) {
            std::cout << "no encoder settings for ffmpeg: no comparison\n";
            return 1;
        }
        allOk = runScenario("moving", *control, display, seconds, folder) && allOk;
    }
    {
        orv::fakes::TestXClient client(display);
        client.createWindow(0, 0, kWidth / 2, kHeight / 2, 0xC03020);
        client.createWindow(kWidth / 2, 0, kWidth / 2, kHeight / 2, 0x20A040);
        client.createWindow(0, kHeight / 2, kWidth / 2, kHeight / 2, 0x2040C0);
        client.createWindow(kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2, 0xE0E0E0);
        client.warpPointer(kWidth - 1, kHeight - 1);
        allOk = runScenario("still", *control, display, seconds, folder) && allOk;
    }
    {
        // A moving picture in a window of its own, and a sound server whose default output
        // the session switches to the virtual device.
        auto pulse = orv::fakes::ScratchPulseServer::start(folder / "pulse", "user_speakers");
        if (!pulse) {
            std::cout << "PulseAudio did not start: no window-with-sound figures\n";
            allOk = false;
        } else {
            setenv("PULSE_SERVER", pulse->server().c_str(), 1);
            bench::BackgroundChild player("ffplay", {"ffplay", "-hide_banner", "-loglevel", "quiet", "-f", "lavfi", "-i",
                                                     fmt::format("testsrc2=size=1280x720:rate={}", kFps), "-an",
                                                     "-noborder", "-left", "100", "-top", "100"});
            // The player's window shows up once it runs: a busy machine may take a while.
            int64_t windowNumber = -1;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (windowNumber == -1 && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (auto connection = orv::platform::XcbConnection::open(display)) {
                    for (const auto& w : orv::platform::DisplayList::windows(*connection)) {
                        if (w.width == 1280 && w.height == 720) windowNumber = w.windowNumber;
                    }
                }
            }
            if (windowNumber == -1) {
                std::cout << "no player window within 30 s: no window-with-sound figures\n";
                allOk = false;
            } else {
                allOk = runWindowScenario(display, windowNumber, seconds, folder) && allOk;
            }
        }
    }
    return allOk ? 0 : 1;
}
