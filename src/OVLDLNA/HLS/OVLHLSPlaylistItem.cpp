/*
 * Formats an item for logs: the URL goes through the common log filter, the duration shows one
 * decimal, and the type reads "playlist" or "segment".
 */
#include "OVLDLNA/HLS/OVLHLSPlaylistItem.h"

#include <fmt/format.h>

#include "OVLCommon/OVLCommon.h"

namespace orv {

std::string OVLHLSPlaylistItem::description() const {
    return fmt::format("<OVLHLSPlaylistItem: {}> {{path={}, duration={:.1f}, bandwidth={}, type={}}}",
                       fmt::ptr(this), OVLCommon::URLForLog(url_), duration_, bandwidth_,
                       itemType_ == kPlaylist ? "playlist" : "segment");
}

}  // namespace orv
