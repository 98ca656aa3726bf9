// XML answers walked by the element parsers.
#include <cstddef>
#include <cstdint>

#include "OVLCommon/OVLElementParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parser = orv::OVLElementParser::parser();
    (void)parser->parseXML(orv::platform::Bytes(data, data + size));
    return 0;
}
