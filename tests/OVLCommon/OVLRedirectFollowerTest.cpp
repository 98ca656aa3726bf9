/*
 * Tests the redirect follower against a local media origin through the real curl client, while a
 * manual run loop is driven on the test thread. A recording delegate writes each report into an
 * Outcome. The rig posts resolution onto the loop and keeps running it until a report arrives,
 * because the follower answers on the loop it was started from. The cases cover plain answers,
 * redirect chains, media and HTML answers, and failures. A client that holds stream events shows
 * that events arriving after a follower is gone are dropped.
 */
#include "OVLCommon/OVLRedirectFollower.h"

#include <gtest/gtest.h>

#include "fakes/LogCapture.h"
#include "fakes/TestMediaOrigin.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using fakes::TestMediaOrigin;

// reports counts both callbacks together, so a test can check that exactly one report was made.
struct Outcome {
    std::optional<std::string> found;
    std::optional<std::string> error;
    int reports = 0;
};

class RecordingDelegate : public RedirectFollowerDelegate {
public:
    explicit RecordingDelegate(Outcome& outcome) : outcome_(outcome) {}
    void redirectFollowerFoundDestinationURL(const std::shared_ptr<OVLRedirectFollower>&, const std::string& url) override {
        outcome_.found = url;
        ++outcome_.reports;
    }
    void redirectFollowerFailedWithError(const std::shared_ptr<OVLRedirectFollower>&, const std::string& error) override {
        outcome_.error = error;
        ++outcome_.reports;
    }

private:
    Outcome& outcome_;
};

// The follower answers on the loop it was started from: a manual loop the test drives
// while the real HTTP client talks to the origin.
struct FollowerRig {
    platform::ManualRunLoop loop;
    std::shared_ptr<platform::HttpClient> http = std::make_shared<platform::CurlHttpClient>();
    TestMediaOrigin origin;

    std::shared_ptr<OVLRedirectFollower> follower(const std::string& path) {
        return OVLRedirectFollower::initWithURL(origin.url(path), http);
    }
    void resolve(const std::shared_ptr<OVLRedirectFollower>& f, Outcome& outcome) {
        // Posted so that resolution starts on the loop. The delegate writes into outcome by
        // reference, so outcome must outlive the resolution.
        loop.post([f, &outcome] { f->resolveWithDelegate(std::make_shared<RecordingDelegate>(outcome), nullptr); });
        loop.runUntilIdle();
        // Each poll runs the loop again, so work handed over from the HTTP client's thread is
        // executed here.
        fakes::waitUntil([&] {
            loop.runUntilIdle();
            return outcome.reports > 0;
        });
    }
};

