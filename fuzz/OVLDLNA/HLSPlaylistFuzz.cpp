// HLS playlists from a media origin, with the look-ups a stream makes on them.
#include <cstddef>
#include <cstdint>

#include "OVLDLNA/HLS/OVLHLSPlaylist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const orv::OVLHLSPlaylist playlist("http://192.0.2.1/live/index.m3u8",
                                       orv::platform::Bytes(data, data + size));
    const auto first = uint64_t(playlist.mediaSequence());
    for (uint64_t n : {first, first + playlist.items().size(), uint64_t(INT64_MAX), UINT64_MAX})
        (void)playlist.mediaSegmentWithSequenceNumber(n);
    (void)playlist.filteredString();
    return 0;
}
