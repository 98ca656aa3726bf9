// SSDP datagrams from any host on the LAN.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OVLDLNA/UPnP/SSDPMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)orv::SSDPMessage::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
