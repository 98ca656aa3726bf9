// Bytes of a Roku channel's control connection as the device takes them: split into lines
// at every newline in the input as the network might cut them, and turned into progress
// reports.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Roku/RokuDevice.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (orv::OVLLogger::instance().setStderrLoggingEnabled(false), true);
    (void)quiet;
    // The root hands every device its notification centre; nobody listens to this one.
    static orv::platform::NotificationCenter centre;
    orv::platform::ManualRunLoop loop;
    orv::RokuDevice::Environment env;
    env.loop = &loop;
    env.center = &centre;
    env.rokuAppID = "orvanelle";
    orv::OVLRendererDevice record;
    record.setHost(std::string("127.0.0.1"));
    auto device = orv::RokuDevice::initWithDevice(record, {}, env);
    // A 0x01 byte cuts the input into the pieces the connection delivers.
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (size_t cut; (cut = input.find('\x01', start)) != std::string::npos; start = cut + 1)
        device->takeControlData(input.substr(start, cut - start));
    device->takeControlData(input.substr(start));
    loop.runUntilIdle();
    device->invalidate();
    return 0;
}
