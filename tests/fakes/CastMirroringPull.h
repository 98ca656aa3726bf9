#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/SpiegelStream.h"
#include "fakes/WaitUntil.h"
#include "platform/ManualRunLoop.h"

namespace orv::fakes {

// The Cast receiver's side of a mirroring session the engine has just asked it to play: it is
// connected, launched and loaded a second apart on `timers`; the LOAD names the server's
// "/spiegel" with its token; once the receiver reports playing, `playing` runs and the
// receiver pulls the stream into `wire` until it holds a few pictures. After `endSession` what
// it pulled must decode.
inline void expectReceiverPlaysAndPullsTheSession(CastV2Receiver& peer, platform::ManualRunLoop& timers,
                                                  ChromecastController& controller, TestServer& server,
                                                  const std::filesystem::path& wire,
                                                  const std::function<void()>& playing,
                                                  const std::function<void()>& endSession) {
    using namespace std::chrono_literals;
    auto peerSaw = [&](const std::string& type) {
        return peer.waitUntil([&](const std::vector<CastV2Receiver::Event>& events) {
            for (const auto& e : events) {
                if (e.value("event", "") != "message") continue;
                auto payload = nlohmann::json::parse(e.value("data", ""), nullptr, false);
                if (payload.is_object() && payload.value("type", "") == type) return true;
            }
            return false;
        });
    };
    auto settleAndAdvance = [&] {
        waitUntil([&] { return timers.pendingCount() >= 2; });
        timers.advance(1s);
    };
    ASSERT_TRUE(peerSaw("CONNECT"));
    settleAndAdvance();
    ASSERT_TRUE(peerSaw("LAUNCH"));
    ASSERT_TRUE(waitUntil([&] { return controller.status().has_value(); }));
    settleAndAdvance();
    ASSERT_TRUE(peerSaw("LOAD"));

    std::optional<WireMessage> load;
    for (const auto& m : wireMessages(peer))
        if (m.type() == "LOAD") load = m;
    ASSERT_TRUE(load);
    EXPECT_EQ(load->payload["media"]["contentId"],
              fmt::format("http://127.0.0.1:{}/spiegel?alias=CAST&chunked=true&token={}", server.port(),
                          server.server->liveStreamToken()));
    EXPECT_EQ(load->payload["media"]["contentType"], "video/mp4");

    // The receiver reports playing, which the application passes on as the transport state.
    ASSERT_TRUE(waitUntil([&] {
        const auto status = controller.status();
        return status && status->playerState == 2;
    }));
    playing();

    // The receiver pulls until what it got holds enough pieces and pictures, however slowly a
    // busy machine encodes them.
    const std::filesystem::path file = wire.parent_path() / "received.mp4";
    auto decodedFrames = [&] {
        std::string mp4;
        // Fewer pieces than the checks below need: not enough yet, whatever decodes.
        if (unframeSpiegel(readFile(wire), mp4) <= 5) return 0;
        writeFile(file, mp4);
        return std::atoi(runCommand(fmt::format("ffprobe -v error -select_streams v -count_frames -show_entries "
                                                "stream=nb_read_frames -of csv=p=0 '{}' 2>/dev/null",
                                                file.string()))
                             .c_str());
    };
    EXPECT_TRUE(waitUntil([&] { return decodedFrames() > 10; }, kPatience,
                          std::chrono::milliseconds(500)));
    peer.command({{"cmd", "endFetch"}});
    ASSERT_TRUE(peer.waitForEvent("fetched"));
    nlohmann::json fetched;
    for (const auto& e : peer.events())
        if (e.value("event", "") == "fetched") fetched = e;
    EXPECT_FALSE(fetched.contains("error")) << fetched.dump();
    EXPECT_EQ(fetched.value("status", 0), 200) << fetched.dump();

    endSession();

    std::string mp4;
    const int units = unframeSpiegel(readFile(wire), mp4);
    ASSERT_GT(units, 5) << fetched.dump();
    writeFile(file, mp4);
    const std::string streams = runCommand(fmt::format(
        "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 '{}'", file.string()));
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(streams.c_str() + std::min(streams.find("h264,video,"), streams.size()),
                          "h264,video,%d,%d", &width, &height),
              2)
        << streams;
    EXPECT_GT(width, 0);
    // Every picture the receiver got decodes.
    const std::string frames = runCommand(fmt::format(
        "ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '{}'",
        file.string()));
    EXPECT_GT(std::atoi(frames.c_str()), 10) << frames;
}

}  // namespace orv::fakes
