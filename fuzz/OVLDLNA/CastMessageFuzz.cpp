// JSON payloads of a Cast receiver, handed to the media channel that reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "OVLDLNA/Cast/OCMediaControlChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto media = orv::OCMediaControlChannel::create();
    media->didReceiveTextMessage(text);
    return 0;
}
