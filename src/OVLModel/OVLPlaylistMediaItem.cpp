/*
 * Creates a playlist item as a copy of any media item. The three playlist flags are carried over
 * only when the source is itself a playlist item; otherwise they keep their false defaults.
 */
#include "OVLModel/OVLPlaylistMediaItem.h"

namespace orv {

std::shared_ptr<OVLPlaylistMediaItem> OVLPlaylistMediaItem::initWithMediaItem(const OVLMediaItem& source) {
    std::shared_ptr<OVLPlaylistMediaItem> item(new OVLPlaylistMediaItem());
    item->copyFieldsFrom(source);
    if (auto* playlistItem = dynamic_cast<const OVLPlaylistMediaItem*>(&source)) {
        item->setPrefetched(playlistItem->prefetched());
        item->setUpdated(playlistItem->updated());
        item->setExported(playlistItem->exported());
    }
    return item;
}

}  // namespace orv
