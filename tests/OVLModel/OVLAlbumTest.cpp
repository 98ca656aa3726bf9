/*
 * Checks that both album walks read the photo count again before every index, so an album that
 * shrinks during the walk is never read past its end.
 */
#include "OVLModel/OVLAlbum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

using namespace orv;

TEST(OVLAlbum, WalkAsksForTheCountBeforeEveryStep) {
    // An album that loses photos while it is walked is never read past its end.
    struct ShrinkingAlbum {
        std::vector<int> photos{10, 11, 12, 13};
        uint32_t getPhotosCount() const { return uint32_t(photos.size()); }
        int getPhotoAtIndex(uint32_t index) {
            int photo = photos.at(index);
            photos.pop_back();
            return photo;
        }
    } album;
    std::vector<std::pair<int, uint32_t>> visited;
    OVLAlbum::enumerateAllPhotosInAlbum(
        album, [&](int photo, uint32_t index) { visited.emplace_back(photo, index); });
    // Count 4, so index 0 is read (photo 10, three left). Count 3, so index 1 is read (photo 11,
    // two left). Count 2 is not above index 2, so the walk stops.
    EXPECT_EQ(visited, (std::vector<std::pair<int, uint32_t>>{{10, 0}, {11, 1}}));

    struct Album {
        uint32_t asked = 0;
        uint32_t getPhotosCount() { return ++asked, 3; }
        int getPhotoAtIndex(uint32_t index) { return int(index); }
    } counting;
    OVLAlbum::releaseAllFullImagesInAlbum(counting, 0,
                                          [](int, uint32_t) { FAIL() << "the block is not used"; });
    // Each of the three steps asks first, and one final ask ends the walk, giving 4.
    EXPECT_EQ(counting.asked, 4u);
}
