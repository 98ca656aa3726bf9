// DIDL-Lite metadata from a renderer or media server, read into a media item.
#include <cstddef>
#include <cstdint>
#include <string>

#include "OVLModel/OVLMediaItem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)orv::OVLMediaItem::initWithMetadata(text);
    return 0;
}
