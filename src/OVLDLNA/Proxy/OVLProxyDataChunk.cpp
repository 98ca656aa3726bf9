/*
 * Prints a chunk's inclusive byte span.
 */
#include "OVLDLNA/Proxy/OVLProxyDataChunk.h"

#include <fmt/format.h>

namespace orv {

std::string OVLProxyDataChunk::description() const {
    // Position 100, length 10 gives [chunk 100-109]; empty gives [chunk 100-100].
    return fmt::format("[chunk {}-{}]", position_, position_ + length() - (length() ? 1 : 0));
}

}  // namespace orv
