/*
 * Tests a media item: its resource list, which is created on first use and must stay single under
 * concurrent first use, its initialisers, the conversions between media or app types and strings,
 * the choice of main resource, and the derivation of file name, content type and container from
 * the stored name, URI and content type. Further tests cover splash marking, deep copies that drop
 * playback-related fields, DIDL dates outside the representable range, and the printed dump. The
 * `resource` helper builds a bare resource with a URI and optional DLNA profile name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "OVLModel/OVLCodec.h"
#include "OVLModel/OVLDidlLite.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "fakes/LogCapture.h"

using namespace orv;

namespace {

using OptString = std::optional<std::string>;

// Only the URI and DLNA profile are set; the size search and container tests read only these and
// the content type.
std::shared_ptr<OVLMediaItemResource> resource(OptString uri, OptString dlnaPN = std::nullopt) {
    auto r = std::make_shared<OVLMediaItemResource>();
    r->setUri(std::move(uri));
    r->setDLNA_PN(std::move(dlnaPN));
    return r;
}

}  // namespace

TEST(OVLMediaItem, AskingANewItemForItsUriCreatesOneEmptyMainResource) {
    auto item = OVLMediaItem::init();
    EXPECT_EQ(item->itemResourcesCount(), 0);
    EXPECT_EQ(item->uri(), std::nullopt);
    // Reading the URI is what creates the single empty main resource; the count goes from 0 to 1.
    EXPECT_EQ(item->itemResourcesCount(), 1);
    EXPECT_EQ(item->mainResource(), item->resourceList().front());
    // With one resource carrying no DLNA profile, both best-resource searches answer -1.
    EXPECT_EQ(item->indexOfBestResource(), -1);
    EXPECT_EQ(item->iDeviceBestResource(), -1);
    EXPECT_TRUE(item->loggedIn());
    EXPECT_FALSE(item->shareable());
    EXPECT_FALSE(item->isSplash());
}

// Fifty rounds raise the chance of catching two threads that each create a main resource on first
// use.
TEST(OVLMediaItem, FirstUseFromManyThreadsMakesOneMainResource) {
    for (int round = 0; round < 50; ++round) {
        auto item = OVLMediaItem::init();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Each thread spins until the flag flips, so all four reach the item at about the same
            // moment.
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                item->setUri("http://h/a.mp4");
                (void)item->resourceList();
                (void)item->mainResource();
            });
        }
        go = true;
        for (auto& th : threads) th.join();
        // After all threads finish, exactly one resource must exist despite four concurrent first
        // uses.
        ASSERT_EQ(item->itemResourcesCount(), 1);
    }
}

TEST(OVLMediaItem, Initialisers) {
    // The third argument is a duration in seconds and lands on the main resource; an item made
    // from a URI is shareable and has no playback options.
    auto byUri = OVLMediaItem::initWithUri("http://h/v.mp4", "T", 3725);
    EXPECT_EQ(byUri->title(), "T");
    EXPECT_EQ(byUri->uri(), "http://h/v.mp4");
    EXPECT_EQ(byUri->mainResource()->duration(), 3725);
    EXPECT_TRUE(byUri->shareable());
    EXPECT_FALSE(byUri->playbackOptions());

    auto byID = OVLMediaItem::initWithID("id-1", OVLAppType::YouTube, OVLMediaType::VideoStream);
    EXPECT_EQ(byID->objectID(), "id-1");
    // An ID-built item answers empty strings, not absent values, for URI and title.
    EXPECT_EQ(byID->uri(), "");
    EXPECT_EQ(byID->title(), "");
    EXPECT_EQ(byID->appType(), OVLAppType::YouTube);
    // The stream media type given at construction sets the stored stream flag.
    EXPECT_TRUE(byID->storedIsStream());
    EXPECT_EQ(byID->description(), "'id-1' '' ''");
    // Absent fields print as '(null)', while the ID-built item prints empty quotes for its empty
    // title and URI.
    EXPECT_EQ(OVLMediaItem::init()->description(), "'(null)' '(null)' '(null)'");
}

TEST(OVLMediaItem, MediaTypeCodesAndStrings) {
    struct Case {
        int32_t code;
        const char* typeString;
        const char* displayName;
        int32_t readBack;
    };
    // readBack is the type parsed back from the string: container and channel strings are not
    // recognised and parse as 0, and Person (32) and undefined codes such as 99 share the unknown
    // string.
    const Case cases[] = {
        {0, "orvanelle.mediatype.unknown", "Unknown", 0},
        {1, "orvanelle.mediatype.video", "Video", 1},
        {2, "orvanelle.mediatype.audio", "Audio", 2},
        {4, "orvanelle.mediatype.photo", "Photo", 4},
        {8, "orvanelle.mediatype.container", "Container", 0},
        {16, "orvanelle.mediatype.channel", "Channel", 0},
        {32, "orvanelle.mediatype.unknown", "Person", 0},
        {257, "orvanelle.mediatype.videostream", "VideoStream", 257},
        {258, "orvanelle.mediatype.audiostream", "AudioStream", 258},
        {99, "orvanelle.mediatype.unknown", "None", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto type = static_cast<OVLMediaType>(c.code);
        EXPECT_EQ(OVLMediaItem::stringFromMediaType(type), c.typeString);
        EXPECT_EQ(static_cast<int32_t>(OVLMediaItem::mediaTypeFromString(c.typeString)), c.readBack);
        auto item = OVLMediaItem::init();
        // Setting the type from a string must give the same result as the static parser.
        item->setMediaTypeFromString(OVLMediaItem::stringFromMediaType(type));
        EXPECT_EQ(static_cast<int32_t>(item->mediaType()), c.readBack);
        item->setMediaType(type);
        EXPECT_EQ(item->mediaTypeString(), c.displayName);
    }
}

TEST(OVLMediaItem, AppTypeCodesAndDefaultFileNames) {
    const char* names[] = {"Generic", "VideoPodcasts", "Facebook", "Shoutcast",       "Flickr",
                           "YouTube", "Picasa",        "iDevice",  "LocalMediaServer"};
    // App type codes 0 to 8 map one-to-one onto these names in order.
    for (int32_t code = 0; code < 9; ++code) {
        auto type = static_cast<OVLAppType>(code);
        EXPECT_EQ(OVLMediaItem::stringFromAppType(type), names[code]);
        EXPECT_EQ(OVLMediaItem::appTypeFromString(names[code]), type);
    }
    // Unknown codes print as Generic, and parsing is case-sensitive, so lower-case "youtube" falls
    // back to Generic.
    EXPECT_EQ(OVLMediaItem::stringFromAppType(static_cast<OVLAppType>(42)), "Generic");
    EXPECT_EQ(OVLMediaItem::appTypeFromString("youtube"), OVLAppType::Generic);
    EXPECT_EQ(OVLMediaItem::defaultFilenameForAppType(OVLAppType::Shoutcast), "shoutcast.mp3");
    EXPECT_EQ(OVLMediaItem::defaultFilenameForAppType(OVLAppType::YouTube), "youtube.mp4");
    // Only some app types have a default file name; Flickr has none.
    EXPECT_EQ(OVLMediaItem::defaultFilenameForAppType(OVLAppType::Flickr), std::nullopt);
}

TEST(OVLMediaItem, MediaTypeSideEffectsOnlyEverSetFlags) {
    auto item = OVLMediaItem::init();
    // A stream type sets the stored stream flag; later setting plain Video leaves that flag set
    // while `isStream` follows the current type.
    item->setMediaType(OVLMediaType::VideoStream);
    EXPECT_TRUE(item->isStream());
    EXPECT_TRUE(item->isVideo());
    item->setMediaType(OVLMediaType::Video);
    EXPECT_TRUE(item->storedIsStream());
    EXPECT_FALSE(item->isStream());
    item->setMediaType(OVLMediaType::Container);
    EXPECT_TRUE(item->isContainer());
    // The type string still updates the media type, which `isAudio` reflects.
    item->setMediaTypeFromString("orvanelle.mediatype.audiostream");
    EXPECT_TRUE(item->isAudio());

    auto quiet = OVLMediaItem::init();
    // Setting the type from a string on a fresh item does not set the stored stream flag.
    quiet->setMediaTypeFromString("orvanelle.mediatype.videostream");
    EXPECT_FALSE(quiet->storedIsStream());
}

TEST(OVLMediaItem, MediaTypeFromFileName) {
    struct Case {
        const char* name;
        OVLMediaType type;
    };
    // Extensions match case-insensitively, and a dot in a directory name does not count as an
    // extension.
    const Case cases[] = {
        {"clip.MKV", OVLMediaType::Video},      {"song.flac", OVLMediaType::Audio},
        {"pic.Jpeg", OVLMediaType::Photo},      {"doc.pdf", OVLMediaType::Unknown},
        {"noextension", OVLMediaType::Unknown}, {"/a.b/c", OVLMediaType::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = OVLMediaItem::init();
        item->setMediaTypeFromFilename(c.name);
        EXPECT_EQ(item->mediaType(), c.type);
    }
}

TEST(OVLMediaItem, LikeItems) {
    struct Case {
        OptString idA, idB;
        OVLAppType appB;
        OVLMediaType typeB;
        bool like;
    };
    // Two absent IDs count as alike, but an absent and a present ID do not; otherwise ID, app type
    // and media type must all match.
    const Case cases[] = {
        {std::nullopt, std::nullopt, OVLAppType::Generic, OVLMediaType::Video, true},
        {std::nullopt, "x", OVLAppType::Generic, OVLMediaType::Video, false},
        {"x", "x", OVLAppType::Generic, OVLMediaType::Video, true},
        {"x", "y", OVLAppType::Generic, OVLMediaType::Video, false},
        {"x", "x", OVLAppType::YouTube, OVLMediaType::Video, false},
        {"x", "x", OVLAppType::Generic, OVLMediaType::Audio, false},
    };
    for (const auto& c : cases) {
        auto a = OVLMediaItem::initWithID(c.idA, OVLAppType::Generic, OVLMediaType::Video);
        auto b = OVLMediaItem::initWithID(c.idB, c.appB, c.typeB);
        EXPECT_EQ(a->isLikeMediaItem(*b), c.like)
            << c.idA.value_or("null") << " / " << c.idB.value_or("null");
    }
}

TEST(OVLMediaItem, MainResourceOfALocalServerPhotoComesFromTheSizeSearch) {
    auto photo = OVLMediaItem::initWithID("p", OVLAppType::LocalMediaServer, OVLMediaType::Photo);
    // For a local-server photo the main URI comes from the resource whose DLNA profile ends in the
    // LRG size, here index 1.
    photo->setMediaItemResourceList({resource("tn", "JPEG_TN"), resource("lrg", "JPEG_LRG")});
    EXPECT_EQ(photo->uri(), "lrg");
    EXPECT_EQ(photo->iDeviceBestResource(), 1);

    auto video = OVLMediaItem::initWithID("v", OVLAppType::LocalMediaServer, OVLMediaType::Video);
    video->setMediaItemResourceList({resource("tn", "JPEG_TN"), resource("lrg", "JPEG_LRG")});
    // For a video of the same app type the size search does not apply, and the first resource
    // supplies the URI.
    EXPECT_EQ(video->uri(), "tn");

    auto empty = OVLMediaItem::init();
    EXPECT_EQ(empty->findResourceWithDLNASize("LRG"), nullptr);
    EXPECT_EQ(empty->iDeviceBestResource(), -1);
}

TEST(OVLMediaItem, FileName) {
    struct Case {
        OptString stored;
        OptString uri;
        OVLAppType appType;
        OptString filename;
    };
    // The stored name wins; otherwise the last URI path component is used, percent-decoded and
    // without its query. An extensionless URI falls back to the app type's default name, or to the
    // whole URI when there is none. A URI with a space cannot be parsed and yields no name, and no
    // URI yields none even for YouTube.
    const Case cases[] = {
        {"given.avi", "http://h/movie.MKV", OVLAppType::Generic, "given.avi"},
        {std::nullopt, "http://h/dir/movie.MKV", OVLAppType::Generic, "movie.MKV"},
        {std::nullopt, "http://h/My%20Clip.mp4?token=1", OVLAppType::Generic, "My Clip.mp4"},
        {std::nullopt, "http://h/watch?v=1", OVLAppType::YouTube, "youtube.mp4"},
        {std::nullopt, "http://h/stream", OVLAppType::Shoutcast, "shoutcast.mp3"},
        {std::nullopt, "http://h/stream", OVLAppType::Generic, "http://h/stream"},
        {std::nullopt, "http://h/has space.mp4", OVLAppType::Generic, std::nullopt},
        {std::nullopt, std::nullopt, OVLAppType::YouTube, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri.value_or("<null>"));
        auto item = OVLMediaItem::initWithUri(c.uri, "t");
        item->setFilename(c.stored);
        item->setAppType(c.appType);
        EXPECT_EQ(item->filename(), c.filename);
    }
}

TEST(OVLMediaItem, ContentTypes) {
    struct Case {
        OptString stored;
        OptString uri;
        const char* type;
    };
    // The stored name is tried first; an empty name or one with an unknown extension falls back to
    // the URI. A query after the extension leaves it unrecognised, giving the generic binary type.
    const Case cases[] = {
        {"a.mkv", "http://h/x", "video/x-matroska"},
        {std::nullopt, "http://h/b.mp4", "video/mp4"},
        {std::nullopt, "http://h/b.mp4?x=1", "application/octet-stream"},
        {"", "http://h/B.MOV", "video/quicktime"},
        {"unknown.xyz", "http://h/c.m4a", "audio/mp4a-latm"},
        {"clip.ts", std::nullopt,
         "video/vnd.dlna.mpeg-tts"},  // the kit's table answers what the first does not
        {"song.FLAC", std::nullopt, "audio/flac"},
        {"take.wav", std::nullopt, "audio/wav"},
        {"live.m3u8", std::nullopt, "application/x-mpegURL"},
        {std::nullopt, std::nullopt, "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<null>") + " " + c.uri.value_or("<null>"));
        auto item = OVLMediaItem::initWithUri(c.uri, "t");
        item->setFilename(c.stored);
        EXPECT_EQ(item->guessedContentType(), c.type);
    }
    // A missing name or one without an extension gives the generic binary type.
    EXPECT_EQ(OVLMediaItem::contentTypeForFilename(std::nullopt), "application/octet-stream");
    EXPECT_EQ(OVLMediaItem::contentTypeForFilename("noext"), "application/octet-stream");
}

TEST(OVLMediaItem, ContainerOfAResource) {
    struct Case {
        OptString contentType;
        OptString uri;
        const char* container;
    };
    // A URI extension wins, lower-cased, over the content type. Without one, the content type's
    // subtype up to any ';' is used, with audio/mpeg mapped to mp3. An empty content type and no
    // extension give "".
    const Case cases[] = {
        {"video/mp4", "http://h/a.mp4", "mp4"},
        {"video/mp4", "http://h/a.MP4", "mp4"},
        {"video/mp4", "http://h/a.mkv", "mkv"},
        {"audio/mpeg", "http://h/stream", "mp3"},
        {"video/x-matroska;codecs=x", "http://h/a", "x-matroska"},
        {std::nullopt, "http://h/a.avi", "avi"},
        {"", "http://h/a", ""},
        {"video/mp4", "has space.mkv", "mp4"},  // an unparsable URI has no extension
    };
    auto item = OVLMediaItem::init();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri.value_or("<null>"));
        auto r = resource(c.uri);
        r->setContentType(c.contentType);
        EXPECT_EQ(item->containerForResource(r), c.container);
    }
    // A null resource gives an empty container rather than failing.
    EXPECT_EQ(item->containerForResource(nullptr), "");
}

TEST(OVLMediaItem, SplashMarking) {
    auto item = OVLMediaItem::init();
    item->setParentID("orvanelle.splash");
    EXPECT_TRUE(item->isSplash());
    // Clearing the mark resets the parent ID to "0", yet the item still reports itself as a
    // splash.
    item->setIsSplash(false);
    EXPECT_EQ(item->parentID(), "0");
    EXPECT_TRUE(item->isSplash());

    auto other = OVLMediaItem::init();
    // Marking an item sets its parent ID to the splash marker string.
    other->setIsSplash(true);
    EXPECT_EQ(other->parentID(), "orvanelle.splash");
    EXPECT_TRUE(other->isSplash());
}

TEST(OVLMediaItem, CopiesAreDeepAndLeaveOutPlaybackState) {
    auto source = OVLMediaItem::initWithUri("http://h/a.mp4", "Title", 60);
    auto r = source->mainResource();
    r->setProtection("drm");
    r->setResolution("1920x1080");
    r->setMimeType("video/mp4");
    r->setCodec("1/2/3");
    r->setFormatID(77);
    source->addResource(resource("http://h/b.mp4"));
    source->setObjectID("obj");
    source->setTopic("topic");
    source->setSambaType(5);
    source->setExportedURL("e");
    source->setExtras(platform::ValueDictionary{{"k", 1}});
    // The playback options, topic, Samba type and format ID set here are expected to be left out
    // of the copy.
    source->setPlaybackOptions(OVLPlaybackOptions::defaultOptions());
    source->setMediaType(OVLMediaType::VideoStream);
    source->setMediaType(OVLMediaType::Video);  // stored stream flag stays set
    source->setUriOrigin(3);

    auto copy = OVLMediaItem::initWithMediaItem(*source);
    ASSERT_EQ(copy->itemResourcesCount(), 2);
    auto copied = copy->mainResource();
    // The copy's main resource is a new object holding the same values.
    EXPECT_NE(copied, r);
    EXPECT_EQ(copied->uri(), "http://h/a.mp4");
    EXPECT_EQ(copied->protection(), "drm");
    EXPECT_EQ(copied->resolution(), "1920x1080");
    EXPECT_EQ(copied->mimeType(), "video/mp4");
    EXPECT_EQ(copied->codec(), OVLCodec::codecWithServerString("1/2/3"));
    EXPECT_EQ(copied->duration(), 60);
    // The format ID is not carried over, so the copy reads 0.
    EXPECT_EQ(copied->formatID(), 0u);
    EXPECT_EQ(copy->title(), "Title");
    EXPECT_EQ(copy->objectID(), "obj");
    EXPECT_EQ(copy->exportedURL(), "e");
    EXPECT_EQ(copy->extras(), (platform::ValueDictionary{{"k", 1}}));
    EXPECT_TRUE(copy->shareable());
    EXPECT_EQ(copy->uriOrigin(), 3);
    EXPECT_EQ(copy->mediaType(), OVLMediaType::Video);
    EXPECT_FALSE(copy->storedIsStream());  // taken from the isStream test
    EXPECT_FALSE(copy->topic());
    EXPECT_EQ(copy->sambaType(), 0u);
    EXPECT_FALSE(copy->playbackOptions());

    // Changing the copy's resource leaves the source's URI untouched, which shows the resources
    // are deep-copied.
    copied->setUri("changed");
    EXPECT_EQ(source->uri(), "http://h/a.mp4");
}

// A date before 1678 or after 2262 cannot be held; reading one used to overflow.
TEST(OVLMediaItem, DidlDatesOutOfRangeAreUnknown) {
    // Dates before 1678, after 2262, or with numbers too large to parse must leave the date
    // absent; 2262-01-01 still fits.
    const struct Case {
        const char* date;
        bool known;
    } cases[] = {
        {"0001-01-01", false},         {"1677-01-01", false},
        {"9999-12-31", false},         {"-99999999999999999999-1-1", false},
        {"2020-1-99999999999", false}, {"1990-06-15", true},
        {"2262-01-01", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        // Each case wraps one video item with the date between the standard DIDL header and
        // footer.
        const std::string didl =
            std::string(OVLDidlLite::kHeader) + "<item id=\"1\"><dc:title>T</dc:title><dc:date>" + c.date +
            "</dc:date><upnp:class>object.item.videoItem</upnp:class></item>" + OVLDidlLite::kFooter;
        const auto item = OVLMediaItem::initWithMetadata(didl);
        EXPECT_EQ(item->date().has_value(), c.known);
        if (c.known) {
            // Hours since the epoch divided by hours per average year, plus 1970, give a
            // fractional year; for 1990-06-15 that is about 1990.45.
            const auto year =
                std::chrono::duration_cast<std::chrono::hours>(item->date()->time_since_epoch()).count() /
                    (24 * 365.2425) +
                1970;
            // The tolerance admits years from 0.1 below to 1.1 above the parsed leading year, so
            // any day of that year passes.
            EXPECT_NEAR(year, std::atoi(c.date) + 0.5, 0.6);
        }
    }
}

TEST(OVLMediaItem, ShortDateAndPrint) {
    auto item = OVLMediaItem::initWithUri("http://h/a.mp4", "Printed");
    // Without a date the short string is empty.
    EXPECT_EQ(item->shortDateString(), "");
    item->setDate(platform::Date(std::chrono::seconds(1700000000)));
    EXPECT_FALSE(item->shortDateString().empty());

    fakes::LogCapture log;
    item->setRestricted(true);
    // The dump goes to the log; the test checks for the separator, container and restricted flags,
    // title, resources, URI, and an absent DIDL printed as "(null)".
    item->print();
    const std::string text = log.text();
    for (const char* line :
         {"---------------------------------------------", "NOT CONTAINER", "IS RESTRICTED", "Title: Printed",
          "RESOURCES:", "URI: http://h/a.mp4", "Didl: (null)"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}
