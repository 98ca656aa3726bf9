/*
 * Tests MPEG2TSDataProvider, which hands transport stream bytes built by its own MPEG2TSEncoder
 * packager to readers that pull them. makeProvider wires that packager into the fake session and
 * sets its start playback time. Media then arrives through pushVideoFrame, pushAudioDataChunk or
 * the x264 encoder, and readers take it with tsDataOfMaxLength or deliverTSDataTo. Threaded tests
 * line up with the provider through isDelivering, a pull hook or an injected sleeper.
 * stopOperation ends any pull still waiting. End-to-end output goes to temporary .ts files that
 * ffmpeg and ffprobe must read without error.
 */
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/pipeline/H264EncoderX264.h"
#include "app/pipeline/MPEG2TSDataProvider.h"
#include "fakes/LogCapture.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/PipelineTestSupport.h"

namespace orv {
namespace {

using fakes::FakeMirroringSession;
using fakes::LogCapture;
using fakes::runCommand;
using fakes::SyntheticNV12Frame;

// 50 s on the fake clock; captures, pushed timestamps and the start playback time all count from
// here.
constexpr uint64_t kStart = 50'000'000'000;

// A session whose packager is the provider's own, as the engine wires it.
class TSSession : public FakeMirroringSession {
public:
    // Set by makeProvider to the provider's own packager, so encoders and tests push media
    // straight into it.
    std::shared_ptr<MPEG2TSEncoder> packager;
};

class MPEG2TSDataProviderTest : public ::testing::Test {
protected:
    // DLNA alias and non-CMAF output, with the fake clock at the session start; the Sony test
    // changes the alias per case.
    void SetUp() override {
        session_->cmaf = false;
        session_->alias = "DLNA";
        session_->startTime = kStart;
        session_->clock.set(platform::Clock::time_point(std::chrono::nanoseconds(kStart)));
    }
    // The packager only exists once the provider does; its start playback time is set before any
    // media is pushed.
    std::unique_ptr<MPEG2TSDataProvider> makeProvider(bool audio) {
        auto provider = std::make_unique<MPEG2TSDataProvider>(audio, session_->config(), session_->clock);
        session_->packager = provider->mpeg2tsEncoder();
        session_->packager->setStartPlaybackTime(kStart);
        return provider;
    }
    // Everything the packager still holds, taken directly.
    static std::vector<uint8_t> drainRest(MPEG2TSEncoder& encoder) {
        std::vector<uint8_t> out;
        encoder.packetizeAvailableData(0);
        while (encoder.requestDelivery(kTSPacketSize)) {
            auto d = encoder.deliverAvailableMPEG2TSData();
            out.insert(out.end(), d.bytes.begin(), d.bytes.end());
        }
        return out;
    }

    std::shared_ptr<TSSession> session_ = std::make_shared<TSSession>();
};

// AAC frames with ADTS headers, from FFmpeg's own encoder.
std::vector<std::vector<uint8_t>> adtsFrames(double seconds) {
    // Runs ffmpeg for a stereo 440 Hz AAC stream at 48 kHz in ADTS form. Frames are split on each
    // header's 0xFFF sync and its 13-bit length in bytes 3 to 5. Parsing stops at the first bad
    // header or cut frame, so a failed ffmpeg run gives no frames.
    int status = 0;
    const std::string adts = runCommand("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
                                            std::to_string(seconds) + " -ac 2 -c:a aac -f adts - 2>/dev/null",
                                        &status);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i + 7 <= adts.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(adts.data() + i);
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) break;
        const size_t length = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
        if (length < 7 || i + length > adts.size()) break;
        frames.emplace_back(p, p + length);
        i += length;
    }
    return frames;
}

// The same constant-quality settings as castSettings in the encoder tests, at 640x360.
VideoSettings settings() {
    VideoSettings s;
    s.width = 640;
    s.height = 360;
    s.framesPerSecond = 30;
    s.dataRateX264 = X264RateSettings{false, true, 300, 1};
    return s;
}