TEST(OVLRedirectFollower, PlainAnswerIsItsOwnDestinationAndCarriesTheDLNARequestHeaders) {
    FollowerRig rig;
    rig.origin.serve("/movie.mp4", {.body = "0123456789"});
    fakes::LogCapture log;
    Outcome outcome;
    auto f = rig.follower("/movie.mp4");
    rig.resolve(f, outcome);

    // Without any redirect the destination is the requested URL itself, and it is not temporary.
    ASSERT_EQ(outcome.found, rig.origin.url("/movie.mp4"));
    EXPECT_FALSE(f->isDestURLTemporary());
    EXPECT_EQ(f->contentType(), "video/mp4");
    EXPECT_FALSE(f->dlnaContentFeatures());
    // The redirection message is logged once even though no redirect happened.
    EXPECT_EQ(log.count("following redirection to"), 1u);
    EXPECT_TRUE(log.contains("(GET) -> (null)"));
    const auto requests = rig.origin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("getcontentFeatures.dlna.org"), "1");
    EXPECT_EQ(requests[0].header("transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(requests[0].header("proxied"), "YES");
    EXPECT_EQ(requests[0].header("User-Agent"), OVLRedirectFollower::kDefaultUserAgent);
}

// Only the last redirect decides whether the destination is temporary.
TEST(OVLRedirectFollower, LastRedirectDecidesTemporary) {
    struct Case {
        std::vector<int> chain;
        bool temporary;
    };
    // For {301, 302} the last status is 302, so the destination is temporary. For {302, 301} it is
    // not. 307 counts as temporary; 303 and 308 do not.
    const Case cases[] = {{{301, 302}, true}, {{302, 301}, false}, {{307}, true}, {{303}, false}, {{308}, false}};
    for (const auto& c : cases) {
        FollowerRig rig;
        std::string trace;
        for (size_t i = 0; i < c.chain.size(); ++i) {
            trace += std::to_string(c.chain[i]) + " ";
            // Hop i points to hop i+1 and the last hop to the media file. So {301, 302} runs /hop0
            // -301-> /hop1 -302-> /final.mp4.
            const std::string next = i + 1 < c.chain.size() ? "/hop" + std::to_string(i + 1) : "/final.mp4";
            rig.origin.serve("/hop" + std::to_string(i), {.redirectStatus = c.chain[i], .location = next});
        }
        SCOPED_TRACE(trace);
        rig.origin.serve("/final.mp4", {.body = "media"});
        Outcome outcome;
        auto f = rig.follower("/hop0");
        rig.resolve(f, outcome);
        EXPECT_EQ(outcome.found, rig.origin.url("/final.mp4"));
        EXPECT_EQ(f->isDestURLTemporary(), c.temporary);
    }
}

TEST(OVLRedirectFollower, MediaAnswerReportsAtOnceWithoutReadingTheBody) {
    FollowerRig rig;
    // The body stalls after one byte: only a follower that does not wait for it reports.
    rig.origin.serve("/live.mp4", {.body = std::string(1 << 20, 'x'),
                                   .stallAfter = 1,
                                   .headers = {{"contentFeatures.dlna.org", "DLNA.ORG_OP=01"}}});
    Outcome outcome;
    auto f = rig.follower("/live.mp4");
    rig.resolve(f, outcome);
    ASSERT_TRUE(outcome.found);
    EXPECT_TRUE(f->dlnaContentFeatures());
    EXPECT_EQ(f->dlnaContentFeaturesString(), "DLNA.ORG_OP=01");
    rig.origin.release();
}

TEST(OVLRedirectFollower, HtmlAnswerIsReadToTheEndFirst) {
    FollowerRig rig;
    // The content type carries a charset parameter, and contentType() must return it unchanged.
    rig.origin.serve("/page", {.body = "<html>landing page</html>", .contentType = "text/html; charset=utf-8"});
    fakes::LogCapture log;
    Outcome outcome;
    auto f = rig.follower("/page");
    rig.resolve(f, outcome);
    ASSERT_TRUE(outcome.found);
    EXPECT_EQ(f->contentType(), "text/html; charset=utf-8");
    // The expected log text holds a backslash followed by n, not a line break.
    EXPECT_TRUE(log.contains("redirect follower payload:\\n<html>landing page</html>"));
}

TEST(OVLRedirectFollower, FailuresReachTheDelegateOnly) {
    struct Case {
        const char* name;
        TestMediaOrigin::Resource start;
    };
    // One case redirects to an ftp URL. The other redirects /start to itself, so the chain never
    // ends.
    const Case cases[] = {
        {"not http", {.redirectStatus = 302, .location = "ftp://127.0.0.1/movie.mp4"}},
        {"endless chain", {.redirectStatus = 302, .location = "/start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FollowerRig rig;
        rig.origin.serve("/start", c.start);
        Outcome outcome;
        auto f = rig.follower("/start");
        rig.resolve(f, outcome);
        EXPECT_FALSE(outcome.found);
        EXPECT_TRUE(outcome.error);
        // An endless chain is cut off after at most kMaxRedirects redirects plus the first
        // request.
        EXPECT_LE(rig.origin.requests().size(), 1u + OVLRedirectFollower::kMaxRedirects);
    }

    // Nothing listens there: the block-based follower reports nothing at all.
    FollowerRig rig;
    // Port 1 on loopback is expected to have no listener.
    auto f = OVLRedirectFollower::initWithURL("http://127.0.0.1:1/none.mp4", rig.http);
    bool called = false;
    rig.loop.post([&] { f->resolveWithBlock([&](auto&, auto&) { called = true; }, nullptr); });
    rig.loop.runUntilIdle();
    Outcome delegateOutcome;
    auto withDelegate = OVLRedirectFollower::initWithURL("http://127.0.0.1:1/none.mp4", rig.http);
    rig.resolve(withDelegate, delegateOutcome);
    EXPECT_TRUE(delegateOutcome.error);
    rig.loop.runUntilIdle();
    // Even after the delegate-based follower has reported its error and the loop has drained, the
    // block was never called.
    EXPECT_FALSE(called);
}

// A transfer whose events the test sends when it likes, also after a cancel: a stream's
// events may be on their way when the follower cancels it.
class HeldStreams final : public platform::HttpClient {
public:
    // Plain requests get no answer. Streams keep their events so the test can fire them at any
    // time.
    void send(platform::HttpRequest, Completion) override {}
    std::shared_ptr<platform::HttpTransfer> stream(platform::HttpRequest, platform::HttpStreamEvents events) override {
        held.push_back(std::move(events));
        return std::make_shared<Transfer>();
    }
    std::vector<platform::HttpStreamEvents> held;

private:
    struct Transfer final : platform::HttpTransfer {
        // Cancel does nothing, so held events can still be delivered after the follower has
        // cancelled.
        void cancel() override {}
    };
};

// The follower's events, like every HTTP answer, reach only a follower that is still there.
TEST(AnswerAfterItsClientHasGone, IsDroppedAndTheNextRedirectFollowerGetsItsOwn) {
    platform::ManualRunLoop loop;
    auto http = std::make_shared<HeldStreams>();
    // An HTML answer is read until it ends or fills the payload; the follower then reports
    // and cancels the transfer, whose next events may already be on their way.
    platform::HttpResponseHead page{200, {}, {{"Content-Type", "text/html"}}, "http://127.0.0.1/movie.mp4"};
    // Exactly kMaxPayloadBytes of data fills the payload, which makes the follower report without
    // waiting for the end.
    const platform::Bytes full(OVLRedirectFollower::kMaxPayloadBytes, 'x');
    platform::HttpResponse end;
    end.status = 200;
    // Only a weak_ptr is returned, so the test holds no owning reference and can see whether the
    // follower is gone.
    auto resolve = [&](Outcome& outcome) {
        auto follower = OVLRedirectFollower::initWithURL("http://127.0.0.1/movie.mp4", http);
        loop.post([follower, &outcome] {
            follower->resolveWithDelegate(std::make_shared<RecordingDelegate>(outcome), nullptr);
        });
        loop.runUntilIdle();
        return std::weak_ptr<OVLRedirectFollower>(follower);
    };

    Outcome first;
    auto gone = resolve(first);
    ASSERT_EQ(http->held.size(), 1u);
    // The follower must accept the response head before data is fed.
    ASSERT_TRUE(http->held[0].onResponse(page));
    http->held[0].onData(full);
    loop.runUntilIdle();
    ASSERT_EQ(first.found, "http://127.0.0.1/movie.mp4");
    // After reporting, nothing keeps the first follower alive.
    ASSERT_TRUE(gone.expired());
    http->held[0].onData({'y'});
    http->held[0].onComplete(end);
    // The late data and completion must be dropped outright rather than queued on the loop.
    EXPECT_EQ(loop.pendingCount(), 0u) << "the answer was posted to the loop after its client had gone";
    loop.runUntilIdle();
    EXPECT_EQ(first.reports, 1);

    Outcome next;
    resolve(next);
    ASSERT_EQ(http->held.size(), 2u);
    ASSERT_TRUE(http->held[1].onResponse(page));
    // The second follower gets a head and an end with no data in between, and must still report
    // once for its own transfer.
    http->held[1].onComplete(end);
    loop.runUntilIdle();
    EXPECT_EQ(next.found, "http://127.0.0.1/movie.mp4");
    EXPECT_EQ(next.reports, 1);
}

}  // namespace
}  // namespace orv
