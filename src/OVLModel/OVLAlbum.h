#pragma once

#include <cstdint>

namespace orv {

// Walks the photos of an album object: anything that answers `uint32_t getPhotosCount()`
// and `getPhotoAtIndex(uint32_t)`.
class OVLAlbum {
public:
    // The count is asked again before every step, so an album that changes while it is
    // walked is never read past its end.
    template <class Album, class Block>
    static void enumerateAllPhotosInAlbum(Album& album, Block&& block) {
        for (uint32_t index = 0; index < album.getPhotosCount(); ++index)
            block(album.getPhotoAtIndex(index), index);
    }

    template <class Album, class Photo, class Block>
    static void releaseAllFullImagesInAlbum(Album& album, const Photo& /*exceptPhoto*/, Block&& /*block*/) {
        enumerateAllPhotosInAlbum(album, [](auto&&, uint32_t) {});
    }
};

}  // namespace orv
