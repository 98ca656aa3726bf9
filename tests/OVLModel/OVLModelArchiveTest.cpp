/*
 * Checks keyed-archive round trips of resources, items and item lists: which fields survive, which
 * come back at their defaults, and how bad input is refused. `fullResource` and `fullItem` set
 * every field to a distinct value. `roundTrip` archives and then unarchives an object, and
 * `archiveOf` encodes a hand-written dictionary whose `"$class"` names the expected type. Built
 * that way, dictionaries let the cases supply foreign classes, mistyped values, text dates and
 * codecs without a string. Each refusal must leave no object and an error naming the offending key
 * or class.
 */
#include <gtest/gtest.h>

#include "OVLModel/OVLCodec.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemList.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"

using namespace orv;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

namespace {

// Every field gets a value unlike its default, including a size of -1, so a field that is silently
// dropped shows up as a mismatch. `formatID` is set even though it is not archived.
std::shared_ptr<OVLMediaItemResource> fullResource() {
    auto r = std::make_shared<OVLMediaItemResource>();
    r->setUri("http://10.0.0.2:8080/a.mp4?x=1&y=2");
    r->setDuration(3725);
    r->setSize(-1);
    r->setProtection("p");
    r->setBitrate(8000000);
    r->setBitsPerSample(16);
    r->setSampleFrequency(44100);
    r->setNbAudioChannels(2);
    r->setResolution("1920x1080");
    r->setWidth(1920);
    r->setHeight(1080);
    r->setColorDepth(24);
    r->setCodec("1/2/3");
    r->setMimeType("video/mp4");
    r->setProtocol("http-get");
    r->setMask("*");
    r->setContentType("video/mp4");
    r->setExtra("DLNA.ORG_OP=01");
    r->setDLNA_PN("AVC_MP4_BL");
    r->setFormatID(9);
    r->setIsHLSProxy(true);
    return r;
}

std::shared_ptr<OVLMediaItem> fullItem() {
    auto item = OVLMediaItem::initWithUri("http://h/a.mp4", "Title");
    // Two resources, the second a default one, so that a best-resource index of 1 points at a real
    // entry.
    item->setMediaItemResourceList({fullResource(), std::make_shared<OVLMediaItemResource>()});
    item->setIndexOfBestResource(1);
    item->setIDeviceBestResource(1);
    item->setClassType("object.item.videoItem");
    item->setClassFriendlyName("Video");
    item->setObjectID("obj_1");
    item->setParentID("orvanelle.splash");  // marks it as splash
    item->setParentID("parent");            // the flag stays
    item->setOtherID("other");
    item->setCreator("c");
    item->setArtist("a");
    item->setAlbum("al");
    item->setGenre("g");
    item->setDate(platform::Date(std::chrono::seconds(1700000000)));
    item->setDescription("d");
    item->setLongDescription("ld");
    item->setIconUri("icon");
    item->setParentIconUri("picon");
    item->setRegion("r");
    item->setRating("ra");
    item->setRights("ri");
    item->setDescriptionDate("dd");
    item->setLanguage("en");
    item->setDidl("<DIDL-Lite/>");
    item->setIsContainer(true);
    item->setRestricted(true);
    item->setIsLocalNetworkFile(true);
    item->setMediaType(OVLMediaType::AudioStream);
    item->setAppType(OVLAppType::LocalMediaServer);
    item->setFilename("a.mp4");
    item->setDbDate(platform::Date(std::chrono::seconds(1600000000)));
    item->setDbID(-42);
    item->setExtras(ValueDictionary{{"n", 1}, {"s", "t"}});
    // An all-ones value checks that the full unsigned 64-bit range survives the archive.
    item->setSambaType(0xFFFFFFFFFFFFFFFFULL);
    item->setTopic("topic");
    // Playback options are set here but must come back unset after unarchiving.
    item->setPlaybackOptions(OVLPlaybackOptions::defaultOptions());
    return item;
}

// Archives `object` and decodes the bytes back as T, writing any failure to `*error`, which must
// not be null. If archiving fails, the expectation reports the error and decoding then runs on
// empty bytes, so the case gets a failed result rather than a crash.
template <class T>
auto roundTrip(const T& object, std::string* error) {
    auto data = KeyedArchiver::archivedDataWithRootObject(object, error);
    EXPECT_TRUE(data) << *error;
    return KeyedUnarchiver::unarchiveObjectWithData<T>(data ? *data : platform::Bytes{}, error);
}

// Encodes an already-built dictionary as the archive root, skipping the object encoders. The
// result is dereferenced unchecked, so every dictionary passed in must be archivable.
platform::Bytes archiveOf(ValueDictionary object) {
    return *KeyedArchiver::archivedDataWithEncodedObject(Value(std::move(object)));
}

}  // namespace

