#pragma once

#include <memory>

#include "OVLModel/OVLMediaItem.h"

namespace orv {

// A media item as a playlist holds it, with the playlist's own flags.
class OVLPlaylistMediaItem : public OVLMediaItem {
public:
    // A copy of the source; the flags come along only when the source is itself a
    // playlist item.
    static std::shared_ptr<OVLPlaylistMediaItem> initWithMediaItem(const OVLMediaItem& source);

    bool prefetched() const { return get(prefetched_); }
    void setPrefetched(bool v) { put(prefetched_, v); }
    bool updated() const { return get(updated_); }
    void setUpdated(bool v) { put(updated_, v); }
    bool exported() const { return get(exported_); }
    void setExported(bool v) { put(exported_, v); }

private:
    OVLPlaylistMediaItem() = default;

    bool prefetched_ = false;
    bool updated_ = false;
    bool exported_ = false;
};

}  // namespace orv
