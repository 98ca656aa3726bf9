/*
 * Tests the HLS manifest filter and the playlist's filtered text. A master playlist keeps its
 * header tags, EXT-X-MEDIA, and any variant whose RESOLUTION height is at least 640 or that has no
 * RESOLUTION. It loses comments, unknown tags and lower variants. A media playlist keeps every tag
 * and URI but loses comments, and output lines are joined with no line break after the last.
 * OVLHLSPlaylist falls back to its unfiltered text when filtering would leave no URL.
 */
#include <gtest/gtest.h>

#include "OVLDLNA/HLS/OVLHLSPlaylist.h"
#include "OVLDLNA/HLS/OVLVHLSManifestFilter.h"

namespace orv {
namespace {

// Copies the characters one by one into platform::Bytes, the form in which OVLHLSPlaylist takes
// its body.
platform::Bytes bytes(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

TEST(OVLVHLSManifestFilter, FiltersMastersAndPassesMediaPlaylists) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"master: low variants, comments and unknown tags go",
         "#EXTM3U\n#EXT-X-VERSION:4\n# comment\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-FOO:1\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"a.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nhttp://o/1080.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nhttp://o/720.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=416x234\nhttp://o/234.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=100000\nhttp://o/audio-only.m3u8\n",
         "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"a.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nhttp://o/1080.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nhttp://o/720.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=100000\nhttp://o/audio-only.m3u8"},
        {"height 640 stays, 639 goes",
         "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=960x640\nhttp://o/a\n#EXT-X-STREAM-INF:RESOLUTION=1136x639\nhttp://o/b\n",
         "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=960x640\nhttp://o/a"},
        {"media playlist: every tag and URI, comments gone, no final line break",
         "#EXTM3U\n#EXT-X-TARGETDURATION:2\n## note\n#EXTINF:2.0,\nhttp://o/s0.ts\n#EXT-X-KEY:METHOD=NONE\n"
         "#EXTINF:2.0,\nhttp://o/s1.ts\n#EXT-X-ENDLIST\n",
         "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nhttp://o/s0.ts\n#EXT-X-KEY:METHOD=NONE\n"
         "#EXTINF:2.0,\nhttp://o/s1.ts\n#EXT-X-ENDLIST"},
        {"nothing kept", "just text\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh filter from its input, and on failure the trace names the case.
        EXPECT_EQ(OVLVHLSManifestFilter(c.in).stringValue(), c.out);
    }
}

TEST(OVLVHLSManifestFilter, HugeResolutionNumbersNeitherCrashNorPass) {
    // 1 << 20 is 1048576 digits, past any integer type, so reading the numbers must survive
    // overflow; the only check made is that the second variant's URI is still in the output.
    const std::string huge(1 << 20, '9');
    const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=" + huge + "x" + huge + "\nhttp://o/a\n"
                               "#EXT-X-STREAM-INF:RESOLUTION=1x" + huge + "1\nhttp://o/b\n";
    EXPECT_NE(OVLVHLSManifestFilter(master).stringValue().find("http://o/b"), std::string::npos);
}

TEST(OVLHLSPlaylistFiltered, FallsBackToTheKeptTextWhenTheFilterLeavesNoURL) {
    const std::string low = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=320x180\nlow.m3u8\n";
    // The only variant is 320x180, below 640, so filtering would leave no URL and the full text is
    // used, with the relative URI resolved against the playlist's URL.
    OVLHLSPlaylist playlist("http://o/master.m3u8", bytes(low));
    EXPECT_EQ(playlist.filteredString(), playlist.stringRepresentation());
    EXPECT_NE(playlist.filteredString().find("http://o/low.m3u8"), std::string::npos);

    const std::string mixed = low + "#EXT-X-STREAM-INF:BANDWIDTH=2,RESOLUTION=1280x720\nhd.m3u8\n";
    OVLHLSPlaylist filtered("http://o/master.m3u8", bytes(mixed));
    // With a 1280x720 variant added, the low one is dropped and the kept URI is made absolute the
    // same way.
    EXPECT_EQ(filtered.filteredString(), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2,RESOLUTION=1280x720\nhttp://o/hd.m3u8");
}

}  // namespace
}  // namespace orv
