/*
 * Tests MediaThumbnail::makeForFile against small files that ffmpeg builds once per suite in a
 * temporary directory. The tests check which picture is chosen, the size it is scaled to, that the
 * displayed shape is kept, and that nothing is returned when there is no picture. SetUpTestSuite
 * creates every file before any test runs, each test opens them by path, and TearDownTestSuite
 * deletes the directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/pipeline/MediaThumbnail.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/MuxerTestFeed.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

struct Rgb {
    int r, g, b;
};

Rgb centre(const MediaThumbnail& t) {
    // Pixels are four bytes each, row by row; for 160x90 the middle is (45 * 160 + 80) * 4 =
    // 29120.
    const size_t i = (size_t(t.height() / 2) * size_t(t.width()) + size_t(t.width() / 2)) * 4;
    return {t.pixels()[i], t.pixels()[i + 1], t.pixels()[i + 2]};
}

// Made once: ten seconds whose colour says where in the file a picture lies (red up to 0.5 s,
// green up to 2 s, blue after), in shapes and containers the file tab meets.
class MediaThumbnailTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fakes::makeTempDir("thumbnails");
        const std::string colours =
            "-f lavfi -i color=red:size=320x180:rate=25:d=0.5 -f lavfi -i color=green:size=320x180:rate=25:d=1.5 "
            "-f lavfi -i color=blue:size=320x180:rate=25:d=8 -filter_complex concat=n=3:v=1:a=0 ";
        make("colours.mkv", colours + "-c:v libx264 -preset ultrafast -g 250");
        make("colours.mp4", colours + "-c:v libx264 -preset ultrafast -g 250");
        // Stored 4:3 with pixels twice as wide as high: shown 2.67:1.
        make("anamorphic.mkv", "-f lavfi -i color=green:size=320x240:rate=25:d=1 -vf setsar=2 -c:v libx264 "
                               "-preset ultrafast");
        make("tiny.mkv", "-f lavfi -i color=green:size=64x36:rate=25:d=1 -c:v libx264 -preset ultrafast");
        make("sound.m4a", "-f lavfi -i sine=frequency=440:d=1 -c:a aac");
        fakes::writeFile(dir_ / "notes.mkv", "not a movie at all");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void make(const std::string& name, const std::string& arguments) {
        int status = 0;
        // Quoting the path keeps it one shell word, and a nonzero exit status fails the suite,
        // naming the file.
        fakes::runCommand("ffmpeg -v error -y " + arguments + " '" + (dir_ / name).string() + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << name;
    }
    static std::string path(const char* name) { return (dir_ / name).string(); }
    static fs::path dir_;
};
// Shared by every test in the suite and set only in SetUpTestSuite.
fs::path MediaThumbnailTest::dir_;

TEST_F(MediaThumbnailTest, PictureATenthIntoTheFileFitsTheBox) {
    for (const char* name : {"colours.mkv", "colours.mp4"}) {
        SCOPED_TRACE(name);
        // Key frames only at the start: the picture at 1 s has to be decoded up to, not jumped to.
        auto thumbnail = MediaThumbnail::makeForFile(path(name), 160, 100);
        ASSERT_TRUE(thumbnail);
        EXPECT_EQ(thumbnail->width(), 160);
        // 320x180 in a 160x100 box scales by min(160/320, 100/180) = 0.5, giving 160x90.
        EXPECT_EQ(thumbnail->height(), 90);
        EXPECT_EQ(thumbnail->pixels().size(), size_t(160 * 90 * 4));
        // A tenth of the 10 s file is 1 s, which lies inside the green stretch (0.5 to 2 s).
        EXPECT_NEAR(thumbnail->position(), 1.0, 0.05);
        const Rgb c = centre(*thumbnail);
        EXPECT_GT(c.g, 100);
        EXPECT_LT(c.r, 60);
        EXPECT_LT(c.b, 60);
    }
}

TEST_F(MediaThumbnailTest, ShapeIsTheDisplayedOneAndSmallPicturesAreNotEnlarged) {
    auto wide = MediaThumbnail::makeForFile(path("anamorphic.mkv"), 160, 100);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->width(), 160);
    // 320x240 shown twice as wide is 640x240; min(160/640, 100/240) = 0.25 gives 160x60.
    EXPECT_EQ(wide->height(), 60);
    auto tiny = MediaThumbnail::makeForFile(path("tiny.mkv"), 160, 100);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->width(), 64);
    EXPECT_EQ(tiny->height(), 36);
}

TEST_F(MediaThumbnailTest, NothingForFilesWithoutAPicture) {
    // These are sound only, text with a video extension, and a file that does not exist.
    for (const char* name : {"sound.m4a", "notes.mkv", "missing.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(MediaThumbnail::makeForFile(path(name), 160, 100));
    }
    // A zero-width box also gives no thumbnail.
    EXPECT_FALSE(MediaThumbnail::makeForFile(path("colours.mkv"), 0, 100));
}

}  // namespace
}  // namespace orv