TEST(OVLModelArchive, ResourceKeepsEveryArchivedField) {
    auto source = fullResource();
    std::string error;
    auto back = roundTrip(*source, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->uri(), source->uri());
    EXPECT_EQ(back->duration(), 3725);
    EXPECT_EQ(back->size(), -1);
    EXPECT_EQ(back->protection(), "p");
    EXPECT_EQ(back->bitrate(), 8000000);
    EXPECT_EQ(back->bitsPerSample(), 16);
    EXPECT_EQ(back->sampleFrequency(), 44100);
    EXPECT_EQ(back->nbAudioChannels(), 2);
    EXPECT_EQ(back->resolution(), "1920x1080");
    EXPECT_EQ(back->width(), 1920);
    EXPECT_EQ(back->height(), 1080);
    EXPECT_EQ(back->colorDepth(), 24);
    // Codecs are compared by pointer: decoding must hand back the same interned codec that the
    // server string looks up.
    EXPECT_EQ(back->codec(), OVLCodec::codecWithServerString("1/2/3"));  // the interned codec
    EXPECT_EQ(back->mimeType(), "video/mp4");
    EXPECT_EQ(back->protocol(), "http-get");
    EXPECT_EQ(back->mask(), "*");
    EXPECT_EQ(back->contentType(), "video/mp4");
    EXPECT_EQ(back->extra(), "DLNA.ORG_OP=01");
    EXPECT_EQ(back->DLNA_PN(), "AVC_MP4_BL");
    EXPECT_TRUE(back->isHLSProxy());
    // The 9 set in `fullResource` is lost, because `formatID` is not written to the archive.
    EXPECT_EQ(back->formatID(), 0u);  // not archived

    // A default resource decodes with neither a URI nor a codec, rather than empty ones.
    auto empty = roundTrip(OVLMediaItemResource(), &error);
    ASSERT_TRUE(empty) << error;
    EXPECT_FALSE(empty->uri());
    EXPECT_FALSE(empty->codec());
}

TEST(OVLModelArchive, ItemKeepsItsArchivedFieldsAndLosesThePlaybackState) {
    auto source = fullItem();
    std::string error;
    auto back = roundTrip(*source, &error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->itemResourcesCount(), 2);
    EXPECT_EQ(back->resourceList()[0]->DLNA_PN(), "AVC_MP4_BL");
    EXPECT_EQ(back->indexOfBestResource(), 1);
    // `indexOfBestResource` keeps its 1, but `iDeviceBestResource` comes back as 0, so only the
    // first is archived.
    EXPECT_EQ(back->iDeviceBestResource(), 0);
    EXPECT_EQ(back->classType(), "object.item.videoItem");
    EXPECT_EQ(back->classFriendlyName(), "Video");
    EXPECT_EQ(back->objectID(), "obj_1");
    EXPECT_EQ(back->parentID(), "parent");
    // The splash flag set by the first `setParentID` is archived on its own and survives the later
    // parent ID.
    EXPECT_TRUE(back->isSplash());
    EXPECT_EQ(back->otherID(), "other");
    EXPECT_EQ(back->title(), "Title");
    EXPECT_EQ(back->creator(), "c");
    EXPECT_EQ(back->artist(), "a");
    EXPECT_EQ(back->album(), "al");
    EXPECT_EQ(back->genre(), "g");
    EXPECT_EQ(back->date(), source->date());
    EXPECT_EQ(back->storedDescription(), "d");
    EXPECT_EQ(back->longDescription(), "ld");
    EXPECT_EQ(back->iconUri(), "icon");
    EXPECT_EQ(back->parentIconUri(), "picon");
    EXPECT_EQ(back->region(), "r");
    EXPECT_EQ(back->rating(), "ra");
    EXPECT_EQ(back->rights(), "ri");
    EXPECT_EQ(back->descriptionDate(), "dd");
    EXPECT_EQ(back->language(), "en");
    EXPECT_EQ(back->didl(), "<DIDL-Lite/>");
    EXPECT_TRUE(back->isContainer());
    // The stream flag is true because the archived media type is AudioStream.
    EXPECT_TRUE(back->storedIsStream());
    EXPECT_TRUE(back->restricted());
    EXPECT_TRUE(back->isLocalNetworkFile());
    EXPECT_EQ(back->mediaType(), OVLMediaType::AudioStream);
    EXPECT_EQ(back->appType(), OVLAppType::LocalMediaServer);
    EXPECT_EQ(back->storedFilename(), "a.mp4");
    EXPECT_EQ(back->dbDate(), source->dbDate());
    EXPECT_EQ(back->dbID(), -42);
    EXPECT_EQ(back->extras(), source->extras());
    EXPECT_EQ(back->sambaType(), 0xFFFFFFFFFFFFFFFFULL);
    // Sharing, login state, topic and playback options are all absent after decoding, although
    // `fullItem` set a topic and options.
    EXPECT_FALSE(back->shareable());
    EXPECT_FALSE(back->loggedIn());
    EXPECT_FALSE(back->topic());
    EXPECT_FALSE(back->playbackOptions());
}

