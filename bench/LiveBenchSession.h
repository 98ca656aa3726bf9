#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../tests/fakes/FakeHttpClient.h"
#include "../tests/fakes/LiveEngineRig.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Server/OVLHTTPServer.h"
#include "OVLDLNA/Server/OVLServedFiles.h"
#include "app/engine/MirroringEngine.h"
#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace orv::bench {

// What the live benchmarks measure: the mirroring engine running a real session for one
// receiver (its alias, and whether it takes CMAF) behind our HTTP server on 127.0.0.1, which a
// raw socket then pulls as that receiver would. The receiver's reports are the rig's values.
class LiveBenchSession {
public:
    using MakePipeline = std::function<std::shared_ptr<MirroringPipeline>(const MirroringEngine::PipelineSetup&)>;

    LiveBenchSession(const std::string& alias, bool cmaf, const std::filesystem::path& documentRoot,
                     MakePipeline makePipeline)
        : rig("Bench receiver", alias, cmaf) {
        MirroringEngine::Dependencies deps = rig.dependencies();
        deps.playMedia = [](const std::string&, const MirroringEngine::Device&) {};
        deps.makePipeline = std::move(makePipeline);
        engine = MirroringEngine::create(std::move(deps));

        std::filesystem::create_directories(documentRoot);
        config_.ioContext = &net_.ioContext();
        config_.timerLoop = &timers_;
        config_.center = &platform::NotificationCenter::defaultCenter();
        config_.firstPort = 0;
        config_.lastPort = 0;
        config_.listenAddress = "127.0.0.1";
        config_.wifiIPAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        config_.sdkDocumentRoot = [root = documentRoot.string()] { return root; };
        config_.chromecastSupport = [] { return true; };
        config_.rokuSupport = [] { return false; };
        config_.servedFiles = std::make_shared<OVLServedFiles>();
        config_.hlsClient = hlsClient;
        config_.delegate = [weak = std::weak_ptr<MirroringEngine>(engine)]() -> std::shared_ptr<OVLStreamingDelegate> {
            return weak.lock();
        };
    }
    ~LiveBenchSession() { shutDown(); }
    LiveBenchSession(const LiveBenchSession&) = delete;
    LiveBenchSession& operator=(const LiveBenchSession&) = delete;

    // Starts the server, then mirroring; false with the reason when the server cannot start.
    bool start(std::string& error) {
        net_.start();
        netStarted_ = true;
        server = OVLHTTPServer::create(config_);
        if (!server->start(&error)) return false;
        mirroringStarted = std::chrono::steady_clock::now();
        engine->startMirroring();
        rig.mainLoop.runUntilIdle();
        return true;
    }

    // A connected socket to the server, or -1.
    int connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The server and its network thread go, then the engine with its session.
    void shutDown() {
        if (server) server->stop();
        server.reset();
        if (netStarted_) net_.stop();
        netStarted_ = false;
        engine.reset();
    }

    fakes::LiveEngineRig rig;
    std::shared_ptr<MirroringEngine> engine;
    std::shared_ptr<OVLHTTPServer> server;
    // The screen playbacks "/mirror/" serves; they load nothing over HTTP.
    std::shared_ptr<OVLHLSClient> hlsClient = std::make_shared<OVLHLSClient>(std::make_shared<fakes::FakeHttpClient>());
    std::chrono::steady_clock::time_point mirroringStarted;

private:
    platform::AsioRunLoop net_{"bench-net"};
    platform::ManualRunLoop timers_;
    OVLHTTPServerConfig config_;
    bool netStarted_ = false;
};

}  // namespace orv::bench
