/*
 * Checks OVLHLSPlaylist, which parses playlist text together with the URL it came from. The tests
 * read back header fields, entries resolved against that URL, variant ordering, the regenerated
 * text, sequence-number lookups and equality. They also pin how the parser treats bad or extreme
 * input: a missing header, empty tag names, non-UTF-8 bytes and numbers out of range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "OVLDLNA/HLS/OVLHLSPlaylist.h"

namespace orv {
namespace {

// Relative entries resolve against url. A bare name lands in /live/, a path from the host root
// keeps only the host, and an absolute URL stays as it is.
OVLHLSPlaylist parse(const std::string& text, const std::string& url = "http://127.0.0.1:8080/live/index.m3u8") {
    return OVLHLSPlaylist(url, platform::Bytes(text.begin(), text.end()));
}

// Bandwidths in item order, which for a master playlist shows the sort.
std::vector<int64_t> bandwidths(const OVLHLSPlaylist& p) {
    std::vector<int64_t> out;
    for (const auto& item : p.items()) out.push_back(item->bandwidth());
    return out;
}

TEST(OVLHLSPlaylist, MediaPlaylistFieldsAndResolvedEntries) {
    // CRLF line ends, a comment, a title after the comma and leading spaces before a URI all
    // parse. stringRepresentation writes LF endings, keeps the comment and titles, and replaces
    // each URI with its resolved URL.
    auto p = parse(
        "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:6\r\n#EXT-X-MEDIA-SEQUENCE:41\r\n"
        "#EXT-X-PLAYLIST-TYPE:EVENT\r\n# a comment\r\n#EXTINF:5.5,title\r\n  seg41.ts\r\n"
        "#EXTINF:6,\r\n/other/seg42.ts?k=1\r\n#EXTINF:4.25\r\nhttp://cdn.example/seg43.ts\r\n");
    EXPECT_TRUE(p.isValid());
    EXPECT_FALSE(p.isEndlist());
    EXPECT_TRUE(p.isStreamPlaylist());
    EXPECT_EQ(p.protocolVersion(), 3);
    EXPECT_EQ(p.targetDuration(), 6);
    EXPECT_EQ(p.mediaSequence(), 41);
    EXPECT_EQ(p.type(), OVLHLSPlaylist::kEvent);
    EXPECT_EQ(p.totalDuration(), 0.0) << "live: no total";
    ASSERT_EQ(p.items().size(), 3u);
    EXPECT_EQ(p.items()[0]->URL(), "http://127.0.0.1:8080/live/seg41.ts");
    EXPECT_DOUBLE_EQ(p.items()[0]->duration(), 5.5);
    EXPECT_EQ(p.items()[1]->URL(), "http://127.0.0.1:8080/other/seg42.ts?k=1");
    EXPECT_EQ(p.items()[2]->URL(), "http://cdn.example/seg43.ts");
    EXPECT_EQ(p.stringRepresentation(),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:41\n"
              "#EXT-X-PLAYLIST-TYPE:EVENT\n# a comment\n#EXTINF:5.5,title\nhttp://127.0.0.1:8080/live/seg41.ts\n"
              "#EXTINF:6,\nhttp://127.0.0.1:8080/other/seg42.ts?k=1\n#EXTINF:4.25\nhttp://cdn.example/seg43.ts\n");
    // Sequence lookups over the window 41..43.
    EXPECT_FALSE(p.containsSequenceNumber(40));
    EXPECT_TRUE(p.containsSequenceNumber(43));
    EXPECT_FALSE(p.containsSequenceNumber(44));
    // Sequence 42 is the second entry, 41 + 1.
    EXPECT_EQ(p.mediaSegmentURLWithSequenceNumber(42), "http://127.0.0.1:8080/other/seg42.ts?k=1");
    EXPECT_EQ(p.mediaSegmentWithSequenceNumber(44), nullptr);
}

TEST(OVLHLSPlaylist, ParserCases) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        size_t items;
        double total;
        std::vector<int64_t> bandwidths;  // checked when not empty
    };
    // Expected totals: the first case sums 2.5 + 3. The discontinuity case keeps only c.ts, but
    // its total still counts all three 2 s entries, giving 6. The empty-tag case keeps a.ts from
    // before the bad line yet is invalid, and since no ENDLIST is reached its total is 0.
    // BANDWIDTH is found after PROGRAM-ID or before RESOLUTION, but a quoted CODECS list with a
    // comma ahead of it leaves that variant at 0.
    const Case cases[] = {
        {"ended playlist sums its durations", "#EXTM3U\n#EXTINF:2.5,\na.ts\n#EXTINF:3,\nb.ts\n#EXT-X-ENDLIST\n", true, 2,
         5.5, {}},
        {"discontinuity keeps the entries after it",
         "#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nc.ts\n#EXT-X-ENDLIST\n", true, 1,
         6.0, {}},
        {"no header: nothing", "#EXTINF:2,\na.ts\n", false, 0, 0, {}},
        {"empty tag name stops parsing", "#EXTM3U\n#EXTINF:2,\na.ts\n#EXT:\nb.ts\n", false, 1, 0, {}},
        {"variants sort by bandwidth",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1500000\nc.m3u8\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=200000\na.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1920x1080\nd.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nb.m3u8\n",
         true, 4, 0, {200000, 800000, 1500000, 3000000}},
        {"quoted codecs before bandwidth lose it",
         "#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"avc1.4d401f,mp4a.40.2\",BANDWIDTH=900000\nx.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=500000\ny.m3u8\n",
         true, 2, 0, {0, 500000}},
        {"EXTINF without a number", "#EXTM3U\n#EXTINF:,\na.ts\n#EXT-X-ENDLIST\n", true, 1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parse(c.text);
        EXPECT_EQ(p.isValid(), c.valid);
        EXPECT_EQ(p.items().size(), c.items);
        EXPECT_DOUBLE_EQ(p.totalDuration(), c.total);
        if (!c.bandwidths.empty()) {
            EXPECT_EQ(bandwidths(p), c.bandwidths);
            // A list of variants is not a stream playlist.
            EXPECT_FALSE(p.isStreamPlaylist());
        }
    }
}

TEST(OVLHLSPlaylist, TextThatIsNotUTF8GivesAnEmptyInvalidPlaylist) {
    // 0xC3 starts a two-byte UTF-8 sequence that 0x28 cannot continue, so the whole text is
    // refused and even a.ts is not kept.
    const platform::Bytes bad = {'#', 'E', 'X', 'T', 'M', '3', 'U', '\n', 0xC3, 0x28, '\n', 'a', '.', 't', 's', '\n'};
    OVLHLSPlaylist p("http://127.0.0.1/x.m3u8", bad);
    EXPECT_FALSE(p.isValid());
    EXPECT_TRUE(p.items().empty());
}

// Numbers from the wire are range-checked before any arithmetic: the largest media sequence
// used to overflow when the segments were counted from it.
TEST(OVLHLSPlaylist, NumbersOutOfRange) {
    // A firstDuration of -1 marks the invalid cases, which must have no items.
    const struct Case {
        const char* what;
        std::string text;
        bool valid;
        int64_t mediaSequence, targetDuration;
        double firstDuration;
    } cases[] = {
        {"the largest media sequence",
         "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXTINF:2,\na.ts\n", false, 0, 0, -1},
        {"a media sequence past int64",
         "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:99999999999999999999\n#EXTINF:2,\na.ts\n", false, 0, 0, -1},
        {"a negative media sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-3\n#EXTINF:2,\na.ts\n", false, 0, 0,
         -1},
        {"a large but usable media sequence",
         "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9000000000000000000\n#EXTINF:2,\na.ts\n", true, 9000000000000000000,
         0, 2},
        {"durations beyond a day or not finite are unknown",
         "#EXTM3U\n#EXT-X-TARGETDURATION:9223372036854775807\n#EXTINF:1e39,\na.ts\n#EXTINF:nan,\nb.ts\n",
         true, 0, 0, 0},
        {"a negative duration is unknown", "#EXTM3U\n#EXT-X-TARGETDURATION:-10\n#EXTINF:-5,\na.ts\n", true, 0,
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // ENDLIST is appended so that totals are computed. The largest media sequence, one past
        // int64 and a negative one all make the playlist invalid with every number reset to 0,
        // while 9000000000000000000 is accepted. Target durations past the limit or negative read
        // as 0, as do EXTINF values of 1e39, nan or -5.
        const auto p = parse(c.text + "#EXT-X-ENDLIST\n");
        EXPECT_EQ(p.isValid(), c.valid);
        EXPECT_EQ(p.mediaSequence(), c.mediaSequence);
        EXPECT_EQ(p.targetDuration(), c.targetDuration);
        if (c.firstDuration < 0) {
            EXPECT_TRUE(p.items().empty());
            // Even the largest sequence number is not found in an empty playlist.
            EXPECT_FALSE(p.containsSequenceNumber(9223372036854775807u));
            continue;
        }
        ASSERT_FALSE(p.items().empty());
        EXPECT_EQ(p.items().front()->duration(), c.firstDuration);
        EXPECT_TRUE(std::isfinite(p.totalDuration()));
        // For sequence 9000000000000000000 with one entry: first is contained, first + 1 is not,
        // and UINT64_MAX is not, without any sum overflowing.
        const auto first = uint64_t(p.mediaSequence());
        EXPECT_TRUE(p.containsSequenceNumber(first));
        EXPECT_FALSE(p.containsSequenceNumber(first + p.items().size()));
        EXPECT_FALSE(p.containsSequenceNumber(UINT64_MAX));
        EXPECT_EQ(p.mediaSegmentWithSequenceNumber(first), p.items().front());
    }
}

TEST(OVLHLSPlaylist, IdentityIsSequenceCountAndURL) {
    // a and same differ only in duration and URI, moved differs in media sequence, and elsewhere
    // differs only in the playlist's own URL. Only the last two compare unequal.
    auto a = parse("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:2,\na.ts\n");
    auto same = parse("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:3,\nz.ts\n");
    auto moved = parse("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:6\n#EXTINF:2,\nb.ts\n");
    auto elsewhere = parse("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:2,\na.ts\n", "http://127.0.0.1/other.m3u8");
    EXPECT_TRUE(a.isEqualToPlaylist(same));
    EXPECT_FALSE(a.isEqualToPlaylist(moved));
    EXPECT_FALSE(a.isEqualToPlaylist(elsewhere));
}

}  // namespace
}  // namespace orv
