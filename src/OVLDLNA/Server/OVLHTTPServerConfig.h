#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "OVLDLNA/Server/OVLConnectionLimits.h"
#include "OVLDLNA/Server/OVLLiveSegmentStore.h"
#include "OVLDLNA/Server/OVLReceiverHeaderRules.h"
#include "OVLDLNA/Server/OVLServedFiles.h"
#include "OVLDLNA/Server/OVLStreamingDelegate.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLHLSClient;
class HLSm3u8Proxy;

// Everything the HTTP server and its connections take from the rest of the SDK. The
// service manager fills it from the network thread, the features record, the SDK core
// and the registry; tests fill it with loopback, free ports, a manual clock and fakes.
struct OVLHTTPServerConfig {
    // The SDK network thread's context: every socket and strand of the server lives there.
    boost::asio::io_context* ioContext = nullptr;
    // Time-outs of header reads and writes run here (the network loop in the application,
    // a manual loop in tests).
    platform::RunLoop* timerLoop = nullptr;
    // Required: where the server hears of address changes and tells that playback ended.
    platform::NotificationCenter* center = nullptr;

    // The first port that can be opened wins; 0 asks the system for any free port.
    uint16_t firstPort = 8080;
    uint16_t lastPort = 8090;
    std::string listenAddress = "0.0.0.0";

    // `OVLNetworking.wifiIPAddress`.
    std::function<std::optional<std::string>()> wifiIPAddress;
    // `OrvanellePrivate.documentRoot`; empty means the user's Documents folder.
    std::function<std::string()> sdkDocumentRoot;
    // The application's resources, served under "/bundle" and "/_bundle".
    std::filesystem::path bundlePath;

    // Switches of the features record.
    std::function<bool()> rokuSupport;
    std::function<bool()> chromecastSupport;

    // `Orvanelle.delegate`, looked up at each use.
    std::function<std::shared_ptr<OVLStreamingDelegate>()> delegate;
    std::shared_ptr<OVLReceiverHeaderRules> receiverRules;
    std::shared_ptr<OVLLiveSegmentStore> liveSegmentStore;  // null: an empty store
    std::shared_ptr<OVLServedFiles> servedFiles;  // null: a list of the server's own
    // The playbacks behind "/hls/", "/hls_native/" and "/mirror/"; null: none is served.
    std::shared_ptr<OVLHLSClient> hlsClient;
    // Signs the "/hlswrapper/" URLs handed out and checks those asked for; null: none is served.
    std::shared_ptr<const HLSm3u8Proxy> hlsProxy;

    // The token the live screen routes ask for; empty: the server makes a random one.
    std::string liveStreamToken;

    // Connections held at once, in all and per peer address, so that one peer cannot use
    // up the process's descriptors. 0: a quarter of the descriptor limit, at most 512.
    size_t maxConnections = 0;
    size_t maxConnectionsPerPeer = OVLConnectionLimits::kDefaultPerPeer;
};

}  // namespace orv
