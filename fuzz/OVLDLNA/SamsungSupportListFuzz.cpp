// The maker's list of Samsung TV years the receiver app supports, as the finder takes it, and
// the check of a Tizen TV against it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzHttpAnswer.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinderImpl.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (orv::OVLLogger::instance().setStderrLoggingEnabled(false), true);
    (void)quiet;
    orv::platform::ManualRunLoop loop;
    orv::platform::NotificationCenter center;
    orv::SAMSUNGWSFinderImpl::Config config;
    config.device.mainLoop = &loop;
    config.device.http = std::make_shared<orv::fuzz::AnsweringHttpClient>(data, size);
    config.device.center = &center;
    config.supportListURL = "http://127.0.0.1:9/lists";
    auto finder = orv::SAMSUNGWSFinderImpl::create(std::move(config));
    loop.runUntilIdle();
    auto tv = std::make_shared<orv::OVLRendererDevice>();
    tv->setHost(std::string("127.0.0.1"));
    tv->setUuid(std::string("uuid:fuzz"));
    tv->setProductCap(std::string("Y2019,TIZEN,UHD_SCREEN"));
    (void)finder->FindNativePlayerOnDevice(tv);
    loop.runUntilIdle();
    return 0;
}
