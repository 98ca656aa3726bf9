/*
 * The constructor fills an OVLProxyServiceConfig that points the relay at the rig's own network
 * thread, its manual timer loop, a curl HTTP client and empty capabilities, and it starts the
 * network thread. Tests adjust `config` as needed and then call start, which creates and starts
 * the relay. After that, port and get speak raw HTTP to it, and item and pathOf build the media
 * items and request paths. The destructor stops the relay before the network loop it runs on.
 */
#pragma once

// The media relay on 127.0.0.1 with its own network thread, a manual clock for its
// monitor and time-outs, the real HTTP client, and a test origin to relay from.

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/TestMediaOrigin.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv::fakes {

// Source bytes where every offset differs from its neighbours, so a shifted or repeated
// piece cannot compare equal.
inline std::string patternedBody(size_t size) {
    std::string body(size, '\0');
    // Xorshift steps: each shift-and-xor mixes the state, and the low byte of the state after each
    // step becomes the byte at that offset.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        body[i] = static_cast<char>(x);
    }
    return body;
}

struct RelayRig {
    platform::AsioRunLoop net{"relay-net"};
    platform::ManualRunLoop timers;
    std::shared_ptr<platform::HttpClient> http = std::make_shared<platform::CurlHttpClient>();
    TestMediaOrigin origin;
    OVLProxyServiceConfig config;
    std::shared_ptr<OVLProxyServiceImpl> relay;

    RelayRig() {
        // Log output goes to stderr only when ORV_TEST_LOG is set.
        OVLLogger::instance().setStderrLoggingEnabled(std::getenv("ORV_TEST_LOG") != nullptr);
        config.ioContext = &net.ioContext();
        config.timerLoop = &timers;
        config.center = &platform::NotificationCenter::defaultCenter();
        config.gateway = std::make_shared<OVLNotifications>(timers, *config.center);
        config.firstPort = 0;
        config.lastPort = 0;
        config.listenAddress = "127.0.0.1";
        config.wifiIPAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        config.http = http;
        config.capabilities = OVLRendererCapabilitiesManager::create({});
        // The network thread runs from construction on, so `config.ioContext` is live by the time
        // start creates the relay.
        net.start();
    }
    ~RelayRig() {
        // The relay is stopped and released while `net` still runs, because its sockets live on
        // that io context.
        if (relay) relay->stop();
        relay.reset();
        net.stop();
    }

    void start() {
        relay = OVLProxyServiceImpl::create(config);
        // ASSERT_TRUE returns from start on failure, but `relay` stays set, so the destructor
        // still stops it.
        ASSERT_TRUE(relay->start());
    }
    // Valid only after start; before that `relay` is null.
    uint16_t port() const { return relay->portNumber(); }

    static std::shared_ptr<OVLMediaItem> item(const std::string& uri, const std::string& filename,
                                              const std::string& contentType = "video/mp4") {
        auto item = OVLMediaItem::initWithUri(uri, std::string("movie"));
        item->setFilename(filename);
        if (!contentType.empty()) item->mainResource()->setContentType(contentType);
        return item;
    }
    // The path a receiver asks for, "/proxy/<token>".
    std::string pathOf(const std::shared_ptr<OVLProxyContext>& context) const {
        const std::string url = context->proxyURL();
        // When the URL has no "/proxy/", find returns npos and substr throws std::out_of_range.
        return url.substr(url.find("/proxy/"));
    }
    RawResponse get(const std::string& path, const std::string& extraHeaders = "", const std::string& method = "GET") {
        RawClient client(port());
        // Each header in `extraHeaders` must end in "\r\n"; the final "\r\n" closes the header
        // block.
        client.send(method + " " + path + " HTTP/1.1\r\nHost: relay\r\n" + extraHeaders + "\r\n");
        // The flag is true only for HEAD, whose HTTP response carries headers but no body.
        return client.readResponse(method == "HEAD");
    }
};

}  // namespace orv::fakes
