/*
 * Exercises MediaConverter against real media, built once per suite with the ffmpeg command line,
 * and checks its results with ffprobe and full decodes. It covers codec codes per stream kind,
 * probing a file against what the receiver accepts, remuxing into MP4 with a silent AAC track when
 * no sound is kept, transcoding to H.264 and AAC, progress reports, aborts and failures.
 * TableReceiver stands in for the receiver manager, answering codec queries from a set each test
 * chooses and recording every query. Each test gets a fresh output folder, and most checks compare
 * an ffprobe query on the output with the same query on the input.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

#include "app/pipeline/CurrentReceiverSource.h"
#include "app/pipeline/MediaConverter.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/MuxerTestFeed.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using fakes::runCommand;

// A receiver that takes the codec codes it is given, whatever the frame rate and height.
class TableReceiver : public CurrentReceiverSource {
public:
    std::string currentDeviceAlias() const override { return "TEST"; }
    bool isCurrentDeviceCMAF() const override { return false; }
    bool isCurrentDeviceHLS() const override { return false; }
    std::shared_ptr<OVLRendererDevice> currentDevice() const override { return nullptr; }
    // Records every query, including ones answered no, so a test can check the code, frame rate
    // and height the converter passed.
    bool doesCurrentDeviceSupportCodec(int codec, float fps, int height) const override {
        asked.emplace_back(codec, fps, height);
        return supported.count(codec) > 0;
    }

    std::set<int> supported;
    // Mutable because the const query appends to it.
    mutable std::vector<std::tuple<int, float, int>> asked;
};

// kH264, kHEVC and kAAC equal what codecCodeForStream returns for those codecs in the first test.
constexpr int kH264 = 2, kHEVC = 3, kAAC = 13, kFLAC = 22;

// Inputs are made once for the whole suite: one second, a small picture.
class MediaConverterTest : public ::testing::Test {
protected:
    // Runs once before any test; every test reads these inputs and writes only to its own output
    // folder.
    static void SetUpTestSuite() {
        inputs_ = fakes::makeTempDir("media-inputs");
        const std::string video = "-f lavfi -i testsrc=size=160x120:rate=25 ";
        const std::string sound = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
        const std::string x264 = "-c:v libx264 -preset ultrafast -g 10 ";
        make("h264_aac.mkv", video + sound + "-t 1 " + x264 + "-c:a aac");
        make("h264_aac.ts", video + sound + "-t 1 " + x264 + "-c:a aac");
        make("h264_only.mkv", video + "-t 1 " + x264);
        make("h264_flac.mkv", video + sound + "-t 1 " + x264 + "-c:a flac");
        // Building the inputs needs an ffmpeg with libx264, libx265 and the AAC and FLAC encoders;
        // make fails on any nonzero exit status.
        make("hevc_aac.mkv", video + sound + "-t 1 -c:v libx265 -preset ultrafast -x265-params log-level=none "
                                             "-c:a aac");
        make("aac_only.m4a", sound + "-t 1 -c:a aac");
        // Two-frame pictures 1920 wide, 1088 and 1080 tall; the probe test expects only the
        // 1088-high one to count as 4K.
        make("tall_1088.mkv", "-f lavfi -i testsrc=size=1920x1088:rate=25 -frames:v 2 " + x264);
        make("full_1080.mkv", "-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 2 " + x264);
        // Plain text, expected to probe as neither video nor supported.
        fakes::writeFile(inputs_ / "notes.txt", "these are not the frames you are looking for\n");
        const std::string whole = fakes::readFile(inputs_ / "h264_aac.mkv");
        // The first third of h264_aac.mkv, so the container ends mid-stream.
        fakes::writeFile(inputs_ / "truncated.mkv", whole.substr(0, whole.size() / 3));
    }

    static void make(const std::string& name, const std::string& arguments) {
        int status = 0;
        runCommand("ffmpeg -v error -y " + arguments + " '" + (inputs_ / name).string() + "' 2>&1", &status);
        // A failed ASSERT returns only from make, so SetUpTestSuite goes on to the next file,
        // while the failure is still reported with the file name.
        ASSERT_EQ(status, 0) << name;
    }

    void SetUp() override {
        outputs_ = fakes::makeTempDir("media-outputs");
        chmod(outputs_.c_str(), 0700);
        // Every test starts with a receiver taking H.264 and AAC; tests needing another set assign
        // it before calling the converter.
        receiver_->supported = {kH264, kAAC};
        converter_.setReceivers(receiver_);
    }

    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing in TearDown.
        fs::remove_all(outputs_, ec);
    }

    static std::string input(const std::string& name) { return (inputs_ / name).string(); }
    std::string output(const std::string& name) const { return (outputs_ / name).string(); }

    // Splits on newlines and drops empty lines, so a trailing newline in command output adds
    // nothing.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }

    // One codec name per stream in file order, for example {"h264", "aac"}.
    static std::vector<std::string> codecs(const std::string& path) {
        return lines(runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'"));
    }

    // Presentation times in seconds of one kind of stream ("v" or "a"), in file order.
    static std::vector<double> packetTimes(const std::string& path, const char* kind) {
        std::vector<double> times;
        // Reads each packet's dts_time; "N/A" becomes NaN so the count of packets stays right.
        for (const auto& line : lines(runCommand(std::string("ffprobe -v error -select_streams ") + kind +
                                                  " -show_entries packet=dts_time -of csv=p=0 '" + path + "'")))
            times.push_back(line == "N/A" ? std::nan("") : std::stod(line));  // Matroska keeps no dts
        return times;
    }

    static double formatDuration(const std::string& path) {
        return std::stod(runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'"));
    }

    // Full decode; FFmpeg prints nothing at level "error" for a clean file.
    static std::string decodeErrors(const std::string& path) {
        return runCommand("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
    }

    // Shared by the whole suite and set once in SetUpTestSuite, while outputs_, the receiver and
    // the converter are fresh for each test.
    static inline fs::path inputs_;
    fs::path outputs_;
    std::shared_ptr<TableReceiver> receiver_ = std::make_shared<TableReceiver>();
    MediaConverter converter_;
};

TEST_F(MediaConverterTest, CodecCodesFollowTheStreamKind) {
    struct Case {
        int type;
        int codec;
        int code;
    };
    // Video and audio codecs map to fixed codes, and several PCM variants share 17. A codec with
    // no code, or one asked under the wrong stream kind, gives 0.
    const Case cases[] = {
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 2},        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC, 3},
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP6A, 7},        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_RV40, 12},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 13},        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, 17},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_F24LE, 17},  {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AMR_WB, 25},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS, 0},        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AV1, 0},
        // A code belongs to one kind only.
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_H264, 0},        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AAC, 0},
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_PCM_S16LE, 0},   {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_H264, 0},
    };
    for (const auto& c : cases) {
        // Labels each case with FFmpeg's short codec name.
        SCOPED_TRACE(avcodec_get_name(AVCodecID(c.codec)));
        EXPECT_EQ(MediaConverter::codecCodeForStream(c.type, c.codec), c.code);
    }
}

TEST_F(MediaConverterTest, ProbeJudgesEachFileAgainstTheReceiversCodecs) {
    struct Case {
        const char* file;
        std::set<int> receiverCodes;
        bool isVideo, isSupported, hasAudio, is4K, durationSet;
    };
    // h264_flac and hevc_aac fail with one receiver set and pass with another. aac_only is never
    // video, yet is supported when AAC is taken, and only the 1088-high picture is flagged 4K.
    const Case cases[] = {
        {"h264_aac.mkv", {kH264, kAAC}, true, true, true, false, true},
        {"h264_aac.ts", {kH264, kAAC}, true, true, true, false, true},
        {"h264_only.mkv", {kH264}, true, true, false, false, true},
        {"h264_flac.mkv", {kH264, kAAC}, true, false, true, false, true},   // sound not taken
        {"h264_flac.mkv", {kH264, kFLAC}, true, true, true, false, true},
        {"hevc_aac.mkv", {kH264, kAAC}, true, false, true, false, false},  // picture not taken
        {"hevc_aac.mkv", {kHEVC, kAAC}, true, true, true, false, true},
        {"aac_only.m4a", {kAAC}, false, true, true, false, false},
        {"aac_only.m4a", {kH264}, false, false, true, false, false},
        {"tall_1088.mkv", {kH264}, true, true, false, true, true},
        {"full_1080.mkv", {kH264}, true, true, false, false, true},
        {"notes.txt", {kH264, kAAC}, false, false, false, false, false},
        {"missing.mkv", {kH264, kAAC}, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " receiver codes " + std::to_string(c.receiverCodes.size()));
        receiver_->supported = c.receiverCodes;
        // Outputs start at true and the duration at -7, so a flag or duration the probe leaves
        // unwritten shows up against the expected values.
        bool isVideo = true, isSupported = true, is4K = true, hasAudio = true;
        int64_t duration = -7;
        converter_.checkFile(input(c.file), isVideo, isSupported, duration, is4K, hasAudio);
        EXPECT_EQ(isVideo, c.isVideo);
        EXPECT_EQ(isSupported, c.isSupported);
        EXPECT_EQ(hasAudio, c.hasAudio);
        EXPECT_EQ(is4K, c.is4K);
        if (c.durationSet) {
            const double seconds = formatDuration(input(c.file));
            // The duration is in microseconds, matching ffprobe's seconds × 10^6 within 1 ms. It
            // stays at -7 for the audio-only, unreadable and missing files and for HEVC the
            // receiver does not take.
            EXPECT_NEAR(double(duration), seconds * 1e6, 1000.0);
        } else {
            EXPECT_EQ(duration, -7);
        }
    }
}

// Only the receiver manager the converter was handed is asked; once that manager is gone
// nothing is taken for supported.
TEST_F(MediaConverterTest, AsksOnlyTheReceiverManagerItWasHanded) {
    // A converter never handed receivers takes nothing for supported, even a file the fixture's
    // receiver accepts.
    MediaConverter unhanded;
    EXPECT_FALSE(unhanded.checkFile(input("h264_aac.mkv")).isSupported);

    EXPECT_TRUE(converter_.checkFile(input("h264_aac.mkv")).isSupported);
    receiver_.reset();
    EXPECT_FALSE(converter_.checkFile(input("h264_aac.mkv")).isSupported);
}

TEST_F(MediaConverterTest, ProbeAsksTheReceiverWithCodeFrameRateAndHeight) {
    fakes::LogCapture log;
    converter_.checkFile(input("h264_aac.mkv"));
    // One query per stream, picture first: the video query carries 25 fps and a height of 120, and
    // the audio query passes 0 for both.
    ASSERT_EQ(receiver_->asked.size(), 2u);
    EXPECT_EQ(receiver_->asked[0], std::make_tuple(kH264, 25.0f, 120));
    EXPECT_EQ(receiver_->asked[1], std::make_tuple(kAAC, 0.0f, 0));
    EXPECT_TRUE(log.contains("isStreamSupported: Video stream codec is H.264"));
    EXPECT_TRUE(log.contains("isStreamSupported: codec = 2, videoFPS = 25.00, height = 120"));
    EXPECT_TRUE(log.contains("Check video file:  isVideoFile = YES, isSupported = 1, isVideoSupported = 1, "
                             "hasAudioStream = 1, isAudioSupported = 1"));
    EXPECT_TRUE(log.contains("A comma separated list of short names for the format: \"matroska,webm\""));

    converter_.checkFile(input("missing.mkv"));
    // A missing input logs the open failure with the full path in quotes.
    EXPECT_TRUE(log.contains("FFmpeg ERROR: Could not open the input file \"" + input("missing.mkv") + "\""));
}

// A playlist in a local file must not make the demuxer reach out to the network.
TEST_F(MediaConverterTest, ProbeFetchesNothingAPlaylistFileNames) {
    // The server answers any request with a real transport stream, so a fetch would succeed and be
    // recorded; an empty request list shows that nothing was fetched.
    fakes::LoopbackHttpServer server;
    server.setHandler([&](const fakes::LoopbackHttpServer::Request&) {
        return fakes::LoopbackHttpServer::Reply{200, fakes::readFile(input("h264_aac.ts")), {}};
    });
    const fs::path playlist = outputs_ / "list.m3u8";
    fakes::writeFile(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" + server.baseUrl() +
                                   "/segment.ts\n#EXT-X-ENDLIST\n");
    const auto result = converter_.checkFile(playlist.string());
    EXPECT_FALSE(result.isVideoFile);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(MediaConverterTest, RemuxCopiesSupportedStreamsIntoMP4) {
    for (const char* file : {"h264_aac.mkv", "h264_aac.ts"}) {
        SCOPED_TRACE(file);
        const std::string out = output(std::string(file) + ".mp4");
        std::vector<double> progress;
        // The subscription is held in a local so it stays live for the whole remux; it ends with
        // each pass of the loop.
        auto subscription = converter_.currentProgressObservable().subscribe([&](double p) { progress.push_back(p); });

        ASSERT_TRUE(converter_.remuxFileAtPath(input(file), out));
        EXPECT_FALSE(converter_.isConvertingMedia());
        EXPECT_EQ(converter_.currentProgress(), 1.0);
        // At least a start, a middle value and the end; the values never go down.
        ASSERT_GE(progress.size(), 3u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_LE(progress[progress.size() - 2], 1.0);

        EXPECT_EQ(codecs(out), (std::vector<std::string>{"h264", "aac"}));
        EXPECT_EQ(decodeErrors(out), "");
        const auto video = packetTimes(out, "v");
        // Every video packet of the input arrives, with timestamps in order.
        EXPECT_EQ(video.size(), packetTimes(input(file), "v").size());
        EXPECT_TRUE(std::is_sorted(video.begin(), video.end()));
        // Durations agree within one 25 fps frame plus 30 ms.
        EXPECT_NEAR(formatDuration(out), formatDuration(input(file)), 1.0 / 25 + 0.03);
    }
}

// Without a sound track the copy gains silence: stereo AAC that decodes to zeros and that
// reaches each picture's time with no packet to spare.
TEST_F(MediaConverterTest, RemuxAddsADecodableSilentTrackWhereNoSoundIsKept) {
    struct Case {
        const char* file;
        std::set<int> receiverCodes;
    };
    // One file has no sound and the other has FLAC, which this receiver set does not take, so both
    // get the added track.
    const Case cases[] = {{"h264_only.mkv", {kH264, kAAC}}, {"h264_flac.mkv", {kH264, kAAC}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        receiver_->supported = c.receiverCodes;
        const std::string out = output(std::string(c.file) + ".mp4");
        ASSERT_TRUE(converter_.remuxFileAtPath(input(c.file), out));

        EXPECT_EQ(codecs(out), (std::vector<std::string>{"h264", "aac"}));
        EXPECT_EQ(lines(runCommand("ffprobe -v error -select_streams a -show_entries stream=sample_rate,channels "
                                   "-of csv=p=0 '" + out + "'")),
                  (std::vector<std::string>{"44100,2"}));
        // AAC-LC, 44,100 Hz, stereo: strict players need the track's decoder configuration.
        EXPECT_NE(runCommand("ffprobe -v error -select_streams a -show_entries stream=extradata -show_data "
                             "-of compact '" + out + "'").find("00000000: 1210 "),
                  std::string::npos);
        EXPECT_EQ(decodeErrors(out), "");
        // Decodes the sound to raw 16-bit samples on stdout; not one nonzero byte may appear.
        const std::string pcm = runCommand("ffmpeg -v error -i '" + out + "' -map 0:a -f s16le -");
        ASSERT_FALSE(pcm.empty());
        EXPECT_EQ(pcm.find_first_not_of('\0'), std::string::npos);

        const auto video = packetTimes(out, "v");
        const auto audio = packetTimes(out, "a");
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        // Each AAC frame holds 1,024 samples, about 23.2 ms at 44,100 Hz, and packet i must start
        // at i frames.
        const double frame = 1024.0 / 44100;
        for (size_t i = 0; i < audio.size(); ++i) EXPECT_NEAR(audio[i], double(i) * frame, 1e-4);
        const double lastVideo = *std::max_element(video.begin(), video.end());
        // The last sound packet starts before the last picture and the track ends at or after it.
        // For a last picture at 0.96 s that means 42 packets: 41 frames end at 0.952 s and 42 at
        // 0.975 s.
        EXPECT_LT((double(audio.size()) - 1) * frame, lastVideo + 1e-4);
        EXPECT_GE(double(audio.size()) * frame, lastVideo - 1e-4);
    }
}

TEST_F(MediaConverterTest, AbortEndsTheRemuxAndRemovesTheCopy) {
    fakes::LogCapture log;
    const std::string out = output("aborted.mp4");
    bool sawConverting = false;
    // Runs during the remux: it records whether the converter reports itself busy, and it requests
    // an abort at the first progress strictly between 0 and 1.
    auto subscription = converter_.currentProgressObservable().subscribe([&](double p) {
        sawConverting = sawConverting || converter_.isConvertingMedia();
        if (p > 0 && p < 1) converter_.setAbortOperation(true);
    });
    converter_.setAbortOperation(true);  // a stale request from before is cleared at the start

    // An aborted remux answers false, keeps the abort flag set, ends with progress at 1.0 and logs
    // the abort exactly once.
    EXPECT_FALSE(converter_.remuxFileAtPath(input("h264_only.mkv"), out));
    EXPECT_TRUE(sawConverting);
    EXPECT_TRUE(converter_.abortOperation());
    EXPECT_FALSE(converter_.isConvertingMedia());
    EXPECT_EQ(converter_.currentProgress(), 1.0);
    EXPECT_EQ(log.count("Remuxing aborted"), 1u);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::is_empty(outputs_));
}

TEST_F(MediaConverterTest, FailedRemuxAnswersNoAndLeavesNoFile) {
    struct Case {
        std::string inputPath;
        std::string outputName;
        std::string logLine;
    };
    // Four ways to fail: a missing input, a text input, an output extension with no known
    // container, and an output folder that does not exist.
    const Case cases[] = {
        {input("missing.mkv"), "a.mp4", "FFmpeg ERROR: Could not open the input file \"" + input("missing.mkv") + "\""},
        {input("notes.txt"), "b.mp4", "FFmpeg ERROR: Could not open the input file"},
        {input("h264_aac.mkv"), "c.unknownext", "FFmpeg ERROR: Could not create output context"},
        {input("h264_aac.mkv"), "no/such/folder/d.mp4", "FFmpeg ERROR: Could not open the output file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputName);
        fakes::LogCapture log;
        // Progress starts at 0.5 so the test sees that a failure resets it to 0.0, while an abort
        // leaves it at 1.0.
        converter_.setCurrentProgress(0.5);
        EXPECT_FALSE(converter_.remuxFileAtPath(c.inputPath, output(c.outputName)));
        EXPECT_FALSE(converter_.isConvertingMedia());
        EXPECT_EQ(converter_.currentProgress(), 0.0);
        EXPECT_TRUE(log.contains(c.logLine));
        // No partial file remains after any failure.
        EXPECT_TRUE(fs::is_empty(outputs_));
    }
}

// A file cut short gives what could be read, as a file that still plays.
TEST_F(MediaConverterTest, TruncatedInputRemuxesWhatIsThere) {
    const std::string out = output("truncated.mp4");
    // The remux still succeeds on the cut file and keeps both streams.
    ASSERT_TRUE(converter_.remuxFileAtPath(input("truncated.mkv"), out));
    EXPECT_EQ(codecs(out), (std::vector<std::string>{"h264", "aac"}));
    const auto video = packetTimes(out, "v");
    EXPECT_FALSE(video.empty());
    // Fewer pictures than the whole file has, still in order.
    EXPECT_LT(video.size(), packetTimes(input("h264_aac.mkv"), "v").size());
    EXPECT_TRUE(std::is_sorted(video.begin(), video.end()));
}

// Sound and picture are re-encoded whatever the receiver takes; the copy keeps every frame
// and sample of the source.
TEST_F(MediaConverterTest, TranscodeGivesH264AndAACWithEveryFrame) {
    // With nothing supported, the transcode must still succeed and produce H.264 and AAC.
    receiver_->supported = {};
    for (const char* file : {"hevc_aac.mkv", "h264_flac.mkv", "h264_aac.ts", "aac_only.m4a"}) {
        SCOPED_TRACE(file);
        const std::string source = input(file);
        const std::string out = output(std::string(file) + ".mp4");
        std::vector<double> progress;
        auto subscription = converter_.currentProgressObservable().subscribe([&](double p) { progress.push_back(p); });

        ASSERT_TRUE(converter_.transcodeFileAtPath(source, out));
        EXPECT_FALSE(converter_.isConvertingMedia());
        EXPECT_EQ(converter_.currentProgress(), 1.0);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

        // The audio-only source gives an AAC-only copy.
        const bool hasVideo = !packetTimes(source, "v").empty();
        EXPECT_EQ(codecs(out), hasVideo ? (std::vector<std::string>{"h264", "aac"})
                                        : (std::vector<std::string>{"aac"}));
        EXPECT_EQ(decodeErrors(out), "");
        if (hasVideo) {
            const std::string frameCount = "ffprobe -v error -count_frames -select_streams v -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 '";
            // A transport stream lists its streams once more under its program.
            const auto sourceFrames = lines(runCommand(frameCount + source + "'"));
            const auto outputFrames = lines(runCommand(frameCount + out + "'"));
            ASSERT_FALSE(sourceFrames.empty());
            ASSERT_FALSE(outputFrames.empty());
            // Decoded frame counts of source and copy must match exactly.
            EXPECT_EQ(outputFrames.front(), sourceFrames.front());
            // The picture size stays 160x120.
            EXPECT_EQ(lines(runCommand("ffprobe -v error -select_streams v -show_entries stream=width,height "
                                       "-of csv=p=0 '" + out + "'")),
                      (std::vector<std::string>{"160,120"}));
            const auto video = packetTimes(out, "v");
            EXPECT_TRUE(std::is_sorted(video.begin(), video.end()));
        }
        const auto audio = packetTimes(out, "a");
        ASSERT_FALSE(audio.empty());
        EXPECT_TRUE(std::is_sorted(audio.begin(), audio.end()));
        // Sound times count in samples of the source's rate, not in the container's clock.
        EXPECT_NEAR(audio.back() - audio.front(), 1.0, 0.1);
        // Durations agree within one 25 fps frame plus 50 ms.
        EXPECT_NEAR(formatDuration(out), formatDuration(source), 1.0 / 25 + 0.05);
    }
}

TEST_F(MediaConverterTest, TranscodeAbortAndFailuresLeaveNoFile) {
    {
        fakes::LogCapture log;
        const std::string out = output("aborted.mp4");
        // Aborts at the first mid-run progress report, as in the remux abort test.
        auto subscription = converter_.currentProgressObservable().subscribe([&](double p) {
            if (p > 0 && p < 1) converter_.setAbortOperation(true);
        });
        EXPECT_FALSE(converter_.transcodeFileAtPath(input("h264_aac.mkv"), out));
        EXPECT_FALSE(converter_.isConvertingMedia());
        EXPECT_EQ(converter_.currentProgress(), 1.0);
        EXPECT_EQ(log.count("Transcoding aborted"), 1u);
        EXPECT_FALSE(fs::exists(out));
    }
    struct Case {
        std::string inputPath;
        std::string outputName;
        std::string logLine;
    };
    // Unlike remux, an unknown output extension fails when the output file is opened, and the log
    // names that path.
    const Case cases[] = {
        {input("notes.txt"), "a.mp4", "FFmpeg ERROR: Could not open the input file \"" + input("notes.txt") + "\""},
        {input("h264_aac.mkv"), "b.unknownext", "FFmpeg ERROR: Could not open the output file \"" +
                                                    output("b.unknownext") + "\""},
        {input("h264_aac.mkv"), "no/such/folder/c.mp4", "FFmpeg ERROR: Could not open the output file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputName);
        fakes::LogCapture log;
        converter_.setCurrentProgress(0.5);
        EXPECT_FALSE(converter_.transcodeFileAtPath(c.inputPath, output(c.outputName)));
        EXPECT_FALSE(converter_.isConvertingMedia());
        EXPECT_EQ(converter_.currentProgress(), 0.0);
        EXPECT_TRUE(log.contains(c.logLine));
    }
    // Checked once after all cases: neither the abort nor any failure left a file behind.
    EXPECT_TRUE(fs::is_empty(outputs_));
}

}  // namespace
}  // namespace orv
