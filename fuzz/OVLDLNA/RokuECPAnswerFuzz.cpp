// A Roku player's ECP answer to the channel-list query as the device takes it: whether our
// channel is installed and under which id.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzHttpAnswer.h"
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
    env.http = std::make_shared<orv::fuzz::AnsweringHttpClient>(data, size);
    env.loop = &loop;
    env.center = &centre;
    env.rokuAppID = "orvanelle";
    orv::OVLRendererDevice record;
    record.setHost(std::string("127.0.0.1"));
    record.setUuid(std::string("roku:fuzz"));
    auto device = orv::RokuDevice::initWithDevice(record, {}, env);
    device->checkWhetherDeviceIsActive();
    loop.runUntilIdle();
    (void)device->appID();
    device->invalidate();
    loop.runUntilIdle();
    return 0;
}