TEST_F(MPEG2TSDataProviderTest, LiveStreamOfTheSoftwareEncoderAndAacDecodesCleanly) {
    for (const bool audio : {false, true}) {
        SCOPED_TRACE(audio);
        auto provider = makeProvider(audio);
        auto& clock = session_->clock;
        clock.set(platform::Clock::time_point(std::chrono::nanoseconds(kStart)));
        // 2.2 s is about 103 AAC frames of 1024 samples, so the check for more than 90 only fails
        // if ffmpeg made too little or none.
        const auto aac = audio ? adtsFrames(2.2) : std::vector<std::vector<uint8_t>>{};
        if (audio) {
            ASSERT_GT(aac.size(), 90u) << "ffmpeg did not make AAC";
        }
        H264EncoderX264 encoder(settings(), session_->context());
        ASSERT_TRUE(encoder.isEncoderOpen());
        encoder.setOutputs(nullptr, session_->packager);
        SyntheticNV12Frame frame(640, 360);

        std::vector<uint8_t> stream;
        size_t nextAudio = 0;
        constexpr uint64_t kFrame = 33'333'333;
        // 1024 samples at 48 kHz is 21,333,333 ns.
        constexpr uint64_t kAudioFrame = 1024ull * 1'000'000'000 / 48'000;
        for (uint32_t i = 0; i < 60; ++i) {
            const uint64_t capture = kStart + i * kFrame;
            clock.set(platform::Clock::time_point(std::chrono::nanoseconds(capture)));
            // Audio is pushed up to the end of the coming video frame. For i = 0 the limit is
            // 33,333,333 ns: frames 0 and 1 (0 and 21,333,333) go in, frame 2 (42,666,666) waits.
            while (nextAudio < aac.size() && nextAudio * kAudioFrame <= (i + 1) * kFrame) {
                session_->packager->pushAudioDataChunk(aac[nextAudio], kStart + nextAudio * kAudioFrame,
                                                       nextAudio * kAudioFrame, nullptr);
                ++nextAudio;
            }
            frame.draw(i);
            // The third argument is the pts, the capture time measured from the session start.
            encoder.encodeFrameWithPixelBuffer(frame.view(), capture, capture - kStart, false);
            // Every tenth frame a reader pulls; each pull must be non-empty and whole 188-byte
            // packets.
            if (i % 10 == 9) {
                auto bytes = provider->tsDataOfMaxLength(MAX_TS_OUTPUT_BUFFER_BYTES);
                ASSERT_FALSE(bytes.empty());
                ASSERT_EQ(bytes.size() % kTSPacketSize, 0u);
                stream.insert(stream.end(), bytes.begin(), bytes.end());
            }
        }
        // Adds what the packager still holds after the last pull, so ffprobe sees all 60 frames.
        auto rest = drainRest(*session_->packager);
        stream.insert(stream.end(), rest.begin(), rest.end());

        const auto path = std::filesystem::temp_directory_path() /
                          ("orv-live-" + std::to_string(getpid()) + (audio ? "-av.ts" : "-v.ts"));
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(stream.data(), 1, stream.size(), file);
        fclose(file);

        int status = 0;
        // At error level ffmpeg prints only decoding errors, so empty output means a clean stream.
        const std::string errors = runCommand("ffmpeg -nostdin -v error -i '" + path.string() + "' -f null - 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "");
        const std::string streams = runCommand(
            "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
            "-show_entries program=program_num -of compact=p=0:nk=1 '" + path.string() + "' 2>&1");
        // Compact output: codec, width, height and frames read.
        EXPECT_NE(streams.find("h264|640|360|60"), std::string::npos) << streams;
        if (audio) {
            EXPECT_NE(streams.find("aac|"), std::string::npos) << streams;
        }
        // The first video timestamp is the 0.4 s head start.
        const std::string firstPts = runCommand("ffprobe -v error -select_streams v -show_entries packet=pts "
                                                "-read_intervals %+#1 -of csv=p=0 '" + path.string() + "'");
        // 36000 ticks of the 90 kHz clock is 0.4 s.
        EXPECT_EQ(firstPts.substr(0, 6), "36000,") << firstPts;
        std::filesystem::remove(path);
        provider->stopOperation();
    }
}

TEST_F(MPEG2TSDataProviderTest, ShortPullsKeepTheRestForTheNextPull) {
    auto provider = makeProvider(false);
    // 30 payloads of 184 bytes, one video frame that needs at least 30 packets.
    session_->packager->pushVideoFrame(std::vector<uint8_t>(184 * 30, 7), kStart, 0, false);
    // 5 x 188 + 100 bytes allowed, but only whole packets come out: 940 bytes.
    auto first = provider->tsDataOfMaxLength(5 * kTSPacketSize + 100);  // rounded down
    EXPECT_EQ(first.size(), 5 * kTSPacketSize);
    // 0x47 is the packet sync byte; 0x40 0x11 sets payload start on PID 0x011.
    EXPECT_EQ(first[0], 0x47);
    EXPECT_EQ(first[1], 0x40);
    EXPECT_EQ(first[2], 0x11);
    const uint64_t buffered = provider->bufferedBytes();
    // At least 28 packets remain after 5 were taken.
    EXPECT_GE(buffered, 28 * kTSPacketSize);
    auto second = provider->tsDataOfMaxLength(MAX_TS_OUTPUT_BUFFER_BYTES);
    // A second, larger pull takes everything buffered and leaves nothing.
    EXPECT_EQ(second.size(), buffered);
    EXPECT_EQ(second[0], 0x47);
    EXPECT_EQ(provider->bufferedBytes(), 0u);
}

TEST_F(MPEG2TSDataProviderTest, SecondPullGetsNothingAndStopReleasesAWaitingPull) {
    auto provider = makeProvider(false);
    // Starts non-empty, so an empty result shows the waiting pull really returned.
    std::vector<uint8_t> waited{1};
    std::thread reader([&] { waited = provider->tsDataOfMaxLength(18'800); });
    while (!provider->isDelivering()) std::this_thread::yield();
    // While one pull is delivering, a second one answers empty at once.
    EXPECT_TRUE(provider->tsDataOfMaxLength(18'800).empty());
    // Stopping releases the waiting pull with no data and drops the provider's packager.
    provider->stopOperation();  // no frame ever came
    reader.join();
    EXPECT_TRUE(waited.empty());
    EXPECT_EQ(provider->mpeg2tsEncoder(), nullptr);
    EXPECT_TRUE(provider->tsDataOfMaxLength(18'800).empty());
}

// A pull waiting for its ten packets sleeps until more media arrives: it does not run empty
// passes over the packager in a loop (each used to announce itself and wake the pull again).
TEST_F(MPEG2TSDataProviderTest, PullWaitingForMediaSleepsUntilItArrives) {
    // The reader asks for 18,800 bytes; the existing comment above says such a pull waits for ten
    // packets.
    auto provider = makeProvider(false);
    auto packager = session_->packager;
    std::vector<uint8_t> pulled;
    std::thread reader([&] { pulled = provider->tsDataOfMaxLength(18'800); });
    while (!provider->isDelivering()) std::this_thread::yield();
    packager->pushVideoFrame(std::vector<uint8_t>(184 * 2, 7), kStart, 0, false);  // too little for a pull
    while (packager->bufferedBytes() < 5 * kTSPacketSize || packager->isPacketizing()) std::this_thread::yield();
    const uint64_t waiting = packager->changeCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Fewer than 3 changes in 50 ms shows the waiting pull did not run repeated empty passes.
    EXPECT_LT(packager->changeCount() - waiting, 3u);
    // 20 more payloads take the buffer past ten packets, which lets the pull return.
    packager->pushVideoFrame(std::vector<uint8_t>(184 * 20, 7), kStart + 33'000'000, 33'000'000, false);
    reader.join();
    EXPECT_GE(pulled.size(), 10 * kTSPacketSize);
}

// Long enough for any busy machine; reached only when a pull that should answer does not.
constexpr auto kAnswerBound = std::chrono::seconds(30);

// True if the pull answered within kAnswerBound, false if it is still waiting.
bool answersInTime(std::future<platform::Bytes>& pull) {
    return pull.wait_for(kAnswerBound) == std::future_status::ready;
}

// Counts where pulls stood and holds the first one that reaches `holdAt` until released.
class PullSeam {
public:
    using Point = MPEG2TSDataProvider::PullPoint;
    // The hook runs on the pulling thread each time a pull passes a PullPoint.
    PullSeam(MPEG2TSDataProvider& provider, Point holdAt) : holdAt_(holdAt) {
        provider.setPullHookForTesting([this](Point point) { reached(point); });
    }
    // Releasing on destruction keeps a held pull from staying blocked after the test ends.
    ~PullSeam() { release(); }
    int arrivals(Point point) {
        std::lock_guard lock(mutex_);
        return arrivals_[size_t(point)];
    }
    // False when fewer than `count` pulls reached the point in time.
    bool waitForArrivals(Point point, int count) {
        std::unique_lock lock(mutex_);
        // Waits up to kAnswerBound for the count to reach the target.
        return changed_.wait_for(lock, kAnswerBound, [&] { return arrivals_[size_t(point)] >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    // Every arrival is counted and announced. Only the first arrival at holdAt is then held, until
    // release or until kAnswerBound passes; all later arrivals go straight on.
    void reached(Point point) {
        std::unique_lock lock(mutex_);
        ++arrivals_[size_t(point)];
        changed_.notify_all();
        if (point != holdAt_ || held_) return;
        held_ = true;
        changed_.wait_for(lock, kAnswerBound, [this] { return released_; });
    }

    const Point holdAt_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Indexed by PullPoint, one counter for each of the two points used here.
    std::array<int, 2> arrivals_{};
    bool held_ = false;
    bool released_ = false;
};

// A new reader restarts the live stream. A pull of an earlier reader answers nothing and never
// takes the restart, whether it waited for data or had only read the stream's generation when
// the restart came; the next pull starts with the tables and a key frame, none of the frames
// made for the earlier reader in front of it. Intra refresh: the encoder makes no IDR unless
// asked.
TEST_F(MPEG2TSDataProviderTest, ARestartGoesToTheNextPullAndNeverToAnEarlierOne) {
    using Point = MPEG2TSDataProvider::PullPoint;
    // The earlier pull is held at a different PullPoint in each case when restartStream runs.
    const struct {
        const char* name;
        Point heldAt;
    } cases[] = {
        {"the earlier pull waits for data", Point::WaitingForData},
        {"the earlier pull is held where it reads the generation and marks itself delivering", Point::Started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = makeProvider(false);
        VideoSettings s = settings();
        // With intra refresh on, the only IDR after the restart is the one the restart asks for.
        s.dataRateX264.intraRefresh = true;
        H264EncoderX264 encoder(s, session_->context());
        ASSERT_TRUE(encoder.isEncoderOpen());
        encoder.setOutputs(nullptr, session_->packager);
        SyntheticNV12Frame frame(640, 360);
        uint32_t made = 0;
        auto encode = [&](uint32_t n) {
            for (uint32_t k = 0; k < n; ++k, ++made) {
                const uint64_t capture = kStart + made * 33'333'333;
                session_->clock.set(platform::Clock::time_point(std::chrono::nanoseconds(capture)));
                frame.draw(made);
                encoder.encodeFrameWithPixelBuffer(frame.view(), capture, capture - kStart, false);
            }
        };
        encode(10);
        // The first reader takes the stream, making it the earlier reader for the restart.
        ASSERT_FALSE(provider->tsDataOfMaxLength(MAX_TS_OUTPUT_BUFFER_BYTES).empty());

        PullSeam seam(*provider, c.heldAt);
        std::future<platform::Bytes> earlier, next;
        // Whatever fails, no pull is left waiting: the seam lets go, the stop ends the wait.
        struct EndPulls {
            PullSeam& seam;
            MPEG2TSDataProvider& provider;
            ~EndPulls() {
                seam.release();
                provider.stopOperation();
            }
        } endPulls{seam, *provider};
        auto pull = [&] {
            return std::async(std::launch::async,
                              [&] { return provider->tsDataOfMaxLength(MAX_TS_OUTPUT_BUFFER_BYTES); });
        };

        earlier = pull();
        ASSERT_TRUE(seam.waitForArrivals(c.heldAt, 1));
        // The restart happens while the earlier pull is held, either waiting for data or just
        // after reading the generation.
        provider->restartStream();
        seam.release();
        ASSERT_TRUE(answersInTime(earlier)) << "the earlier pull took the restart and waits for data";
        const auto stale = earlier.get();
        EXPECT_TRUE(stale.empty()) << "the earlier reader's pull took " << stale.size() << " bytes";

        // These three frames come before the new pull and must not appear in its data.
        encode(3);  // made before the new reader pulls
        // The count before the new pull; one more arrival shows the new pull is waiting.
        const int waiting = seam.arrivals(Point::WaitingForData);
        next = pull();
        // It has restarted the packager and waits for the key frame asked for.
        ASSERT_TRUE(seam.waitForArrivals(Point::WaitingForData, waiting + 1));
        encode(10);
        ASSERT_TRUE(answersInTime(next));
        const auto fresh = next.get();
        ASSERT_GE(fresh.size(), 10 * kTSPacketSize);
        // PID 0x011 with payload start, as in the short-pull test.
        EXPECT_EQ(fresh[1], 0x40);
        EXPECT_EQ(fresh[2], 0x11);  // the tables first

        const auto path = std::filesystem::temp_directory_path() / ("orv-restart-" + std::to_string(getpid()) + ".ts");
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(fresh.data(), 1, fresh.size(), file);
        fclose(file);
        EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -i '" + path.string() + "' -f null - 2>&1"), "");
        const std::string first = runCommand("ffprobe -v error -select_streams v -show_entries frame=key_frame,pts "
                                             "-read_intervals %+#1 -of csv=p=0 '" + path.string() + "'");
        // The key frame is the first made after the restart: 13 frames in, past the 0.4 s head start.
        EXPECT_EQ(first.substr(0, 2), "1,") << first;
        // Frames 0 to 12 were made before the new pull, so the first key frame is frame 13: 36,000
        // + 13 x 3,000 = 75,000 ticks.
        EXPECT_NEAR(double(std::atoll(first.substr(2).c_str())), 36'000 + 13 * 3'000, 1.0) << first;
        std::filesystem::remove(path);
    }
}

TEST_F(MPEG2TSDataProviderTest, SonyTVDataIsHeldBackToOneSecondAndLateDataIsLogged) {
    struct Case {
        const char* alias;
        int ageMs;
        int64_t sleptMs;
        const char* warning;
    };
    // SonyTV data 300 ms old is held 700 ms more, to one second; at 1.2 s it goes at once with a
    // warning. DLNA is never held, and is warned about at 800 ms but not at 300.
    const Case cases[] = {
        {"SonyTV", 300, 700, nullptr},
        {"SonyTV", 1200, -1, "WARNING: delivering stream data with a 1.200000 sec delay!"},
        {"DLNA", 300, -1, nullptr},
        {"DLNA", 800, -1, "WARNING: delivering stream data with a 0.800000 sec delay!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.alias) + " " + std::to_string(c.ageMs));
        session_->alias = c.alias;
        session_->clock.set(platform::Clock::time_point(std::chrono::nanoseconds(kStart)));
        auto provider = makeProvider(false);
        int64_t slept = -1;
        // The sleeper replaces a real wait; slept stays -1 when the provider does not sleep.
        provider->setSleeperForTesting([&](std::chrono::nanoseconds d) {
            slept = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        });
        session_->packager->pushVideoFrame(std::vector<uint8_t>(184 * 20, 7), kStart, 0, false);
        // Advancing the clock ages the pushed frame by ageMs before the pull.
        session_->clock.advance(std::chrono::milliseconds(c.ageMs));
        LogCapture log;
        EXPECT_FALSE(provider->tsDataOfMaxLength(18'800).empty());
        EXPECT_EQ(slept, c.sleptMs);
        const std::string text = log.text();
        if (c.warning) {
            EXPECT_NE(text.find(c.warning), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("WARNING: delivering"), std::string::npos) << text;
        }
    }
}

TEST_F(MPEG2TSDataProviderTest, DeliverToCopiesWholePacketsAndKeepsTheSurplus) {
    auto provider = makeProvider(false);
    session_->packager->pushVideoFrame(std::vector<uint8_t>(184 * 30, 7), kStart + 5, 0, false);
    std::vector<uint8_t> destination(20 * kTSPacketSize);
    uint64_t startPTS = 1;
    // 12 packets and 3 bytes of room take 12 whole packets; startPTS is overwritten with the first
    // frame's capture time, kStart + 5.
    EXPECT_EQ(provider->deliverTSDataTo(destination.data(), 12 * kTSPacketSize + 3, startPTS), 12 * kTSPacketSize);
    EXPECT_EQ(startPTS, kStart + 5);
    EXPECT_GE(provider->bufferedBytes(), 20 * kTSPacketSize);
    // The next call fills all 20 packets from the surplus, and startPTS keeps the same value.
    EXPECT_EQ(provider->deliverTSDataTo(destination.data(), 20 * kTSPacketSize, startPTS), 20 * kTSPacketSize);
    EXPECT_EQ(startPTS, kStart + 5);
}

TEST(MPEG2TSDataProviderNulls, HundredNullPackets) {
    // 18,800 bytes is 100 packets.
    auto bytes = MPEG2TSDataProvider::nullTSPacketsOfSize(18'800);
    ASSERT_EQ(bytes.size(), 18'800u);
    for (size_t i = 0; i < bytes.size(); i += kTSPacketSize) {
        // Byte 1 holds the high bits of PID 0x1FFF, the null PID; byte 3's 0x10 means payload
        // only.
        ASSERT_EQ(bytes[i + 1], 0x1F);
        ASSERT_EQ(bytes[i + 3], 0x10);
    }
}

}  // namespace
}  // namespace orv
