/*
 * Tests how OVLHLSClientContext opens a playlist from a loopback origin and keeps reloading it.
 * HLSOrigin answers the master and every media playlist from state the test changes between steps,
 * and counts media loads. The context runs its callbacks on a ManualRunLoop, which the test drives
 * with runUntilIdle and advance. CurlHttpClient answers arrive on another thread, so pump keeps
 * running the loop until a condition holds. Cases cover variant choice by the bandwidth setting,
 * the error for a failed open, the live reload schedule with waiting lookups, and close ending the
 * cycle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/HLS/OVLHLSClientContext.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/ScratchSettings.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// A live HLS origin on loopback: a master playlist, and media playlists whose window the
// test moves on.
class HLSOrigin {
public:
    HLSOrigin() {
        server_.setHandler([this](const fakes::LoopbackHttpServer::Request& r) {
            std::lock_guard lock(mutex_);
            fakes::LoopbackHttpServer::Reply reply;
            // The master is matched first, so loading it does not count as a media load.
            if (r.path() == "/master.m3u8") {
                reply.body = master_;
            } else if (r.path().size() > 6 && r.path().compare(r.path().size() - 5, 5, ".m3u8") == 0) {
                reply.body = media(r.path());
                ++mediaLoads_;
            } else {
                reply.status = 404;
            }
            return reply;
        });
    }
    std::string url(const std::string& path) const { return server_.baseUrl() + path; }
    void setMaster(std::string text) {
        std::lock_guard lock(mutex_);
        master_ = std::move(text);
    }
    // A live window of three segments starting at `first`; the last one lasts 5.5 s.
    void setWindow(int first, bool ended = false) {
        std::lock_guard lock(mutex_);
        first_ = first;
        ended_ = ended;
    }
    int mediaLoads() const {
        std::lock_guard lock(mutex_);
        return mediaLoads_;
    }

private:
    std::string media(const std::string& path) const {
        // For path "/live.m3u8" and first_ 10, this lists live.m3u8-10.ts, -11.ts and -12.ts at
        // 6.0, 6.0 and 5.5 s under EXT-X-MEDIA-SEQUENCE 10.
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:" +
                           std::to_string(first_) + "\n";
        for (int i = first_; i < first_ + 3; ++i)
            text += std::string("#EXTINF:") + (i == first_ + 2 ? "5.5" : "6.0") + ",\n" + path.substr(1) + "-" +
                    std::to_string(i) + ".ts\n";
        if (ended_) text += "#EXT-X-ENDLIST\n";
        return text;
    }

    fakes::LoopbackHttpServer server_;
    // It is mutable so that the const mediaLoads can lock it; the server's handler and the test
    // share every field below it.
    mutable std::mutex mutex_;
    std::string master_;
    int first_ = 10;
    bool ended_ = false;
    int mediaLoads_ = 0;
};

class ContextLoadingTest : public ::testing::Test {
protected:
    // Opens a context queued on loop_ and pumps until the completion ran; result then holds the
    // error, if any.
    std::shared_ptr<OVLHLSClientContext> open(const std::string& path, std::optional<OVLHLSError>& result) {
        auto context = std::make_shared<OVLHLSClientContext>(origin_.url(path), client_, settings_.get());
        context->setQueue(&loop_);
        bool done = false;
        context->openWithCompletionBlock([&](std::optional<OVLHLSError> error) {
            result = error;
            done = true;
        });
        EXPECT_TRUE(pump([&] { return done; }));
        return context;
    }
    template <class F>
    bool pump(F condition) {
        // The loop is run dry on every poll, because HTTP answers are posted to it and nothing
        // else would run them.
        return fakes::waitUntil([&] {
            loop_.runUntilIdle();
            return condition();
        });
    }

    HLSOrigin origin_;
    platform::ManualRunLoop loop_;
    std::shared_ptr<platform::HttpClient> client_ = std::make_shared<platform::CurlHttpClient>();
    fakes::ScratchSettings settings_;
};

TEST_F(ContextLoadingTest, VariantChoiceFollowsTheBandwidthSetting) {
    struct Case {
        std::optional<int64_t> setting;
        const char* master;
        const char* expected;
    };
    // Bandwidths are listed out of order. With the setting unset the 1500000 variant is chosen,
    // with 1 the 800000 one and with 5 the 200000 one.
    const char* four =
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3000000\nd.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=200000\na.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1500000\nc.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nb.m3u8\n";
    const char* one = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nonly.m3u8\n";
    const Case cases[] = {
        {std::nullopt, four, "/c.m3u8"}, {1, four, "/b.m3u8"}, {5, four, "/a.m3u8"},
        {std::nullopt, one, "/only.m3u8"}, {1, one, "/only.m3u8"}, {5, one, "/only.m3u8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expected) + " " + std::to_string(c.setting.value_or(-1)));
        if (c.setting) {
            // Settings persist across cases, so each case sets or removes the key itself.
            settings_->setInteger(OVLHLSClientContext::kBandwidthSettingKey, *c.setting);
        } else {
            settings_->removeObjectForKey(OVLHLSClientContext::kBandwidthSettingKey);
        }
        origin_.setMaster(c.master);
        std::optional<OVLHLSError> error;
        auto context = open("/master.m3u8", error);
        EXPECT_FALSE(error);
        ASSERT_TRUE(context->playlist());
        EXPECT_EQ(context->playlist()->URL(), origin_.url(c.expected));
        EXPECT_TRUE(context->playlist()->isStreamPlaylist());
    }

    // The contexts a client makes read the settings the client was handed.
    settings_->setInteger(OVLHLSClientContext::kBandwidthSettingKey, 5);
    origin_.setMaster(four);
    OVLHLSClient hls(client_, settings_.get());
    auto context = hls.createContextWithPlaylistURL(origin_.url("/master.m3u8"), "DLNA");
    context->setQueue(&loop_);
    bool done = false;
    context->openWithCompletionBlock([&](std::optional<OVLHLSError>) { done = true; });
    ASSERT_TRUE(pump([&] { return done; }));
    ASSERT_TRUE(context->playlist());
    EXPECT_EQ(context->playlist()->URL(), origin_.url("/a.m3u8"));
    hls.closeContextWithID(context->contextID());
}

TEST_F(ContextLoadingTest, OpenFailureIsCodeOne) {
    std::optional<OVLHLSError> error;
    // The .ts path gets a 404 from HLSOrigin, which fails the open with code 1 in this domain.
    auto context = open("/missing.ts", error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "com.orvanelle.HLSClient");
    EXPECT_EQ(error->code, 1);
}

TEST_F(ContextLoadingTest, LivePlaylistReloadsOnItsScheduleAndAnswersWaitingSegments) {
    std::optional<OVLHLSError> error;
    auto context = open("/live.m3u8", error);
    ASSERT_FALSE(error);
    EXPECT_EQ(origin_.mediaLoads(), 1);

    // Lookups: inside, before the window, and one past it (waits).
    std::vector<std::pair<std::string, int64_t>> answers;
    auto record = [&](std::shared_ptr<OVLHLSPlaylistItem> item, std::optional<OVLHLSError> e) {
        answers.emplace_back(item ? item->URL() : "", e ? e->code : 0);
    };
    // At open the window is 10..12. Here 11 is answered at once, 9 (before the window) fails with
    // code 2, and 13 is held until a reload brings it in.
    context->mediaSegmentWithMediaSequence(11, record);
    context->mediaSegmentWithMediaSequence(9, record);
    context->mediaSegmentWithMediaSequence(13, record);
    loop_.runUntilIdle();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], std::make_pair(origin_.url("/live.m3u8-11.ts"), int64_t(0)));
    EXPECT_EQ(answers[1], std::make_pair(std::string(), int64_t(2)));

    // Unchanged: the first reload comes after the last segment's 5.5 s, the next after 3.0 s.
    loop_.advance(5400ms);
    EXPECT_EQ(origin_.mediaLoads(), 1);
    loop_.advance(100ms);
    // Waits until the reload's answer is fetched and its work is queued on the loop, then runs
    // that work, so the next timer is set from there.
    ASSERT_TRUE(pump([&] { return origin_.mediaLoads() == 2 && loop_.pendingCount() > 0; }));
    loop_.runUntilIdle();
    loop_.advance(2900ms);
    EXPECT_EQ(origin_.mediaLoads(), 2);
    // The window moves: the reload at 3.0 s installs it and answers the waiting lookup.
    origin_.setWindow(11);
    loop_.advance(100ms);
    ASSERT_TRUE(pump([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[2], std::make_pair(origin_.url("/live.m3u8-13.ts"), int64_t(0)));
    // The window now starts at 11, so 13 lies inside it.
    EXPECT_EQ(context->currentMediaSequence(), 11);

    // Ended: no reload any more, and a number past the end fails with code 3.
    origin_.setWindow(12, /*ended=*/true);
    // After the last reload, the next is due after the new last segment's 5.5 s; it brings
    // EXT-X-ENDLIST.
    loop_.advance(5500ms);
    ASSERT_TRUE(pump([&] { return context->playlist()->isEndlist(); }));
    // On an ended playlist, a number past the end is answered at once with code 3 instead of
    // waiting.
    context->mediaSegmentWithMediaSequence(20, record);
    loop_.runUntilIdle();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[3].second, 3);
    const int loads = origin_.mediaLoads();
    // A minute of loop time with no further media load shows that no reload follows an ended
    // playlist.
    loop_.advance(60s);
    loop_.runUntilIdle();
    EXPECT_EQ(origin_.mediaLoads(), loads);
}

TEST_F(ContextLoadingTest, CloseStopsTheReloadCycle) {
    std::optional<OVLHLSError> error;
    auto context = open("/live.m3u8", error);
    ASSERT_FALSE(error);
    // After close, no reload fires during 60 s of loop time and the playlist is dropped.
    context->close();
    loop_.advance(60s);
    loop_.runUntilIdle();
    EXPECT_EQ(origin_.mediaLoads(), 1);
    EXPECT_EQ(context->playlist(), nullptr);
}

}  // namespace
}  // namespace orv
