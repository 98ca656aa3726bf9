/*
 * Tests the DIDL-Lite writer and reader of OVLMediaItem and the DLNA helpers that go with them.
 * Writer tests build an item, call getDidlForURI or getDidl with a FakeRenderer whose alias and
 * workaround names steer the output, and then check the whole string or the res element alone.
 * Reader tests feed text to initWithMetadata and check the fields it fills. The OVLDidlLiteHostile
 * cases check that written markup stays escaped and that entity references in read text stay
 * unexpanded. The DLNA tests cover the protocolInfo fourth field, MIME types and UPnP classes.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "OVLModel/OVLDidlLite.h"
#include "OVLModel/OVLDidlRenderer.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLProtocolInfo.h"
#include "OVLModel/OVLRendererDevice.h"

using namespace orv;

namespace {

// The opening tag of the root with its four namespaces; each test appends an item or container and
// the closing tag.
constexpr const char* kHeader =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
constexpr const char* kF15 = "DLNA.ORG_FLAGS=01500000000000000000000000000000";
constexpr const char* kF17 = "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Stands in for a renderer: the alias goes on a new device, and a workaround counts as enabled
// only when its exact name is in the list.
class FakeRenderer : public OVLDidlRenderer {
public:
    FakeRenderer(std::string alias, std::vector<std::string> workarounds = {})
        : device_(std::make_shared<OVLRendererDevice>()), workarounds_(std::move(workarounds)) {
        device_->setAlias(std::move(alias));
    }
    bool isWorkaroundEnabled(const std::string& name) const override {
        return std::find(workarounds_.begin(), workarounds_.end(), name) != workarounds_.end();
    }
    std::shared_ptr<OVLRendererDevice> rendererDevice() const override { return device_; }

private:
    std::shared_ptr<OVLRendererDevice> device_;
    std::vector<std::string> workarounds_;
};

// The item of the reference case: object id a_b, a 3725 s MP4 without DLNA profile.
std::shared_ptr<OVLMediaItem> videoItem() {
    // A duration of 3725 s is 1 h 2 min 5 s, written as 1:02:05.000. With no DLNA profile set, the
    // profile comes from the video/mp4 content type.
    auto item = OVLMediaItem::initWithID("a_b", OVLAppType::Generic, OVLMediaType::Video);
    item->setTitle("T");
    item->setFilename("x.mp4");
    auto main = item->mainResource();
    main->setContentType("video/mp4");
    main->setDuration(3725);
    return item;
}

std::string resAttribute(const std::string& didl, const char* name) {
    pugi::xml_document doc;
    // Parses with pugixml and returns an attribute of the first item's first res element; a
    // missing attribute yields an empty string.
    EXPECT_TRUE(doc.load_string(didl.c_str()));
    return doc.child("DIDL-Lite").child("item").child("res").attribute(name).value();
}

std::string resText(const std::string& didl) {
    // Returns the raw text between the first <res ...> and </res> with no entity decoding, so the
    // levels of escaping stay visible. The DIDL must contain a res element.
    size_t open = didl.find("<res");
    size_t start = didl.find('>', open) + 1;
    return didl.substr(start, didl.find("</res>") - start);
}

}  // namespace

TEST(OVLDidlLiteWriter, WritesTheReferenceVideoItemExactly) {
    auto item = videoItem();
    auto didl = item->getDidlForURI("http://10.0.0.2:8080/x.mp4", std::make_shared<FakeRenderer>("SonyTV"));
    // The object id is prefixed with the media type, and its underscore is escaped with a
    // backslash. The fourth protocolInfo field is the default for video/mp4, since the item stores
    // no profile.
    const std::string expected =
        std::string(kHeader) +
        "<item id=\"orvanelle.mediatype.video_a\\_b\" parentID=\"0\" restricted=\"0\">"
        "<dc:title>T</dc:title><upnp:author role=\"ServiceType\">Generic</upnp:author>"
        "<upnp:genre>Unknown</upnp:genre>"
        "<res duration=\"1:02:05.000\" protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC;"
        "DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kF15 + "\">http://10.0.0.2:8080/x.mp4</res>"
        "<upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>";
    EXPECT_EQ(didl, expected);
    // Writing also stores the result, so didl() returns the same text.
    EXPECT_EQ(item->didl(), expected);
}

TEST(OVLDidlLiteWriter, OptionalElementsAppearOnlyWhenSet) {
    auto item = videoItem();
    // Audio items carry creator and artist elements. An empty creator is written as Unknown and an
    // empty artist as an empty element, while an empty album leaves the album element out.
    item->setMediaType(OVLMediaType::Audio);
    item->setCreator("");
    item->setAlbum("");
    item->setGenre("Jazz");
    item->setIconUri("http://h/art.jpg");
    auto didl = item->getDidlForURI("http://h/x.mp3", nullptr);
    EXPECT_NE(didl.find("<dc:creator>Unknown</dc:creator><upnp:artist></upnp:artist>"), std::string::npos);
    EXPECT_EQ(didl.find("upnp:album>"), std::string::npos);
    EXPECT_NE(didl.find("<upnp:genre>Jazz</upnp:genre><upnp:albumArtURI>http://h/art.jpg</upnp:albumArtURI>"),
              std::string::npos);

    item->setArtist("A");
    item->setCreator("C");
    item->setAlbum("Al");
    didl = item->getDidlForURI("http://h/x.mp3", nullptr);
    // The match also checks element order: creator, artist, author, then album.
    EXPECT_NE(didl.find("<dc:creator>C</dc:creator><upnp:artist>A</upnp:artist>"
                        "<upnp:author role=\"ServiceType\">Generic</upnp:author><upnp:album>Al</upnp:album>"),
              std::string::npos);
}

TEST(OVLDidlLiteWriter, DurationByMediaTypeAndAlias) {
    struct Case {
        OVLMediaType type;
        const char* alias;
        const char* duration;  // empty: no attribute
    };
    // Videos carry their duration. Photos get one only for the listed aliases, with a fixed value
    // per alias, and get no attribute otherwise.
    const Case kCases[] = {
        {OVLMediaType::Video, "SonyTV", "1:02:05.000"},
        {OVLMediaType::Photo, "PanasonicTV", "23:00:00.000"},
        {OVLMediaType::Photo, "LGDLNATV", "23:00:00.000"},
        {OVLMediaType::Photo, "TCLTV", "3:00:00.000"},
        {OVLMediaType::Photo, "SonyTV", ""},
        {OVLMediaType::Photo, "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.alias);
        auto item = videoItem();
        item->setMediaType(c.type);
        EXPECT_EQ(resAttribute(item->getDidlForURI("http://h/x", std::make_shared<FakeRenderer>(c.alias)), "duration"),
                  c.duration);
    }
    // No renderer at all: neither workaround nor alias.
    auto item = videoItem();
    // A zero duration writes no attribute.
    item->mainResource()->setDuration(0);
    EXPECT_EQ(resAttribute(item->getDidlForURI("http://h/x", nullptr), "duration"), "");
    // What a reader calls unknown is not written as a duration.
    item->mainResource()->setDuration(4294967295);
    EXPECT_EQ(resAttribute(item->getDidlForURI("http://h/x", nullptr), "duration"), "");
}

TEST(OVLDidlLiteWriter, MediaURIEscapingFollowsTheWorkaround) {
    auto item = videoItem();
    // Without the workaround, the ampersand comes out as &amp;amp;amp; in the raw text.
    // UnescapeURLInDidl leaves a single &amp;, which an XML reader turns back into &.
    EXPECT_EQ(resText(item->getDidlForURI("a?x=1&y=2", std::make_shared<FakeRenderer>("X"))),
              "a?x=1&amp;amp;amp;y=2");
    EXPECT_EQ(resText(item->getDidlForURI("a?x=1&y=2", std::make_shared<FakeRenderer>(
                                                          "X", std::vector<std::string>{"UnescapeURLInDidl"}))),
              "a?x=1&amp;y=2");
}

TEST(OVLDidlLiteWriter, ProtocolInfoSources) {
    struct Case {
        const char* contentType;
        const char* dlnaPN;
        const char* filename;
        const char* protocolInfo;
    };
    // A bare stored profile gets the DLNA.ORG_PN= prefix, and a full parameter string is kept as
    // given. An empty profile falls back to the content type's defaults. With no content type, the
    // MIME type comes from the file extension, with * or that extension's parameters as the fourth
    // field.
    const Case kCases[] = {
        // A bare profile (what reading DIDL-Lite stores) is written as DLNA.ORG_PN=...
        {"video/mp4", "AVC_MP4_MP_HD_AAC", "x.mp4", "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_HD_AAC"},
        {"video/mp4", "DLNA.ORG_PN=AVC_MP4_MP_HD_AAC;DLNA.ORG_OP=01", "x.mp4",
         "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_HD_AAC;DLNA.ORG_OP=01"},
        {"audio/mpeg", "", "x.mp4", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                                    "DLNA.ORG_FLAGS=01500000000000000000000000000000"},
        {"", "", "song.flac", "http-get:*:audio/flac:*"},
        {"", "", "clip.mkv", "http-get:*:video/x-matroska:DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"", "", "noextension", "http-get:*:application/octet-stream:*"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.filename);
        auto item = videoItem();
        item->setFilename(c.filename);
        // The content type and profile are reset for each case because videoItem() sets video/mp4.
        item->mainResource()->setContentType(std::string(c.contentType));
        item->mainResource()->setDLNA_PN(std::string(c.dlnaPN));
        EXPECT_EQ(resAttribute(item->getDidlForURI("http://h/x", nullptr), "protocolInfo"), c.protocolInfo);
    }
}

TEST(OVLDidlLiteWriter, NoSemicolonWorkaroundDropsTheTrailingSemicolon) {
    auto item = videoItem();
    item->mainResource()->setContentType("video/x-custom");
    // A stored parameter string that ends in a semicolon is written as is, unless
    // NoSemicolonInProtocolInfo removes that last semicolon.
    item->mainResource()->setDLNA_PN("DLNA.ORG_OP=01;");
    auto plain = item->getDidlForURI("http://h/x", nullptr);
    EXPECT_NE(plain.find("DLNA.ORG_OP=01;\">"), std::string::npos);
    auto fixed = item->getDidlForURI(
        "http://h/x", std::make_shared<FakeRenderer>("X", std::vector<std::string>{"NoSemicolonInProtocolInfo"}));
    EXPECT_EQ(fixed.find(";\">"), std::string::npos);
    EXPECT_NE(fixed.find("DLNA.ORG_OP=01\">"), std::string::npos);
}

TEST(OVLDidlLiteWriter, ClassFromFilenameAndCaching) {
    // initWithUri sets no media type. Writing infers the class from the .mp3 extension and stores
    // Audio on the item as a side effect.
    auto item = OVLMediaItem::initWithUri("http://h/media/song.mp3", "S");
    ASSERT_EQ(item->mediaType(), OVLMediaType::Unknown);
    auto didl = item->getDidlForURI("http://h/media/song.mp3", nullptr);
    EXPECT_NE(didl.find("<upnp:class>object.item.audioItem.musicTrack</upnp:class>"), std::string::npos);
    EXPECT_EQ(item->mediaType(), OVLMediaType::Audio);

    // Other items are written anew on every call; local media server items keep the first.
    auto first = item->getDidlForURI("http://h/one", nullptr);
    EXPECT_NE(item->getDidlForURI("http://h/two", nullptr), first);
    // LocalMediaServer items cache their first DIDL, so a later call with another URI returns it
    // unchanged; the Generic item above is rebuilt on each call.
    item->setAppType(OVLAppType::LocalMediaServer);
    first = item->getDidlForURI("http://h/one", nullptr);
    EXPECT_EQ(item->getDidlForURI("http://h/two", nullptr), first);
}

TEST(OVLDidlLiteWriter, GetDidlUsesTheRendererItIsGivenUntilUpdated) {
    auto item = videoItem();
    item->setUri("http://h/a?x=1&y=2");
    item->setMediaType(OVLMediaType::Photo);
    auto renderer = std::make_shared<FakeRenderer>("TCLTV", std::vector<std::string>{"UnescapeURLInDidl"});
    // The first getDidl builds with this renderer: its workaround gives one level of escaping, and
    // the TCLTV alias gives a photo duration of 3:00:00.000.
    auto didl = item->getDidl(renderer);
    EXPECT_EQ(resText(didl), "http://h/a?x=1&amp;y=2");
    EXPECT_EQ(resAttribute(didl, "duration"), "3:00:00.000");

    renderer = std::make_shared<FakeRenderer>("SonyTV");
    // Once the DIDL is cached, a different renderer changes nothing. Only updateDidl rebuilds it,
    // and the SonyTV renderer without the workaround brings back the triple escaping.
    EXPECT_EQ(item->getDidl(renderer), didl);  // cached
    item->updateDidl(renderer);
    EXPECT_EQ(resText(*item->didl()), "http://h/a?x=1&amp;amp;amp;y=2");
}

TEST(OVLDidlLiteReader, RoundTripRestoresIdentityAndResource) {
    struct Case {
        OVLMediaType written;
        OVLMediaType read;
    };
    // Container and Channel do not survive the round trip and are read back as Unknown; the other
    // types come back as written.
    const Case kCases[] = {
        {OVLMediaType::Video, OVLMediaType::Video},
        {OVLMediaType::Audio, OVLMediaType::Audio},
        {OVLMediaType::Photo, OVLMediaType::Photo},
        {OVLMediaType::VideoStream, OVLMediaType::VideoStream},
        {OVLMediaType::AudioStream, OVLMediaType::AudioStream},
        {OVLMediaType::Container, OVLMediaType::Unknown},
        {OVLMediaType::Channel, OVLMediaType::Unknown},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.written));
        // Double underscores check that reading undoes the writer's underscore escaping exactly.
        auto item = OVLMediaItem::initWithID("id_with__underscores", OVLAppType::LocalMediaServer, c.written);
        item->setTitle("Title");
        item->setParentID("orvanelle.splash");
        item->mainResource()->setContentType("video/mp4");
        auto didl = item->getDidlForURI("http://h:1/v.mp4", nullptr);

        auto read = OVLMediaItem::initWithMetadata(didl);
        EXPECT_EQ(read->objectID(), "id_with__underscores");
        EXPECT_EQ(read->mediaType(), c.read);
        EXPECT_EQ(read->parentID(), "orvanelle.splash");
        // The orvanelle.splash parent marks the item read back as a splash item.
        EXPECT_TRUE(read->isSplash());
        EXPECT_EQ(read->title(), "Title");
        EXPECT_EQ(read->appType(), OVLAppType::LocalMediaServer);
        EXPECT_TRUE(read->shareable());
        EXPECT_EQ(read->didl(), didl);
        ASSERT_EQ(read->itemResourcesCount(), 1);
        auto r = read->mainResource();
        EXPECT_EQ(r->uri(), "http://h:1/v.mp4");
        EXPECT_EQ(r->protocol(), "http-get");
        EXPECT_EQ(r->mask(), "*");
        EXPECT_EQ(r->contentType(), "video/mp4");
        // The profile written from video/mp4 is read back as the bare profile name, without the
        // DLNA.ORG_PN= prefix.
        EXPECT_EQ(r->DLNA_PN(), "MPEG4_P2_SP_AAC");
    }
}

TEST(OVLDidlLiteReader, ReadsAForeignItem) {
    // A foreign item with repeated artists, genres and authors, a class with a name attribute, and
    // two res elements, the second with an unusable protocolInfo.
    const std::string didl = std::string(kHeader) +
        "<item id=\"64$1$2\" parentID=\"64$1\" restricted=\"1\"><dc:title>Song</dc:title>"
        "<upnp:artist role=\"Composer\">First</upnp:artist><upnp:artist>Second</upnp:artist>"
        "<upnp:genre>Rock</upnp:genre><upnp:genre>Pop</upnp:genre><upnp:album>LP</upnp:album>"
        "<dc:date>2021-03-04</dc:date><dc:description>d</dc:description><dc:language>en</dc:language>"
        "<upnp:author role=\"ServiceType\">YouTube</upnp:author><upnp:author role=\"Other\">Facebook</upnp:author>"
        "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://s/art.jpg</upnp:albumArtURI>"
        "<upnp:class name=\"Music\">object.item.audioItem.musicTrack</upnp:class>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\" duration=\"0:03:25.500\" "
        "size=\"4096\" bitrate=\"16000\">http://s/song.mp3</res>"
        "<res protocolInfo=\"bogus\">http://s/other</res></item>" + "</DIDL-Lite>";
    auto item = OVLMediaItem::initWithMetadata(didl);
    EXPECT_EQ(item->objectID(), "64$1$2");
    EXPECT_EQ(item->mediaType(), OVLMediaType::Audio);
    EXPECT_TRUE(item->restricted());
    EXPECT_FALSE(item->isContainer());
    // Of repeated artist and genre elements, only the first is kept.
    EXPECT_EQ(item->artist(), "First");
    EXPECT_EQ(item->genre(), "Rock");
    EXPECT_EQ(item->creator(), "LP");  // no creator: the album stands in
    EXPECT_EQ(item->classType(), "object.item.audioItem.musicTrack");
    EXPECT_EQ(item->classFriendlyName(), "Music");
    // The author with role ServiceType sets the app type, and a YouTube item is not shareable.
    EXPECT_EQ(item->appType(), OVLAppType::YouTube);
    EXPECT_FALSE(item->shareable());
    EXPECT_EQ(item->iconUri(), "http://s/art.jpg");
    EXPECT_EQ(item->descriptionDate(), "2021-03-04");
    EXPECT_EQ(item->shortDateString().empty(), false);
    EXPECT_EQ(item->language(), "en");
    ASSERT_EQ(item->itemResourcesCount(), 2);
    auto first = item->resourceList()[0];
    // 0:03:25.500 is 3 × 60 + 25 = 205 seconds, with the fraction dropped.
    EXPECT_EQ(first->duration(), 205);
    EXPECT_EQ(first->size(), 4096);
    EXPECT_EQ(first->bitrate(), 16000);
    EXPECT_EQ(first->sampleFrequency(), 4294967295);  // absent: the unknown value, not -1
    EXPECT_EQ(first->nbAudioChannels(), 4294967295);
    EXPECT_EQ(first->DLNA_PN(), "MP3");
    EXPECT_EQ(first->extra(), "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    EXPECT_NE(first->codec(), nullptr);
    auto second = item->resourceList()[1];
    // A protocolInfo without four colon-separated parts leaves protocol and content type empty,
    // but the resource is still kept.
    EXPECT_EQ(second->protocol(), "");
    EXPECT_EQ(second->contentType(), "");
}

TEST(OVLDidlLiteReader, DatesWithExactlyThreeParts) {
    struct Case {
        const char* text;
        bool hasDate;
    };
    // Only a date of exactly three dash-separated parts is stored; fewer or more parts, empty text
    // or other words give none.
    const Case kCases[] = {{"2020-01-31", true}, {"2020-01", false}, {"2020-01-31-x", false}, {"", false},
                           {"yesterday", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        auto item = OVLMediaItem::initWithMetadata(std::string(kHeader) + "<item id=\"1\"><dc:date>" + c.text +
                                                   "</dc:date></item></DIDL-Lite>");
        EXPECT_EQ(item->date().has_value(), c.hasDate);
    }
}

TEST(OVLDidlLiteReader, IconFromAlbumArtByMediaType) {
    struct Case {
        const char* upnpClass;
        const char* art;   // empty: none
        int resources;
        const char* icon;  // empty: none
    };
    // Audio and photo items take albumArtURI as their icon. A photo without art falls back to its
    // first resource's URI, and a video ignores album art.
    const Case kCases[] = {
        {"object.item.audioItem", "http://s/art.jpg", 1, "http://s/art.jpg"},
        {"object.item.imageItem.photo", "http://s/art.jpg", 1, "http://s/art.jpg"},
        {"object.item.imageItem.photo", "", 1, "http://s/r0"},
        {"object.item.imageItem.photo", "", 0, ""},
        {"object.item.videoItem", "http://s/art.jpg", 1, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.upnpClass) + " " + c.art);
        std::string didl = std::string(kHeader) + "<item id=\"1\"><upnp:class>" + c.upnpClass + "</upnp:class>";
        if (*c.art) didl += std::string("<upnp:albumArtURI>") + c.art + "</upnp:albumArtURI>";
        for (int i = 0; i < c.resources; ++i)
            didl += "<res protocolInfo=\"http-get:*:image/jpeg:*\">http://s/r" + std::to_string(i) + "</res>";
        didl += "</item></DIDL-Lite>";
        auto item = OVLMediaItem::initWithMetadata(didl);
        if (*c.icon)
            EXPECT_EQ(item->iconUri(), c.icon);
        else
            EXPECT_EQ(item->iconUri(), std::nullopt);
    }
    // An explicit icon wins over everything.
    auto item = OVLMediaItem::initWithMetadata(std::string(kHeader) +
        "<item id=\"1\"><upnp:icon>http://s/i.png</upnp:icon><upnp:albumArtURI>http://s/a</upnp:albumArtURI>"
        "<upnp:class>object.item.audioItem</upnp:class></item></DIDL-Lite>");
    EXPECT_EQ(item->iconUri(), "http://s/i.png");
}

TEST(OVLDidlLiteReader, TextThatIsNotDidlGivesAnEmptyItem) {
    // Empty text, non-XML text, a wrong root, an unclosed document and a root with no item all
    // give an item with no id, no resources and no stored DIDL.
    const char* kTexts[] = {"", "not xml at all", "<html><item id=\"1\"/></html>",
                            "<DIDL-Lite><item id=\"1\">", "<DIDL-Lite></DIDL-Lite>"};
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        auto item = OVLMediaItem::initWithMetadata(std::string(text));
        EXPECT_EQ(item->objectID(), std::nullopt);
        EXPECT_EQ(item->itemResourcesCount(), 0);
        EXPECT_EQ(item->didl(), std::nullopt);
        EXPECT_EQ(item->indexOfBestResource(), -1);
    }
    // No text at all behaves the same way.
    EXPECT_EQ(OVLMediaItem::initWithMetadata(std::nullopt)->itemResourcesCount(), 0);
    // A container is read like an item.
    auto container = OVLMediaItem::initWithMetadata(std::string(kHeader) +
        "<container id=\"c\"><upnp:class>object.container.album</upnp:class></container></DIDL-Lite>");
    // Reading a container element sets both the Container type and isContainer, unlike
    // setMediaTypeFromUPnPClass further down.
    EXPECT_TRUE(container->isContainer());
    EXPECT_EQ(container->mediaType(), OVLMediaType::Container);
}

TEST(OVLDidlLiteReader, YouTubeResourceKeepsItsRawAmpersands) {
    // The source writes the URI unescaped, so "&lt;" there is part of the query, not markup.
    const std::string didl = std::string(kHeader) +
        "<item id=\"y\"><dc:title>Clip</dc:title><upnp:author role=\"ServiceType\">YouTube</upnp:author>"
        "<res protocolInfo=\"http-get:*:video/mp4:*\">http://yt/v?a=1&lt;b=2&c=3</res></item></DIDL-Lite>";
    auto item = OVLMediaItem::initWithMetadata(didl);
    EXPECT_EQ(item->title(), "Clip");
    EXPECT_EQ(item->appType(), OVLAppType::YouTube);
    // For a YouTube item, the res text is taken as raw source text, so &lt; stays as four
    // characters.
    EXPECT_EQ(item->mainResource()->uri(), "http://yt/v?a=1&lt;b=2&c=3");
    // Other sources escape properly and are read as XML.
    std::string other = didl;
    other.replace(other.find("YouTube"), 7, "Generic");
    // Changing only the service type makes the same text decode normally, with &lt; becoming <.
    EXPECT_EQ(OVLMediaItem::initWithMetadata(other)->mainResource()->uri(), "http://yt/v?a=1<b=2&c=3");
}

TEST(OVLDidlLiteHostile, MarkupIsWrittenEscapedAndReadBackVerbatim) {
    // A title that tries to close dc:title and add an element; it must come back as plain text.
    const std::string title = "<b>\"Bold\" & 'quoted'</b></dc:title><injected/>";
    // 1 << 20 is 1,048,576 characters, which checks that a long value passes through writing and
    // reading whole.
    const std::string huge(1 << 20, 'x');
    auto item = videoItem();
    item->setTitle(title);
    item->setCreator("]]><!ENTITY x \"y\">");
    item->setParentID(huge);
    // The URI tries to close the res content and open a second res; the checks below expect one
    // res element and no injected element.
    auto didl = item->getDidlForURI("http://h/x\"><res>evil</res>", nullptr);

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(didl.c_str()));
    auto xmlItem = doc.child("DIDL-Lite").child("item");
    EXPECT_TRUE(xmlItem.child("injected").empty());
    EXPECT_EQ(std::distance(xmlItem.children("res").begin(), xmlItem.children("res").end()), 1);

    auto read = OVLMediaItem::initWithMetadata(didl);
    EXPECT_EQ(read->title(), title);
    EXPECT_EQ(read->creator(), "]]><!ENTITY x \"y\">");
    EXPECT_EQ(read->parentID(), huge);
    EXPECT_EQ(read->mainResource()->uri(), "http://h/x\"><res>evil</res>");
}

TEST(OVLDidlLiteHostile, ControlCharactersAreLeftOutSoTheDocumentStaysReadable) {
    auto item = videoItem();
    // The length of 23 is given because the text holds a NUL: 7 + 1 + 1 + 4 + 1 + 5 + 1 + 3
    // characters.
    item->setTitle(std::string("Holiday\x01\x1b[31m\x00 clip\tone", 23));
    auto didl = item->getDidlForURI("http://h/x.mp4", nullptr);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(didl.c_str())) << didl;
    // The 0x01, ESC and NUL bytes are dropped, the printable [31m stays, and the tab is kept.
    EXPECT_EQ(OVLMediaItem::initWithMetadata(didl)->title(), "Holiday[31m clip\tone");
}

TEST(OVLDidlLiteHostile, EntityDeclarationsAreNeverExpanded) {
    // The DTD declares an external entity and nested entities that grow tenfold per level; the
    // reader must leave their references as literal text.
    const std::string didl =
        "<?xml version=\"1.0\"?><!DOCTYPE DIDL-Lite [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">"
        "<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>" + std::string(kHeader) +
        "<item id=\"1\"><dc:title>&c;</dc:title><dc:creator>&xxe;</dc:creator>"
        "<res protocolInfo=\"http-get:*:video/mp4:*\">http://h/&amp;</res></item></DIDL-Lite>";
    auto item = OVLMediaItem::initWithMetadata(didl);
    EXPECT_EQ(item->objectID(), "1");
    EXPECT_EQ(item->title(), "&c;");
    EXPECT_EQ(item->creator(), "&xxe;");
    // Predefined XML entities are still decoded, so &amp; becomes &.
    EXPECT_EQ(item->mainResource()->uri(), "http://h/&");
}

TEST(OVLDidlLiteDLNA, FourthFieldForContentType) {
    const std::string common = OVLMediaItem::commonDLNAExtensions();
    struct Case {
        const char* mime;
        std::string field;
    };
    // MIME matching ignores case (IMAGE/PNG), and audio/L16 is matched with its parameters. Types
    // with no entry get commonDLNAExtensions() alone.
    const Case kCases[] = {
        {"image/jpeg", "DLNA.ORG_PN=JPEG_LRG;" + common},
        {"IMAGE/PNG", "DLNA.ORG_PN=PNG_LRG;" + common},
        {"audio/mpeg", std::string("DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;") + kF15},
        {"audio/L16;rate=44100;channels=2", std::string("DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;") + kF15},
        {"audio/x-wav", std::string("DLNA.ORG_OP=01;DLNA.ORG_CI=1;") + kF15},
        {"video/mp4", std::string("DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;") + kF15},
        {"video/quicktime", std::string("DLNA.ORG_OP=01;DLNA.ORG_CI=0;") + kF15},
        {"video/x-matroska", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + std::string(kF17)},
        {"video/x-flv", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + common},
        {"application/x-mpegURL", common},
        {"video/x-unknown", common},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mime);
        EXPECT_EQ(OVLMediaItem::dlnaExtensionsForContentType(c.mime), c.field);
    }
    // A MIME type that breaks the four-part form has no answer.
    EXPECT_EQ(OVLMediaItem::dlnaExtensionsForContentType("video:mp4"), std::nullopt);
}

TEST(OVLDidlLiteDLNA, FourthFieldForFileByAlias) {
    // The extension matches regardless of case (.MP4), and the SamsungTV alias picks another
    // profile and flags.
    EXPECT_EQ(OVLMediaItem::dlnaExtensionsForFileAtPath("/m/a.MP4", "SamsungTV"),
              std::string("DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;") + kF17);
    // Alias matching is case-sensitive: samsungtv gets the default, just like an empty or
    // unrelated alias.
    for (const char* alias : {"", "SonyTV", "samsungtv"}) {
        SCOPED_TRACE(alias);
        EXPECT_EQ(OVLMediaItem::dlnaExtensionsForFileAtPath("/m/a.mp4", alias),
                  std::string("DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;") + kF15);
    }
    // With the alias argument left out, an extension with no entry gives the common extensions,
    // and .mkv puts DLNA.ORG_OP and DLNA.ORG_CI in front of them.
    EXPECT_EQ(OVLMediaItem::dlnaExtensionsForFileAtPath("/m/a.txt"), OVLMediaItem::commonDLNAExtensions());
    EXPECT_EQ(OVLMediaItem::dlnaExtensionsForFileAtPath("/m/a.mkv"),
              "DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + OVLMediaItem::commonDLNAExtensions());
}

TEST(OVLDidlLiteDLNA, MimeTypeAndUPnPClassOfFileNames) {
    struct Case {
        const char* name;
        const char* mime;
        const char* upnpClass;
    };
    // Extension matching ignores case (.M4V). Unknown or missing extensions give
    // application/octet-stream and plain object.item, while .txt has its own MIME type but the
    // same class.
    const Case kCases[] = {
        {"a.mp4", "video/mp4", "object.item.videoItem"},
        {"a.M4V", "video/mp4", "object.item.videoItem"},
        {"a.mov", "video/quicktime", "object.item.videoItem"},
        {"a.ts", "video/vnd.dlna.mpeg-tts", "object.item.videoItem"},
        {"a.mpegts", "video/MP2T", "object.item.videoItem"},
        {"a.m3u8", "application/x-mpegURL", "object.item.videoItem"},
        {"a.mp3", "audio/mpeg", "object.item.audioItem.musicTrack"},
        {"a.wav", "audio/wav", "object.item.audioItem.musicTrack"},
        {"a.l16", "audio/L16;rate=44100;channels=2", "object.item.audioItem.musicTrack"},
        {"a.thm", "image/jpeg", "object.item.imageItem.photo"},
        {"a.txt", "text/plain", "object.item"},
        {"a.unknownext", "application/octet-stream", "object.item"},
        {"noextension", "application/octet-stream", "object.item"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OVLProtocolInfo::mimeTypeForFilename(c.name), c.mime);
        EXPECT_EQ(UPnPClassForFilename(c.name), c.upnpClass);
    }
}

TEST(OVLDidlLiteDLNA, MediaTypeOfUPnPClass) {
    struct Case {
        const char* upnpClass;
        bool stream;
        OVLMediaType type;
    };
    // With the stream flag set, plain videoItem and audioItem become the stream types and a photo
    // stays Photo; the movie and musicTrack cases run without the flag.
    const Case kCases[] = {
        {"object.item.videoItem.movie", false, OVLMediaType::Video},
        {"object.item.videoItem", true, OVLMediaType::VideoStream},
        {"object.item.imageItem.photo", true, OVLMediaType::Photo},
        {"object.item.audioItem.musicTrack", false, OVLMediaType::Audio},
        {"object.item.audioItem", true, OVLMediaType::AudioStream},
        {"object.container.storageFolder", false, OVLMediaType::Container},
        {"object.item", false, OVLMediaType::Unknown},
        {"", false, OVLMediaType::Unknown},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.upnpClass);
        auto item = OVLMediaItem::init();
        item->setIsStream(c.stream);
        item->setMediaTypeFromUPnPClass(c.upnpClass);
        EXPECT_EQ(item->mediaType(), c.type);
        EXPECT_FALSE(item->isContainer());  // stored directly, without setMediaType's effects
    }
}

TEST(OVLDidlLiteDLNA, ProtocolInfoKeepsCanonicalParameterOrder) {
    // Known DLNA parameters are put in the order PN, CI, FLAGS, and the remaining ones follow.
    EXPECT_EQ(OVLProtocolInfo::fromString("http-get:*:video/mp4:DLNA.ORG_FLAGS=1;X=2;DLNA.ORG_CI=0;DLNA.ORG_PN=P")
                  .toString(),
              "http-get:*:video/mp4:DLNA.ORG_PN=P;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=1;X=2");
    // A fourth field that is not key=value pairs is kept verbatim.
    EXPECT_EQ(OVLProtocolInfo::fromString("http-get:*:video/mp4:NOTPAIRS").toString(),
              "http-get:*:video/mp4:NOTPAIRS");
    // Three fields are too few, so nothing is parsed and the protocol is empty.
    EXPECT_EQ(OVLProtocolInfo::fromString("a:b:c").protocol(), "");
}

TEST(OVLDidlLiteDLNA, SampleItem) {
    // test() builds a fixed sample photo item.
    auto item = OVLMediaItem::test();
    EXPECT_EQ(item->title(), "image");
    EXPECT_EQ(item->mediaType(), OVLMediaType::Photo);
    EXPECT_EQ(item->mainResource()->size(), 12345);
    EXPECT_EQ(item->mainResource()->extra(), OVLMediaItem::commonDLNAExtensions());
}