TEST(OVLModelArchive, MediaTypeIsRestoredThroughItsSetter) {
    // An archive that stored no stream flag still comes back as a stream for code 257.
    std::string error;
    auto item = KeyedUnarchiver::unarchiveObjectWithData<OVLMediaItem>(
        archiveOf({{"$class", "OVLMediaItem"}, {"mediaTypeKey", 257}, {"isStreamKey", false}}), &error);
    ASSERT_TRUE(item) << error;
    EXPECT_TRUE(item->storedIsStream());
    EXPECT_EQ(item->extras(), ValueDictionary());  // no extras stored: an empty dictionary
    EXPECT_EQ(item->itemResourcesCount(), 0);
}

// 19000 days after the epoch is turned into the item's short date string, stored as text under
// `dateKey`, and must parse back to the same string.
TEST(OVLModelArchive, DatesStoredAsTextAreParsed) {
    auto item = OVLMediaItem::init();
    item->setDate(platform::Date(std::chrono::hours(24 * 19000)));
    const std::string text = item->shortDateString();
    ASSERT_FALSE(text.empty());
    std::string error;
    auto parsed = KeyedUnarchiver::unarchiveObjectWithData<OVLMediaItem>(
        archiveOf({{"$class", "OVLMediaItem"}, {"dateKey", text}}), &error);
    ASSERT_TRUE(parsed) << error;
    ASSERT_TRUE(parsed->date());
    EXPECT_EQ(parsed->shortDateString(), text);

    // Unparsable date text does not fail the item; the item decodes with no date.
    auto unparsable = KeyedUnarchiver::unarchiveObjectWithData<OVLMediaItem>(
        archiveOf({{"$class", "OVLMediaItem"}, {"dateKey", "not a date"}}), &error);
    ASSERT_TRUE(unparsable) << error;
    EXPECT_FALSE(unparsable->date());
}

TEST(OVLModelArchive, ListKeepsItemsIndexAndCodesButNotItsSublists) {
    OVLMediaItemList list;
    list.addItem(fullItem());
    list.addItem(OVLMediaItem::initWithUri("http://h/b.mp3", "B"));
    list.setCurrentMediaIndex(1);
    list.setFilterBy(1);
    list.setFilterFor(2);
    // Both sublists are set to the main items, yet decoding restores neither.
    list.setDeviceMediaItemList(list.mediaItemList());
    list.setSearchMediaItemList(list.mediaItemList());
    std::string error;
    auto back = roundTrip(list, &error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->count(), 2u);
    EXPECT_EQ(back->itemAtIndex(0)->objectID(), "obj_1");
    EXPECT_EQ(back->itemAtIndex(1)->uri(), "http://h/b.mp3");
    EXPECT_EQ(back->currentMediaIndex(), 1);
    EXPECT_EQ(back->filterBy(), 1);
    EXPECT_EQ(back->filterFor(), 2);
    EXPECT_FALSE(back->deviceMediaItemList());
    EXPECT_FALSE(back->searchMediaItemList());
}

