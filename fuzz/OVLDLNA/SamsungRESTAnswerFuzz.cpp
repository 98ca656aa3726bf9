// A Samsung TV's REST answers as the receiver-app device takes them: the install check, the
// launch request and the store page, each answered with the input's status and body.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzHttpAnswer.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSDevice.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (orv::OVLLogger::instance().setStderrLoggingEnabled(false), true);
    (void)quiet;
    orv::platform::ManualRunLoop loop;
    orv::platform::NotificationCenter center;
    orv::SAMSUNGWSDevice::Services services;
    services.mainLoop = &loop;
    services.http = std::make_shared<orv::fuzz::AnsweringHttpClient>(data, size);
    services.center = &center;
    orv::OVLRendererDevice record;
    record.setHost(std::string("127.0.0.1"));
    record.setUuid(std::string("uuid:fuzz"));
    record.setProductCap(std::string("Y2019,TIZEN"));
    auto device = orv::SAMSUNGWSDevice::initWithDevice(record, {}, services);
    device->checkReceiverAppInstalledOrNot();
    loop.runUntilIdle();
    device->connectAppAsync(nullptr);
    loop.runUntilIdle();
    device->requestNativePlayerInstallation();
    loop.runUntilIdle();
    device->cancelPendingWork();
    loop.runUntilIdle();
    return 0;
}
