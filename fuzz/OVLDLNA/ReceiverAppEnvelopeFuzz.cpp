// A receiver app's envelope as any machine on the LAN may send it: parsed, its status looked
// up and its message encoded again, as the devices do with what they keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (orv::OVLLogger::instance().setStderrLoggingEnabled(false), true);
    (void)quiet;
    const auto envelope =
        orv::ReceiverAppMessages::parseEnvelope(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!envelope.message) return 0;
    const auto& status = (*envelope.message)["status"];
    if (status.isString()) (void)orv::ReceiverAppMessages::stateForStatus(status.stringValue());
    // What came in as JSON goes out as JSON again, and reads back the same.
    const auto json = orv::ReceiverAppMessages::toJSon(*envelope.message);
    if (!json) std::abort();
    const auto again = orv::ReceiverAppMessages::parseEnvelope("{\"message\":" + *json + "}");
    if (!again.message || !(*again.message == *envelope.message)) std::abort();
    return 0;
}
