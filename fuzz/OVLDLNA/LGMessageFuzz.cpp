// Messages from an LG TV's control link, as the device takes them while it pairs and waits
// for the app list; each line of the input is one message.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "platform/ManualRunLoop.h"

// Each input gets a fresh device on a manual run loop. The socket handed to it is created but
// never connected.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process, turning stderr logging off for all later inputs.
    static bool quiet = (orv::OVLLogger::instance().setStderrLoggingEnabled(false), true);
    (void)quiet;
    orv::platform::ManualRunLoop loop;
    boost::asio::io_context io;  // never run: nothing leaves the process
    std::shared_ptr<orv::LGSRWebSocket> socket;
    orv::LGTVWSDevice::Services services;
    services.mainLoop = &loop;
    services.receiverAppID = "vuzoviz001";
    // Gives the device a real LGSRWebSocket bound to the unrun io and keeps it in socket, so the
    // input can be delivered as if it came from that socket.
    services.makeSocket = [&](const std::string& host, uint16_t port, const std::optional<std::string>& pin,
                              std::weak_ptr<orv::LGSRWebSocketDelegate> delegate) {
        orv::LGSRWebSocket::Config config;
        config.io = &io;
        config.delegateLoop = &loop;
        config.host = host;
        config.port = port;
        config.pinnedKeySHA256 = pin;
        socket = orv::LGSRWebSocket::create(config, std::move(delegate));
        return socket;
    };
    const orv::platform::ValueDictionary record{
        {"serviceId", "webOS TV"}, {"address", "192.0.2.1"}, {"UUID", "tv"}, {"ZUZ", "false"}};
    auto device = orv::LGTVWSDevice::initWithDictionary(record, services);
    device->start();
    // Without a socket from start, no message can be delivered, so the input is skipped.
    if (!socket) return 0;
    device->webSocketDidOpen(*socket);
    // Both requests are issued before any input, with completions that ignore their result.
    device->isNativePlayerInstalled([](bool) {});
    device->closeAppWithCompletion([](bool) {});

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        // Each message ends at a newline. A final piece without one is delivered too and ends the
        // loop, and empty lines arrive as empty messages.
        const size_t end = input.find('\n');
        device->webSocketDidReceiveMessage(*socket, std::string(input.substr(0, end)));
        // Queued work from each message runs before the next message arrives.
        loop.runUntilIdle();
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    // The device is released first, then the loop is drained so work queued during teardown runs
    // before the loop is destroyed.
    device.reset();
    loop.runUntilIdle();
    return 0;
}
