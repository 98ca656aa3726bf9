#pragma once

#include <memory>

namespace orv {

class OVLMediaItem;

// Told by a playlist when an item is ready to be played (or could not be prepared).
class OVLMediaPlaylistDelegate {
public:
    virtual ~OVLMediaPlaylistDelegate() = default;
    // Called synchronously on the thread that asked the playlist to prepare.
    virtual void playlistItemReady(const std::shared_ptr<OVLMediaItem>& item, bool ok) = 0;
};

}  // namespace orv