// Every proper prefix of a valid archive, from 0 bytes up to one byte short, must fail with a
// non-empty error and no list.
TEST(OVLModelArchive, TruncatedArchivesGiveAnErrorAndNoObject) {
    OVLMediaItemList list;
    list.addItem(fullItem());
    auto data = KeyedArchiver::archivedDataWithRootObject(list);
    ASSERT_TRUE(data);
    for (size_t length = 0; length < data->size(); ++length) {
        platform::Bytes cut(data->begin(), data->begin() + int64_t(length));
        std::string error;
        auto back = KeyedUnarchiver::unarchiveObjectWithData<OVLMediaItemList>(cut, &error);
        ASSERT_FALSE(back) << "length " << length;
        ASSERT_FALSE(error.empty()) << "length " << length;
    }
}

TEST(OVLModelArchive, ForeignOrMistypedArchivesAreRefused) {
    struct Case {
        const char* what;
        platform::Bytes data;
        const char* reasonPart;
    };
    const auto itemArchive = *KeyedArchiver::archivedDataWithRootObject(*OVLMediaItem::init());
    // Each case is a list archive wrong in one place, from the root class down to a codec inside a
    // resource inside an item. The error must contain the case's reason text.
    const Case cases[] = {
        {"an item read as a list", itemArchive, "expected an archived OVLMediaItemList"},
        {"a title that is a number",
         archiveOf(
             {{"$class", "OVLMediaItemList"},
              {"internalListKey", ValueArray{ValueDictionary{{"$class", "OVLMediaItem"}, {"titleKey", 5}}}}}),
         "titleKey"},
        {"a resource of another class",
         archiveOf({{"$class", "OVLMediaItemList"},
                    {"internalListKey",
                     ValueArray{ValueDictionary{
                         {"$class", "OVLMediaItem"},
                         {"mediaItemResourceListKey", ValueArray{ValueDictionary{{"$class", "X"}}}}}}}}),
         "expected an archived OVLMediaItemResource"},
        {"a codec without its string",
         archiveOf(
             {{"$class", "OVLMediaItemList"},
              {"internalListKey",
               ValueArray{ValueDictionary{
                   {"$class", "OVLMediaItem"},
                   {"mediaItemResourceListKey",
                    ValueArray{ValueDictionary{{"$class", "OVLMediaItemResource"},
                                               {"codecKey", ValueDictionary{{"$class", "OVLCodec"}}}}}}}}}}),
         "OVLCodec"},
        {"an item list that is not a list",
         archiveOf({{"$class", "OVLMediaItemList"}, {"internalListKey", "x"}}), "internalListKey"},
        {"index that is text", archiveOf({{"$class", "OVLMediaItemList"}, {"currentMediaIndexKey", "1"}}),
         "currentMediaIndexKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData<OVLMediaItemList>(c.data, &error));
        EXPECT_NE(error.find(c.reasonPart), std::string::npos) << error;
    }
}

TEST(OVLModelArchive, ACodecStringThatNoLongerParsesLeavesTheResourceWithoutCodec) {
    std::string error;
    // The codec's server string sits under `"$0"`. A string that no longer parses leaves the
    // resource without a codec while its other fields, such as the URI, still decode.
    auto r = KeyedUnarchiver::unarchiveObjectWithData<OVLMediaItemResource>(
        archiveOf({{"$class", "OVLMediaItemResource"},
                   {"uriKey", "u"},
                   {"codecKey", ValueDictionary{{"$class", "OVLCodec"}, {"$0", "bad"}}}}),
        &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->uri(), "u");
    EXPECT_FALSE(r->codec());
}

// An extras dictionary holding a null value cannot be archived, and the error names the key that
// holds it.
TEST(OVLModelArchive, ExtrasThatHoldANullCannotBeArchived) {
    auto item = OVLMediaItem::init();
    item->setExtras(ValueDictionary{{"hole", Value()}});
    std::string error;
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(*item, &error));
    EXPECT_NE(error.find("hole"), std::string::npos) << error;
}
