#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "OVLDLNA/Server/CMAFChunkFrame.h"
#include "OVLDLNA/Server/OVLCMAFResponse.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/PeerAvailability.h"
#include "fakes/PythonPeer.h"

namespace orv {
namespace {

using nlohmann::json;

// The framed, scrambled units of a short session of our own muxer, as "/spiegel" sends them.
std::vector<std::string> spiegelFramesOfASession() {
    fakes::MuxerTestFeed feed;
    feed.pushSeconds(1.5);
    std::vector<std::string> frames;
    for (const auto& fragment : feed.pullAll()) {
        auto frame = CMAFChunkFrame::frameWithFragment(fragment);
        if (!frame) continue;
        const auto wire = OVLCMAFResponse::DataToXOR(*frame);
        frames.emplace_back(wire.begin(), wire.end());
    }
    return frames;
}

// A length of a frame (after the first, whose fragment starts with its moof) that ends in the
// middle of the moof's first track run: where a cut makes ffprobe refuse the whole file.
size_t insideTheTrackRun(const std::string& frame) {
    std::string plain = frame;
    for (auto& c : plain) c = char(uint8_t(c) ^ OVLCMAFResponse::kScrambleKey);
    const auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(plain[at + i]);
        return size_t(v);
    };
    const size_t moofEnd = CMAFChunkFrame::kHeaderLength + be32(CMAFChunkFrame::kHeaderLength);
    size_t at = CMAFChunkFrame::kHeaderLength + 8;
    while (at + 8 <= moofEnd && be32(at) >= 8) {
        const std::string type = plain.substr(at + 4, 4);
        if (type == "trun") return at + be32(at) / 2;
        at += type == "traf" ? 8 : be32(at);  // into the track fragment
    }
    ADD_FAILURE() << "no track run in the moof";
    return moofEnd;
}

struct ProbeRoad {
    const char* name;
    bool framePerResponse;       // the one-frame-per-request route; else every frame in one response
    int cutResponse;             // this response ends inside a track run of its frame (-1: none does)
    std::vector<size_t> probed;  // the frames that must reach ffprobe, in order
    bool limitInsideLast;        // the limit ends inside a track run of the last of them
};

// The receiver-app peer hands ffprobe whole frames of the chunked live stream, as the app's
// player takes them: where its limit or a response ends inside a frame, the stream is not
// blamed for the probe's own cut, and a response that ends inside a frame is counted.
TEST(ReceiverAppProbe, ProbesTheChunkedLiveStreamByWholeFrames) {
    if (!fakes::PythonPeer::hasModule("websockets"))
        ORV_PEER_UNAVAILABLE("python3-websockets is not installed");
    if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
    const auto frames = spiegelFramesOfASession();
    ASSERT_GE(frames.size(), 5u);
    std::string why;
    auto app = fakes::PythonPeer::start("receiver-app/app.py", {}, &why);
    ASSERT_TRUE(app) << why;

    const ProbeRoad roads[] = {
        {"one response, the limit inside a track run of the fifth frame", false, -1, {0, 1, 2, 3, 4}, true},
        {"a frame per response, the limit inside a track run of the fourth", true, -1, {0, 1, 2, 3}, true},
        {"a frame per response, the second ends in a track run, the next whole", true, 1, {0, 2, 3}, false},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        fakes::LoopbackHttpServer server;
        std::atomic<size_t> asked{0};
        server.setHandler([&](const fakes::LoopbackHttpServer::Request&) {
            fakes::LoopbackHttpServer::Reply reply;
            const size_t n = asked++;
            if (!road.framePerResponse) {
                for (const auto& frame : frames) reply.body += frame;
                return reply;
            }
            reply.body = frames[std::min(n, frames.size() - 1)];
            if (int(n) == road.cutResponse) reply.body.resize(insideTheTrackRun(reply.body));
            return reply;
        });
        size_t limit = 0, fragments = 0;
        for (size_t i : road.probed) {
            limit += frames[i].size();
            fragments += frames[i].size() - CMAFChunkFrame::kHeaderLength;
        }
        const auto& last = frames[road.probed.back()];
        if (road.limitInsideLast) limit -= last.size() - insideTheTrackRun(last);
        const std::string url = server.baseUrl() + "/spiegel";
        ASSERT_TRUE(
            app->command({{"cmd", "probe"}, {"url", url}, {"bytes", limit}, {"pulls", frames.size()}}));
        auto probe = app->waitFor(
            [&](const json& e) { return e.value("event", "") == "probe" && e.value("url", "") == url; });
        ASSERT_TRUE(probe);

        EXPECT_EQ(probe->value("bytes", 0u), fragments) << probe->dump();
        const auto codecs = probe->value("codecs", json::array()).dump();
        EXPECT_NE(codecs.find("h264"), std::string::npos) << probe->dump();
        EXPECT_NE(codecs.find("aac"), std::string::npos) << probe->dump();
        const size_t unfinished =
            road.cutResponse >= 0 ? insideTheTrackRun(frames[size_t(road.cutResponse)]) : 0;
        EXPECT_EQ(probe->value("unfinishedFrameBytes", json()), json(unfinished)) << probe->dump();
    }
}

}  // namespace
}  // namespace orv
