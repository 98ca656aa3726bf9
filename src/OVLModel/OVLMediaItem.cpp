/*
 * Implements a media item that holds metadata fields plus a list of playable resources, and
 * converts it to and from keyed archives and DIDL-Lite XML. Factories build items blank, from a
 * URI, as a copy, from an archive or from a parsed DIDL-Lite object; small helpers for path
 * extensions, URL paths, ICU short dates and string replacement stay in anonymous namespaces. The
 * main resource is usually the first one: uri, duration and DLNA text are read from it, and
 * mainResource creates it when the list is empty. Fields sit behind mutex_; getDidlForURI caches
 * its XML in didl_, which getDidl returns until updateDidl clears it. Setters such as setMediaType
 * and setParentID also raise the container, stream and splash flags.
 */
#include "OVLModel/OVLMediaItem.h"

#include <fmt/format.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "OVLCommon/OVLArrayAdditions.h"
#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLStringAdditions.h"
#include "OVLModel/OVLCodec.h"
#include "OVLModel/OVLDidlLite.h"
#include "OVLModel/OVLDidlRenderer.h"
#include "OVLModel/OVLMediaFiltering.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "OVLModel/OVLProtocolInfo.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"
#include "platform/PeerInput.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace {

// Generic MIME type; contentTypeForFilename returns it for a missing name, and treats it as "no
// answer" from the platform lookup so it can try the protocol table instead.
constexpr const char* kOctetStream = "application/octet-stream";

using platform::lastPathComponent;

// The extension is the text after the last component's last "." (none for ".name").

std::string pathExtension(std::string_view path) {
    // Example: "dir/clip.tar.MP4" gives "MP4" with its case kept, "notes" gives "", and "name."
    // gives "" because nothing follows the dot.
    std::string last = lastPathComponent(path);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return last.substr(dot + 1);
}

// Keeps only the URL's path; scheme, host and query are dropped, so callers see just the part that
// ends in a file name.
struct ParsedURL {
    std::string path;  // decoded
};

std::optional<ParsedURL> parseURL(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // parse_uri_reference accepts relative references as well as absolute URIs, so a bare path
    // still yields a path; a null text or a parse error gives nullopt.
    auto url = boost::urls::parse_uri_reference(*text);
    if (!url) return std::nullopt;
    return ParsedURL{std::string(url->path())};
}

// Short date style of the current locale, through ICU.
struct DateFormatter {
    // ICU handle owned by this object; it stays null when udat_open fails, and both date helpers
    // then return their empty results.
    UDateFormat* format = nullptr;
    DateFormatter() {
        UErrorCode status = U_ZERO_ERROR;
        // Date part only (UDAT_NONE for the time), with the default locale and default time zone
        // because those arguments are null.
        format = udat_open(UDAT_NONE, UDAT_SHORT, nullptr, nullptr, -1, nullptr, -1, &status);
        if (U_FAILURE(status)) format = nullptr;
        // Non-lenient parsing makes udat_parse reject out-of-range fields instead of carrying them
        // into the next month or year.
        if (format) udat_setLenient(format, false);
    }
    ~DateFormatter() {
        if (format) udat_close(format);
    }
    // Copying is deleted because the destructor closes the handle; two copies would close it
    // twice.
    DateFormatter(const DateFormatter&) = delete;
    DateFormatter& operator=(const DateFormatter&) = delete;
};

std::string shortDate(platform::Date date) {
    // A fresh formatter per call, so the current locale is read each time and nothing is cached
    // between calls.
    DateFormatter f;
    if (!f.format) return "";
    // UDate counts milliseconds since the epoch as a double, so the Date is first cut to whole
    // milliseconds.
    UDate ms = double(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
    UChar buffer[128];
    UErrorCode status = U_ZERO_ERROR;
    // A result longer than 128 UTF-16 units sets a failure status, and the function then returns
    // an empty string rather than truncated text.
    int32_t length = udat_format(f.format, ms, buffer, 128, nullptr, &status);
    if (U_FAILURE(status)) return "";
    char utf8[512];
    int32_t utf8Length = 0;
    // 128 UTF-16 units need at most 384 UTF-8 bytes, so the 512-byte buffer holds any result that
    // fit in the first buffer.
    u_strToUTF8(utf8, sizeof utf8, &utf8Length, buffer, length, &status);
    if (U_FAILURE(status)) return "";
    return std::string(utf8, size_t(utf8Length));
}

std::optional<platform::Date> parseShortDate(const std::string& text) {
    DateFormatter f;
    // The 256-byte cap keeps the UTF-16 copy inside the 512-unit buffer, since each UTF-8 byte
    // yields at most one UTF-16 unit.
    if (!f.format || text.empty() || text.size() > 256) return std::nullopt;
    UChar buffer[512];
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(buffer, 512, &length, text.data(), int32_t(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    int32_t position = 0;
    // position starts at 0 and ICU advances it to where parsing stopped.
    UDate ms = udat_parse(f.format, buffer, length, &position, &status);
    // The whole text must be consumed; trailing characters after a valid date reject it instead of
    // being ignored.
    if (U_FAILURE(status) || position != length) return std::nullopt;
    // The parsed double is truncated to whole milliseconds before becoming the Date's own
    // duration.
    return platform::Date(std::chrono::duration_cast<platform::Date::duration>(
        std::chrono::milliseconds(static_cast<int64_t>(ms))));
}

// Text shown in logs and descriptions for an absent value; a present empty string prints as empty,
// not as "(null)".
std::string orNull(const std::optional<std::string>& s) { return s.value_or("(null)"); }

}  // namespace

// ---- creating ---------------------------------------------------------------------------

void OVLMediaItem::commonInit() {
    // Resets to a blank item with no resources; -1 in both index fields means no best resource has
    // been picked yet.
    std::lock_guard lock(mutex_);
    mediaItemResourceList_.clear();
    restricted_ = false;
    loggedIn_ = true;
    shareable_ = false;
    indexOfBestResource_ = -1;
    iDeviceBestResource_ = -1;
}

std::shared_ptr<OVLMediaItem> OVLMediaItem::init() {
    // In this file, initWithMediaItem and initWithCoder use the bare constructor and skip
    // commonInit; every other factory starts here.
    std::shared_ptr<OVLMediaItem> item(new OVLMediaItem());
    item->commonInit();
    return item;
}

std::shared_ptr<OVLMediaItem> OVLMediaItem::initWithUri(std::optional<std::string> uri,
                                                        std::optional<std::string> title) {
    auto item = init();
    item->setTitle(std::move(title));
    // setUri goes through mainResource, which creates the first resource on this empty item, so
    // the URI lands in resource 0.
    item->setUri(std::move(uri));
    // Items built from a URI are marked shareable, unlike the commonInit default of false.
    item->setShareable(true);
    return item;
}

std::shared_ptr<OVLMediaItem> OVLMediaItem::initWithUri(std::optional<std::string> uri,
                                                        std::optional<std::string> title,
                                                        int64_t durationSeconds) {
    auto item = initWithUri(std::move(uri), std::move(title));
    // mainResource returns the resource that setUri just created, so the duration lands on the
    // same resource as the URI.
    item->mainResource()->setDuration(durationSeconds);
    return item;
}

std::shared_ptr<OVLMediaItem> OVLMediaItem::initWithID(std::optional<std::string> objectID,
                                                       OVLAppType appType, OVLMediaType mediaType) {
    // Empty strings rather than nullopt: the item gets one resource whose URI is empty, and a
    // title that is present but empty.
    auto item = initWithUri(std::string(), std::string());
    item->setObjectID(std::move(objectID));
    item->setAppType(appType);
    item->setMediaType(mediaType);
    return item;
}

void OVLMediaItem::copyFieldsFrom(const OVLMediaItem& source) {
    // Each non-null resource is passed through initWithMediaItemResource rather than sharing the
    // source's pointer; null entries are dropped.
    ResourceList resources;
    for (const auto& r : source.mediaItemResourceList())
        if (r) resources.push_back(OVLMediaItemResource::initWithMediaItemResource(*r));
    // Both values are gathered before scoped_lock takes the two mutexes, so the source's accessors
    // run without this pair of locks held.
    const bool sourceIsStream = source.isStream();

    // std::scoped_lock takes both mutexes with deadlock avoidance, so two items copying from each
    // other at the same time cannot lock in opposite orders.
    std::scoped_lock lock(mutex_, source.mutex_);
    mediaItemResourceList_ = std::move(resources);
    indexOfBestResource_ = source.indexOfBestResource_;
    iDeviceBestResource_ = source.iDeviceBestResource_;
    classType_ = source.classType_;
    classFriendlyName_ = source.classFriendlyName_;
    objectID_ = source.objectID_;
    parentID_ = source.parentID_;
    otherID_ = source.otherID_;
    title_ = source.title_;
    creator_ = source.creator_;
    artist_ = source.artist_;
    album_ = source.album_;
    genre_ = source.genre_;
    date_ = source.date_;
    exportedURL_ = source.exportedURL_;
    description_ = source.description_;
    longDescription_ = source.longDescription_;
    iconUri_ = source.iconUri_;
    parentIconUri_ = source.parentIconUri_;
    region_ = source.region_;
    rating_ = source.rating_;
    rights_ = source.rights_;
    descriptionDate_ = source.descriptionDate_;
    language_ = source.language_;
    didl_ = source.didl_;
    filename_ = source.filename_;
    dbDate_ = source.dbDate_;
    errorInfo_ = source.errorInfo_;
    extras_ = source.extras_;
    isContainer_ = source.isContainer_;
    isSplash_ = source.isSplash_;
    restricted_ = source.restricted_;
    loggedIn_ = source.loggedIn_;
    isLocalNetworkFile_ = source.isLocalNetworkFile_;
    isHistoryItem_ = source.isHistoryItem_;
    isIrregularItem_ = source.isIrregularItem_;
    shareable_ = source.shareable_;
    // isStream_ comes from the source's media type, not its stored flag, so a stream flag without
    // a stream media type is not carried over.
    isStream_ = sourceIsStream;
    mediaType_ = source.mediaType_;
    appType_ = source.appType_;
    dbID_ = source.dbID_;
    uriOrigin_ = source.uriOrigin_;
}

std::shared_ptr<OVLMediaItem> OVLMediaItem::initWithMediaItem(const OVLMediaItem& source) {
    std::shared_ptr<OVLMediaItem> item(new OVLMediaItem());
    // The new item skips commonInit; every field that commonInit resets is overwritten by the
    // copy.
    if (&source != item.get()) item->copyFieldsFrom(source);
    return item;
}

// ---- archive ----------------------------------------------------------------------------

void OVLMediaItem::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // Fields not written here, such as iDeviceBestResource_, shareable_, loggedIn_, exportedURL_
    // and errorInfo_, are not archived, and initWithCoder leaves them at the bare constructor's
    // values.
    std::lock_guard lock(mutex_);
    platform::ValueArray resources;
    for (const auto& r : mediaItemResourceList_)
        if (r) resources.push_back(platform::KeyedArchiver::encodedObject(*r));
    coder.encodeObject(platform::Value(std::move(resources)), "mediaItemResourceListKey");
    coder.encodeInt64(indexOfBestResource_, "indexOfBestResourceKey");
    coder.encodeString(classType_, "classTypeKey");
    coder.encodeString(classFriendlyName_, "classFriendlyNameKey");
    coder.encodeString(objectID_, "objectIDKey");
    coder.encodeString(parentID_, "parentIDKey");
    coder.encodeString(otherID_, "otherIDKey");
    coder.encodeString(title_, "titleKey");
    coder.encodeString(creator_, "creatorKey");
    coder.encodeString(artist_, "artistKey");
    coder.encodeString(album_, "albumKey");
    coder.encodeString(genre_, "genreKey");
    coder.encodeDate(date_, "dateKey");
    coder.encodeString(description_, "descriptionKey");
    coder.encodeString(longDescription_, "longDescriptionKey");
    coder.encodeString(iconUri_, "iconUriKey");
    coder.encodeString(parentIconUri_, "parentIconUriKey");
    coder.encodeString(region_, "regionKey");
    coder.encodeString(rating_, "ratingKey");
    coder.encodeString(rights_, "rightsKey");
    coder.encodeString(descriptionDate_, "descriptionDateKey");
    coder.encodeString(language_, "languageKey");
    coder.encodeString(didl_, "didlKey");
    coder.encodeBool(isContainer_, "isContainerKey");
    coder.encodeBool(isStream_, "isStreamKey");
    coder.encodeBool(isSplash_, "isSplashKey");
    coder.encodeBool(restricted_, "restrictedKey");
    coder.encodeBool(isLocalNetworkFile_, "localKey");
    // Enum codes pass through int32_t before being widened to the archive's 64-bit integers;
    // initWithCoder narrows them the same way.
    coder.encodeInt64(static_cast<int32_t>(mediaType_), "mediaTypeKey");
    coder.encodeInt64(static_cast<int32_t>(appType_), "appTypeKey");
    coder.encodeString(filename_, "filenameKey");
    coder.encodeDate(dbDate_, "dbDateKey");
    coder.encodeInt64(dbID_, "dbIDKey");
    // The extras key is written only when extras exist; decoding treats a missing key as an empty
    // dictionary.
    if (extras_) coder.encodeObject(platform::Value(*extras_), "extrasKey");
    coder.encodeInt64(static_cast<int64_t>(sambaType_), "sambaTypeKey");
}

std::shared_ptr<OVLMediaItem> OVLMediaItem::initWithCoder(platform::KeyedUnarchiver& coder) {
    std::shared_ptr<OVLMediaItem> item(new OVLMediaItem());
    ResourceList resources;
    // A missing array leaves the list empty; a present array must decode completely.
    if (const platform::ValueArray* encoded = coder.decodeArray("mediaItemResourceListKey")) {
        for (const auto& r : *encoded) {
            auto resource = coder.decodeArchivable<OVLMediaItemResource>(r, "mediaItemResourceListKey");
            // One undecodable resource fails the whole item: nullptr is returned, not a partial
            // item.
            if (!resource) return nullptr;
            resources.push_back(std::move(resource));
        }
    }
    item->setMediaItemResourceList(std::move(resources));
    item->setIndexOfBestResource(coder.decodeInt64("indexOfBestResourceKey"));
    item->setClassType(coder.decodeString("classTypeKey"));
    item->setClassFriendlyName(coder.decodeString("classFriendlyNameKey"));
    item->setObjectID(coder.decodeString("objectIDKey"));
    item->setParentID(coder.decodeString("parentIDKey"));
    item->setOtherID(coder.decodeString("otherIDKey"));
    item->setTitle(coder.decodeString("titleKey"));
    item->setCreator(coder.decodeString("creatorKey"));
    item->setArtist(coder.decodeString("artistKey"));
    item->setAlbum(coder.decodeString("albumKey"));
    item->setGenre(coder.decodeString("genreKey"));
    // Older archives hold the date as short-style text.
    const platform::Value& date = coder.decodeObject("dateKey");
    // A string under the date key is parsed in the current locale's short style; if that fails
    // parseShortDate gives nullopt and the item has no date.
    if (const std::string* text = date.string())
        item->setDate(parseShortDate(*text));
    else
        item->setDate(coder.decodeDate("dateKey"));
    item->setDescription(coder.decodeString("descriptionKey"));
    item->setLongDescription(coder.decodeString("longDescriptionKey"));
    item->setIconUri(coder.decodeString("iconUriKey"));
    item->setParentIconUri(coder.decodeString("parentIconUriKey"));
    item->setRegion(coder.decodeString("regionKey"));
    item->setRating(coder.decodeString("ratingKey"));
    item->setRights(coder.decodeString("rightsKey"));
    item->setDescriptionDate(coder.decodeString("descriptionDateKey"));
    item->setLanguage(coder.decodeString("languageKey"));
    item->setDidl(coder.decodeString("didlKey"));
    // Order matters: setIsContainer and setIsStream run before setMediaType, which can only switch
    // those flags on, so a stream or container media type overrides a false stored flag.
    item->setIsContainer(coder.decodeBool("isContainerKey"));
    item->setIsStream(coder.decodeBool("isStreamKey"));
    // put writes isSplash_ directly, because setIsSplash would rewrite the parentID just decoded;
    // running after setParentID also lets the stored flag replace the one setParentID raises for
    // the splash parent ID.
    item->put(item->isSplash_, coder.decodeBool("isSplashKey"));
    item->setRestricted(coder.decodeBool("restrictedKey"));
    item->setIsLocalNetworkFile(coder.decodeBool("localKey"));
    item->setMediaType(static_cast<OVLMediaType>(static_cast<int32_t>(coder.decodeInt64("mediaTypeKey"))));
    item->setAppType(static_cast<OVLAppType>(static_cast<int32_t>(coder.decodeInt64("appTypeKey"))));
    item->setFilename(coder.decodeString("filenameKey"));
    item->setDbDate(coder.decodeDate("dbDateKey"));
    item->setDbID(coder.decodeInt64("dbIDKey"));
    const platform::ValueDictionary* extras = coder.decodeDictionary("extrasKey");
    // After decoding, extras are always present, and empty when the archive had none.
    item->setExtras(extras ? *extras : platform::ValueDictionary());
    item->setSambaType(static_cast<uint64_t>(coder.decodeInt64("sambaTypeKey")));
    // failed() covers any decode error among the keys above, so the item is dropped as a whole
    // rather than returned half-filled.
    return coder.failed() ? nullptr : item;
}

// ---- type codes and tables ------------------------------------------------------------

OVLMediaType OVLMediaItem::mediaTypeFromString(const std::string& type) {
    // Only these five types are looked up, so the Container and Channel strings from
    // stringFromMediaType map back to Unknown, as does any unrecognised text.
    static const OVLMediaType kReadable[] = {OVLMediaType::VideoStream, OVLMediaType::Video,
                                             OVLMediaType::AudioStream, OVLMediaType::Audio,
                                             OVLMediaType::Photo};
    for (OVLMediaType t : kReadable)
        if (type == stringFromMediaType(t)) return t;
    return OVLMediaType::Unknown;
}

std::string OVLMediaItem::stringFromMediaType(OVLMediaType type) {
    // Each string starts with kObjectIDPrefix and forms the first half of the object IDs that
    // getDidlForURI writes into DIDL-Lite.
    switch (type) {
        case OVLMediaType::Video:
            return "orvanelle.mediatype.video";
        case OVLMediaType::Audio:
            return "orvanelle.mediatype.audio";
        case OVLMediaType::Photo:
            return "orvanelle.mediatype.photo";
        case OVLMediaType::Container:
            return "orvanelle.mediatype.container";
        case OVLMediaType::Channel:
            return "orvanelle.mediatype.channel";
        case OVLMediaType::VideoStream:
            return "orvanelle.mediatype.videostream";
        case OVLMediaType::AudioStream:
            return "orvanelle.mediatype.audiostream";
        default:
            return "orvanelle.mediatype.unknown";
    }
}

std::string OVLMediaItem::mediaTypeString() const {
    // Display names; a value outside the listed enumerators falls to "None", while Unknown has its
    // own name.
    switch (mediaType()) {
        case OVLMediaType::Unknown:
            return "Unknown";
        case OVLMediaType::Video:
            return "Video";
        case OVLMediaType::Audio:
            return "Audio";
        case OVLMediaType::Photo:
            return "Photo";
        case OVLMediaType::Container:
            return "Container";
        case OVLMediaType::Channel:
            return "Channel";
        case OVLMediaType::Person:
            return "Person";
        case OVLMediaType::VideoStream:
            return "VideoStream";
        case OVLMediaType::AudioStream:
            return "AudioStream";
        default:
            return "None";
    }
}

namespace {
// Position is the OVLAppType code: appTypeFromString and stringFromAppType convert by index, so
// this order must match the enum's numbering.
const char* const kAppTypeNames[] = {"Generic", "VideoPodcasts", "Facebook", "Shoutcast",       "Flickr",
                                     "YouTube", "Picasa",        "iDevice",  "LocalMediaServer"};
}  // namespace

OVLAppType OVLMediaItem::appTypeFromString(const std::string& name) {
    // Exact, case-sensitive match, so "YouTube" gives code 5 while "youtube" falls through to
    // Generic, as does any name not in the table.
    for (int32_t i = 0; i < int32_t(std::size(kAppTypeNames)); ++i)
        if (name == kAppTypeNames[i]) return static_cast<OVLAppType>(i);
    return OVLAppType::Generic;
}

std::string OVLMediaItem::stringFromAppType(OVLAppType type) {
    auto code = static_cast<int32_t>(type);
    // Codes outside the table, negatives included, give "Generic" instead of reading past the
    // array.
    if (code < 0 || code >= int32_t(std::size(kAppTypeNames))) return "Generic";
    return kAppTypeNames[code];
}

std::optional<std::string> OVLMediaItem::defaultFilenameForAppType(OVLAppType type) {
    // Used by filename() when the URL path has no extension.
    switch (type) {
        case OVLAppType::Shoutcast:
            return "shoutcast.mp3";
        case OVLAppType::YouTube:
            return "youtube.mp4";
        default:
            return std::nullopt;
    }
}

std::string OVLMediaItem::contentTypeForFilename(const std::optional<std::string>& filename) {
    // Two lookups: the platform's type for the path first, then the protocol-info table only when
    // the platform answered with octet-stream.
    if (!filename) return kOctetStream;
    std::string type = OVLCommon::GetMIMETypeForFileAtPath(*filename);
    if (type == kOctetStream) type = OVLProtocolInfo::mimeTypeForFilename(*filename);
    return type;
}

bool OVLMediaItem::arrayContainsString(const std::vector<std::string>& array, const std::string& string,
                                       bool caseInsensitive) {
    // The helper is handed the negation of caseInsensitive.
    return OVLArrayAdditions::containsNSString(array, string, !caseInsensitive);
}

bool OVLMediaItem::isVideoExtension(const std::string& extension) {
    static const std::vector<std::string> kVideo = {"mp4",  "avi", "wmv", "mov", "flv", "mkv", "mpg", "swf",
                                                    "mpeg", "f4v", "m4v", "ogv", "asf", "3gp", "3g2"};
    // Extensions are given without the dot, and matching ignores case, so "MKV" counts as video.
    return arrayContainsString(kVideo, extension, true);
}

bool OVLMediaItem::isAudioExtension(const std::string& extension) {
    static const std::vector<std::string> kAudio = {"mp3", "wav", "m4a", "flac", "ogg",
                                                    "oga", "wma", "aac", "aiff"};
    return arrayContainsString(kAudio, extension, true);
}

bool OVLMediaItem::isPhotoExtension(const std::string& extension) {
    static const std::vector<std::string> kPhoto = {"jpg", "jpeg", "png",  "raw", "tiff", "gif",
                                                    "bmp", "tif",  "bmpf", "ico", "cur",  "xbm"};
    return arrayContainsString(kPhoto, extension, true);
}

// ---- resources --------------------------------------------------------------------------

// The resource list is copied out under the lock, so media filtering never runs while
// the item is locked (filtering locks itself first, then items).
OVLMediaItem::ResourcePtr OVLMediaItem::bestResource(const OVLMediaFiltering& filtering) const {
    return filtering.bestResource(mediaItemResourceList());
}

OVLMediaItem::ResourcePtr OVLMediaItem::bestResourceForPlayerDevice(
    const std::shared_ptr<OVLPlayerDevice>& device) const {
    // As with bestResource, filtering runs on a copy of the list, outside this item's lock.
    return OVLMediaFiltering::bestResource(mediaItemResourceList(), device);
}

int64_t OVLMediaItem::itemResourcesCount() const {
    std::lock_guard lock(mutex_);
    return int64_t(mediaItemResourceList_.size());
}

OVLMediaItem::ResourcePtr OVLMediaItem::mainResource() {
    std::lock_guard lock(mutex_);
    // An empty item gets a blank resource appended, so setters that go through mainResource, such
    // as setUri and setDuration, always have a resource to write to.
    if (mediaItemResourceList_.empty()) {
        auto resource = std::make_shared<OVLMediaItemResource>();
        mediaItemResourceList_.push_back(resource);
        return resource;
    }
    // Local-server photos take the resource whose DLNA size matches the empty string instead of
    // the first one; that lookup also records its index in iDeviceBestResource_, and gives null
    // when the index it gets is out of range.
    if (appType_ == OVLAppType::LocalMediaServer && mediaType_ == OVLMediaType::Photo)
        return findResourceWithDLNASize(std::string());
    return mediaItemResourceList_.front();
}

void OVLMediaItem::addResource(const ResourcePtr& resource) {
    // Null resources are ignored, so this method never adds a null entry.
    if (!resource) return;
    std::lock_guard lock(mutex_);
    mediaItemResourceList_.push_back(resource);
}

OVLMediaItem::ResourcePtr OVLMediaItem::findResourceWithDLNASize(const std::optional<std::string>& size) {
    std::lock_guard lock(mutex_);
    if (mediaItemResourceList_.empty()) return nullptr;
    // The index from OVLMediaFiltering is checked against the list before use; a negative or
    // too-large value gives null and leaves iDeviceBestResource_ unchanged.
    int64_t index = OVLMediaFiltering::indexOfResource(mediaItemResourceList_, size);
    if (index < 0 || uint64_t(index) >= mediaItemResourceList_.size()) return nullptr;
    // Side effect: the found index becomes iDeviceBestResource_.
    iDeviceBestResource_ = index;
    return mediaItemResourceList_[size_t(index)];
}

std::string OVLMediaItem::containerForResource(const ResourcePtr& resource) const {
    if (!resource) return "";
    std::string mimeContainer;
    // Only a non-empty content type is mapped to a container name.
    if (auto contentType = resource->contentType(); contentType && !contentType->empty())
        mimeContainer = OVLMediaFiltering::ContainerForMimeType(*contentType);
    std::string extension;
    if (auto url = parseURL(resource->uri())) extension = pathExtension(url->path);
    // The MIME container wins only when it matches the URL extension ignoring case, or when the
    // URL has no extension. Example: MIME container "mp4" with a path ending ".MP4" gives "mp4",
    // with a path ending ".mkv" gives "mkv", and with no content type the extension is returned,
    // possibly empty.
    if (!mimeContainer.empty() &&
        (OVLStringAdditions::isEqualIgnoringCase(mimeContainer, extension) || extension.empty()))
        return mimeContainer;
    return extension;
}

// URI of the main resource; on an empty item this call creates that resource.
std::optional<std::string> OVLMediaItem::uri() { return mainResource()->uri(); }

void OVLMediaItem::setUri(std::optional<std::string> uri) { mainResource()->setUri(std::move(uri)); }

// ---- derived answers --------------------------------------------------------------------

std::optional<std::string> OVLMediaItem::filename() {
    // A stored filename always wins; otherwise the name is derived from the URI.
    if (auto stored = storedFilename()) return stored;
    auto uri = this->uri();
    auto url = parseURL(uri);
    // An absent or unparsable URI gives no filename.
    if (!url) return std::nullopt;
    std::string last = lastPathComponent(url->path);
    // Example: a URI whose path is "/media/clip.mp4" gives "clip.mp4"; query text is not part of
    // the parsed path.
    if (!pathExtension(last).empty()) return last;
    // Without an extension the app type's default applies, e.g. "youtube.mp4" for YouTube items;
    // other app types fall back to the full URI text.
    if (auto byAppType = defaultFilenameForAppType(appType())) return byAppType;
    return uri;
}

std::string OVLMediaItem::guessedContentType() {
    // A stored, non-empty filename is tried first, and an octet-stream answer from it counts as no
    // answer.
    if (auto stored = storedFilename(); stored && !stored->empty()) {
        std::string type = contentTypeForFilename(stored);
        if (type != kOctetStream) return type;
    }
    auto uri = this->uri();
    if (!uri) return contentTypeForFilename(std::nullopt);
    // Falls back to the last path component of the raw URI text, without URL parsing.
    return contentTypeForFilename(lastPathComponent(*uri));
}

std::string OVLMediaItem::shortDateString() const {
    auto date = this->date();
    // No date gives an empty string, as does a formatting failure inside shortDate.
    return date ? shortDate(*date) : "";
}

bool OVLMediaItem::isLikeMediaItem(const OVLMediaItem& other) const {
    // Only identity fields are compared: two items with absent object IDs and the same app and
    // media types count as alike.
    return objectID() == other.objectID() && appType() == other.appType() && mediaType() == other.mediaType();
}

bool OVLMediaItem::isStream() const {
    // These predicates read the media type, not the isStream_ flag.
    auto t = mediaType();
    return t == OVLMediaType::VideoStream || t == OVLMediaType::AudioStream;
}
bool OVLMediaItem::isVideo() const {
    auto t = mediaType();
    return t == OVLMediaType::Video || t == OVLMediaType::VideoStream;
}
bool OVLMediaItem::isPhoto() const { return mediaType() == OVLMediaType::Photo; }
bool OVLMediaItem::isAudio() const {
    auto t = mediaType();
    return t == OVLMediaType::Audio || t == OVLMediaType::AudioStream;
}

std::string OVLMediaItem::description() {
    // URLForLog is applied to the URI text, or to "(null)" when there is none.
    return fmt::format("'{}' '{}' '{}'", orNull(objectID()), orNull(title()), OVLCommon::URLForLog(orNull(uri())));
}

void OVLMediaItem::print() {
    // Each line goes to OVLLogMessage tagged with this item.
    auto log = [this](const std::string& line) { OVLLogMessage(this, line); };
    auto dateText = [](const std::optional<platform::Date>& d) {
        return d ? shortDate(*d) : std::string("(null)");
    };
    log(std::string(45, '-'));
    log(isContainer() ? "IS CONTAINER" : "NOT CONTAINER");
    log(restricted() ? "IS RESTRICTED" : "NOT RESTRICTED");
    log(fmt::format("Class type: {} Class friendly name: {}", orNull(classType()),
                    orNull(classFriendlyName())));
    log(fmt::format("ObjectID: {} ParentID: {}", orNull(objectID()), orNull(parentID())));
    log(fmt::format("Title: {}", orNull(title())));
    log(fmt::format("Created: {} by {}", dateText(date()), orNull(creator())));
    log(fmt::format("Description: {}", orNull(storedDescription())));
    log(fmt::format("Long description: {}", orNull(longDescription())));
    log(fmt::format("Icon URI: {}", OVLCommon::URLForLog(orNull(iconUri()))));
    log(fmt::format("Region: {}", orNull(region())));
    log(fmt::format("Rating: {}", orNull(rating())));
    log(fmt::format("Rights: {}", orNull(rights())));
    log(fmt::format("Description date: {}", orNull(descriptionDate())));
    log("RESOURCES:");
    // Walks a copy of the resource list and skips null entries.
    for (const auto& r : mediaItemResourceList()) {
        if (!r) continue;
        log(fmt::format("URI: {}", OVLCommon::URLForLog(orNull(r->uri()))));
        log(fmt::format("Duration: {}", r->duration()));
        log(fmt::format("Size: {}", r->size()));
        log(fmt::format("Protection: {}", orNull(r->protection())));
        log(fmt::format("Bitrate: {}", r->bitrate()));
        log(fmt::format("Bits per sample: {}", r->bitsPerSample()));
        log(fmt::format("Sample frequency: {}", r->sampleFrequency()));
        log(fmt::format("Audio channels: {}", r->nbAudioChannels()));
        log(fmt::format("Resolution: {}", orNull(r->resolution())));
        log(fmt::format("Color depth: {}", r->colorDepth()));
        log(fmt::format("Protocol: {}", orNull(r->protocol())));
        log(fmt::format("Mask: {}", orNull(r->mask())));
        log(fmt::format("Content type: {}", orNull(r->contentType())));
        log(fmt::format("Extra: {}", orNull(r->extra())));
        log(fmt::format("DLNA_PN: {}", orNull(r->DLNA_PN())));
    }
    log(std::string(10, '-'));
    log(fmt::format("Didl: {}", orNull(didl())));
}

// ---- setters with effects ---------------------------------------------------------------

void OVLMediaItem::setParentID(std::optional<std::string> parentID) {
    std::lock_guard lock(mutex_);
    // Matching the splash parent ID raises isSplash_; any other ID leaves the flag as it was.
    if (parentID == std::optional<std::string>(kSplashParentID)) isSplash_ = true;
    parentID_ = std::move(parentID);
}

void OVLMediaItem::setIsSplash(bool isSplash) {
    std::lock_guard lock(mutex_);
    // The flag is expressed through the parent ID: true stores kSplashParentID, false stores "0".
    if (isSplash)
        setParentID(kSplashParentID);
    else
        setParentID("0");
}

void OVLMediaItem::setMediaType(OVLMediaType type) {
    std::lock_guard lock(mutex_);
    mediaType_ = type;
    // Stream and container types switch their flags on; no type switches them off.
    if (type == OVLMediaType::VideoStream || type == OVLMediaType::AudioStream) isStream_ = true;
    if (type == OVLMediaType::Container) isContainer_ = true;
}

void OVLMediaItem::setMediaTypeFromString(const std::string& type) {
    // Written through put, not setMediaType, so isStream_ and isContainer_ keep their values.
    put(mediaType_, mediaTypeFromString(type));
}

void OVLMediaItem::setMediaTypeFromFilename(const std::string& filename) {
    // The tables are tried in the order video, audio, photo: "clip.MOV" gives Video, while
    // "readme" or "data.xyz" give Unknown. Like setMediaTypeFromString, this bypasses
    // setMediaType's flag updates.
    const std::string extension = pathExtension(filename);
    OVLMediaType type = OVLMediaType::Unknown;
    if (extension.empty())
        type = OVLMediaType::Unknown;
    else if (isVideoExtension(extension))
        type = OVLMediaType::Video;
    else if (isAudioExtension(extension))
        type = OVLMediaType::Audio;
    else if (isPhotoExtension(extension))
        type = OVLMediaType::Photo;
    put(mediaType_, type);
}

// ---- DLNA metadata ----------------------------------------------------------------------

namespace {

// Fourth protocol-info field used when a protocol info has "*" there or lacks DLNA.ORG_FLAGS, and
// in the sample that test() builds.
constexpr const char* kCommonDLNAExtensions =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
// Prefix of every stringFromMediaType result; an object ID starting with it carries its media type
// before the first underscore.
constexpr const char* kObjectIDPrefix = "orvanelle.mediatype";
// Role of the upnp:author element that carries the app type name; getDidlForURI writes it and
// initWithDidlObject reads it back.
constexpr const char* kServiceTypeRole = "ServiceType";

std::string replaceAll(std::string text, std::string_view target, std::string_view replacement) {
    // An empty target would match at every position and never advance, so the text is returned
    // unchanged.
    if (target.empty()) return text;
    std::string out;
    size_t start = 0;
    while (true) {
        // Matches are non-overlapping and found left to right, and inserted text is never searched
        // again; replacing "_" with backslash-underscore turns "a_b_c" into "a\_b\_c".
        size_t at = text.find(target, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start);
        out += replacement;
        start = at + target.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

// substr clamps to the text's length, so text shorter than the prefix compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Leading integer of the text, as a number reader that stops at the first non-digit.
long leadingInteger(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// "Y-M-D" as local midnight of that Gregorian day; none for a day a Date cannot hold.
std::optional<platform::Date> dateFromDidl(const std::string& text) {
    // Splits on every dash and keeps empty pieces, so a leading minus adds a part: "-5-1-1" yields
    // four parts and is rejected.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dash = text.find('-', start);
        parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    if (text.empty() || parts.size() != 3) return std::nullopt;
    // Each part is read with strtol, so text after the digits is ignored and a part with no digits
    // reads as 0; values beyond long range clamp and then fail the limit check below.
    const long year = leadingInteger(parts[0]), month = leadingInteger(parts[1]),
               day = leadingInteger(parts[2]);
    // Far enough apart for mktime to carry over months and days without any int overflowing.
    constexpr long kFieldLimit = 1000000;
    for (const long field : {year, month, day})
        if (field < -kFieldLimit || field > kFieldLimit) return std::nullopt;
    // Zero-initialised, so the time is midnight; mktime normalises out-of-range months and days,
    // e.g. day 32 of a 31-day month becomes the first of the next month.
    std::tm tm{};
    tm.tm_year = int(year) - 1900;
    tm.tm_mon = int(month) - 1;
    tm.tm_mday = int(day);
    // -1 asks mktime to work out for itself whether daylight saving applies on that day.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime reports a time it cannot represent as -1.
    if (t == std::time_t(-1)) return std::nullopt;
    return platform::dateFromSeconds(t);
}

// Some YouTube sources put raw "&" into the res text, which no XML parser accepts.
std::string escapeYouTubeResource(const std::string& text) {
    // Acts only when the text names YouTube as author, and only on the first res element; an empty
    // res text is left alone.
    if (text.find("YouTube</upnp:author>") == std::string::npos) return text;
    size_t open = text.find("<res");
    if (open == std::string::npos) return text;
    size_t textStart = text.find('>', open);
    if (textStart == std::string::npos) return text;
    ++textStart;
    size_t close = text.find("</res>", textStart);
    if (close == std::string::npos || close == textStart) return text;
    const std::string uri = text.substr(textStart, close - textStart);
    // Every occurrence of the res text in the whole document is replaced, not only the one inside
    // res.
    return replaceAll(text, uri, replaceAll(uri, "&", "&amp;"));
}

}  // namespace

std::shared_ptr<OVLMediaItem> OVLMediaItem::initWithMetadata(const std::optional<std::string>& metadata) {
    // Null metadata and text that parses to no DIDL-Lite object both give a blank item; when there
    // are several objects, only the first is used.
    if (!metadata) return init();
    auto objects = OVLDidlLite::parse(escapeYouTubeResource(*metadata));
    if (objects.empty()) return init();
    return initWithDidlObject(objects.front(), true);
}

std::shared_ptr<OVLMediaItem> OVLMediaItem::initWithDidlObject(const OVLDidlObject& object, bool setDidl) {
    auto item = init();
    // Only the first artist and the first genre are kept.
    item->setArtist(object.artists.empty() ? std::nullopt : std::optional(object.artists.front().name));
    item->setGenre(object.genres.empty() ? std::nullopt : std::optional(object.genres.front()));
    item->setAlbum(object.album);
    // Each DIDL resource becomes an item resource in document order, so resource 0 is the first
    // res element.
    for (const auto& r : object.resources) item->addResource(OVLMediaItemResource::initWithDidlResource(r));
    item->setIsContainer(object.isContainer());
    item->setRestricted(object.restricted);
    item->setClassType(object.upnpClass);
    item->setClassFriendlyName(object.upnpClassName);

    // IDs written by getDidlForURI have the form <media type string>_<escaped ID>:
    // "orvanelle.mediatype.audio_a\_b" gives object ID "a_b" and media type Audio. Any other ID is
    // kept whole, and the media type then comes from the UPnP class.
    const size_t underscore = object.id.find('_');
    if (startsWith(object.id, kObjectIDPrefix) && underscore != std::string::npos) {
        item->setObjectID(replaceAll(object.id.substr(underscore + 1), "\\_", "_"));
        // Written through put, so isStream_ and isContainer_ are not raised here, and a container
        // string maps to Unknown as in mediaTypeFromString.
        item->put(item->mediaType_, mediaTypeFromString(object.id.substr(0, underscore)));
    } else {
        item->setObjectID(object.id);
        item->setMediaTypeFromUPnPClass(object.upnpClass);
    }
    // setParentID raises isSplash_ when the parent is the splash parent ID.
    item->setParentID(object.parentID);
    item->setTitle(object.title);
    // The date text is parsed into date_, while descriptionDate_ keeps the raw text.
    item->setDate(dateFromDidl(object.date));
    item->setDescription(object.description);
    item->setLongDescription(object.longDescription);
    item->setRegion(object.region);
    item->setRating(object.rating);
    item->setRights(object.rights);
    item->setDescriptionDate(object.date);
    item->setLanguage(object.language);
    item->setParentIconUri(std::nullopt);
    if (setDidl) item->setDidl(object.didl);

    // Icon choice: an explicit icon wins. Otherwise photos with two or more resources take the
    // "TN" resource's URI (none if it is absent), other photos take album art and then their first
    // resource's URI, audio takes album art, and other types get no icon.
    if (!object.iconURI.empty()) {
        item->setIconUri(object.iconURI);
    } else {
        std::optional<std::string> albumArt;
        if (!object.albumArtURIs.empty() && !object.albumArtURIs.front().empty()) albumArt = object.albumArtURIs.front();
        item->setIconUri(std::nullopt);
        // This reads the media type set above, so the ID and class handling must run before this
        // block.
        const OVLMediaType type = item->mediaType();
        if (type == OVLMediaType::Photo) {
            if (object.resources.size() >= 2) {
                // Besides returning the thumbnail, this records its index in iDeviceBestResource_.
                auto thumbnail = item->findResourceWithDLNASize("TN");
                item->setIconUri(thumbnail ? thumbnail->uri() : std::nullopt);
            } else if (albumArt) {
                item->setIconUri(albumArt);
            } else if (!object.resources.empty()) {
                item->setIconUri(object.resources.front().uri);
            }
        } else if (type == OVLMediaType::Audio || type == OVLMediaType::AudioStream) {
            if (albumArt) item->setIconUri(albumArt);
        }
    }
    // An empty creator falls back to the album text.
    item->setCreator(object.creator.empty() ? object.album : object.creator);
    // Each ServiceType author sets the app type, so the last one wins; only LocalMediaServer makes
    // the item shareable. Without such an author, both keep the values init gave them.
    for (const auto& author : object.authors) {
        if (author.role != kServiceTypeRole) continue;
        const OVLAppType appType = appTypeFromString(author.name);
        item->setAppType(appType);
        item->setShareable(appType == OVLAppType::LocalMediaServer);
    }
    return item;
}

std::string OVLMediaItem::getDidlForURI(const std::string& uri, const std::shared_ptr<OVLDidlRenderer>& renderer) {
    // Local-server items return their cached DIDL as it is, ignoring both the uri argument and the
    // renderer.
    if (appType() == OVLAppType::LocalMediaServer)
        if (auto cached = didl()) return *cached;

    // The renderer is asked before the item is locked: it may take its own locks.
    const bool unescapeURL = renderer && renderer->isWorkaroundEnabled("UnescapeURLInDidl");
    const bool noSemicolon = renderer && renderer->isWorkaroundEnabled("NoSemicolonInProtocolInfo");
    std::string alias;
    // With no renderer or device the alias stays empty, which selects the default receiver kind
    // below.
    if (auto device = renderer ? renderer->rendererDevice() : nullptr) alias = device->alias().value_or("");

    std::lock_guard lock(mutex_);
    auto main = mainResource();
    // The filename feeds both the UPnP class guess and the protocol-info fallback.
    const std::optional<std::string> name = filename();
    const auto esc = [](const std::string& text) { return OVLDidlLite::escape(text); };

    std::string upnpClass;
    // A stored class type wins; otherwise the class is guessed from the filename and, if the media
    // type is still Unknown, the media type is set from that guess as a side effect.
    if (classType_) {
        upnpClass = *classType_;
    } else {
        upnpClass = UPnPClassForFilename(name.value_or(""));
        if (mediaType_ == OVLMediaType::Unknown) setMediaTypeFromUPnPClass(upnpClass);
    }

    const std::string contentType = main->contentType().value_or("");
    const std::string dlnaPN = main->DLNA_PN().value_or("");
    OVLProtocolInfo protocolInfo;
    // Protocol info is built from the first source available: content type plus DLNA profile, then
    // content type alone, then the filename.
    if (!contentType.empty() && !dlnaPN.empty()) {
        // A resource read from DIDL-Lite keeps only the profile name: give it back its key, or
        // the fourth field is not one a renderer can read.
        const std::string fourth =
            dlnaPN.find("DLNA.ORG_") == std::string::npos ? "DLNA.ORG_PN=" + dlnaPN : dlnaPN;
        // Example: a profile of "MP3" becomes "DLNA.ORG_PN=MP3", while text that already holds
        // "DLNA.ORG_" is used unchanged.
        protocolInfo = OVLProtocolInfo::fromString("http-get:*:" + contentType + ":" + fourth);
    }
    else if (!contentType.empty())
        protocolInfo = OVLProtocolInfo::forMimeType(contentType);
    else
        protocolInfo = OVLProtocolInfo::forFilename(name.value_or(""));

    uint32_t duration = OVLDidlResource::kUnknown;
    // Photos never take the resource's duration; when no positive duration is known, the receiver
    // kind may supply an assumed one, and otherwise kUnknown leaves the duration attribute out.
    if (mediaType_ != OVLMediaType::Photo && main->duration() > 0)
        duration = static_cast<uint32_t>(main->duration());
    else if (auto assumed = OVLReceiverKinds::kind(alias).assumedDidlDurationSeconds)
        duration = *assumed;

    // Underscores in the ID are escaped so initWithDidlObject can split at the first underscore
    // and restore them: Video with ID "a_b" becomes "orvanelle.mediatype.video_a\_b", and a
    // missing ID is written as "(null)".
    const std::string objectID = stringFromMediaType(mediaType_) + "_" +
                                 (objectID_ ? replaceAll(*objectID_, "_", "\\_") : std::string("(null)"));
    std::string xml = OVLDidlLite::kHeader;
    // An absent parent ID is written as "0".
    xml += "<item id=\"" + esc(objectID) + "\" parentID=\"" + esc(parentID_.value_or("0")) +
           "\" restricted=\"" + (restricted_ ? "1" : "0") + "\">";
    xml += "<dc:title>" + esc(title_.value_or("")) + "</dc:title>";
    // A present but empty creator is written as "Unknown"; the artist element falls back to the
    // creator when no artist is set.
    if (creator_) xml += "<dc:creator>" + esc(creator_->empty() ? "Unknown" : *creator_) + "</dc:creator>";
    if (artist_ || creator_) xml += "<upnp:artist>" + esc(artist_ ? *artist_ : *creator_) + "</upnp:artist>";
    // The app type always goes out under the ServiceType role, so initWithDidlObject can restore
    // it.
    xml += "<upnp:author role=\"ServiceType\">" + esc(stringFromAppType(appType_)) + "</upnp:author>";
    if (album_ && !album_->empty()) xml += "<upnp:album>" + esc(*album_) + "</upnp:album>";
    xml += "<upnp:genre>" + esc(genre_.value_or("Unknown")) + "</upnp:genre>";
    // Album art is written only for audio types, matching the audio branch where
    // initWithDidlObject reads album art.
    if ((mediaType_ == OVLMediaType::Audio || mediaType_ == OVLMediaType::AudioStream) && iconUri_)
        xml += "<upnp:albumArtURI>" + esc(*iconUri_) + "</upnp:albumArtURI>";
    xml += "<res";
    if (duration != OVLDidlResource::kUnknown)
        xml += " duration=\"" + OVLDidlLite::formatDuration(duration) + "\"";
    xml += " protocolInfo=\"" + esc(protocolInfo.toString()) + "\">";
    // Renderers unescape the res text once more than XML does, unless they are known not to.
    xml += esc(unescapeURL ? uri : replaceAll(uri, "&", "&amp;amp;")) + "</res>";
    xml += "<upnp:class>" + esc(upnpClass) + "</upnp:class>";
    xml += "</item>";
    xml += OVLDidlLite::kFooter;

    // Drops a semicolon that ends an attribute value just before a tag closes, e.g.
    // protocolInfo="...;"> becomes protocolInfo="...">.
    if (noSemicolon) xml = replaceAll(xml, ";\">", "\">");
    // The XML is cached in didl_, so later getDidl calls return it for any renderer until
    // updateDidl clears it.
    didl_ = xml;
    return xml;
}

std::string OVLMediaItem::getDidl(const std::shared_ptr<OVLDidlRenderer>& renderer) {
    // A cached DIDL is returned whatever the renderer; only a missing one is rebuilt, from the
    // main resource's URI or from an empty URI when there is none.
    if (auto cached = didl()) return *cached;
    return getDidlForURI(uri().value_or(""), renderer);
}

void OVLMediaItem::updateDidl(const std::shared_ptr<OVLDidlRenderer>& renderer) {
    // Clearing first forces getDidl to rebuild and re-cache the XML with this renderer's
    // workarounds.
    setDidl(std::nullopt);
    getDidl(renderer);
}

std::string OVLMediaItem::commonDLNAExtensions() { return kCommonDLNAExtensions; }

namespace {

std::optional<std::string> dlnaExtensionsFromProtocolInfo(const std::string& protocolInfo) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t colon = protocolInfo.find(':', start);
        // MIME types hold no colon, so a well-formed value splits into exactly four fields; any
        // other count gives nullopt.
        parts.push_back(protocolInfo.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 4) return std::nullopt;
    std::string fourth = parts[3];
    // Example: "*" becomes kCommonDLNAExtensions; "DLNA.ORG_PN=MP3" becomes "DLNA.ORG_PN=MP3;"
    // followed by kCommonDLNAExtensions; a field that already holds DLNA.ORG_FLAGS is kept as it
    // is.
    if (fourth == "*")
        fourth = kCommonDLNAExtensions;
    else if (fourth.find("DLNA.ORG_FLAGS") == std::string::npos)
        fourth += (fourth.empty() ? "" : ";") + std::string(kCommonDLNAExtensions);
    // Leading and trailing semicolons are trimmed from the result.
    size_t first = fourth.find_first_not_of(';');
    if (first == std::string::npos) return std::string();
    size_t last = fourth.find_last_not_of(';');
    return fourth.substr(first, last - first + 1);
}

std::string rawProtocolInfo(const std::string& mimeType, bool samsung) {
    // The samsung flag is handed to dlnaFourthField, which builds the fourth field for the MIME
    // type.
    return "http-get:*:" + mimeType + ":" + OVLProtocolInfo::dlnaFourthField(mimeType, samsung);
}

}  // namespace

std::optional<std::string> OVLMediaItem::dlnaExtensionsForFileAtPath(const std::string& path) {
    // An empty alias means the default receiver kind decides the Samsung flag.
    return dlnaExtensionsForFileAtPath(path, std::string());
}

std::optional<std::string> OVLMediaItem::dlnaExtensionsForFileAtPath(const std::string& path, const std::string& alias) {
    // The MIME type comes from the path's name alone, and the receiver kind for the alias decides
    // whether Samsung DLNA profiles are used.
    return dlnaExtensionsFromProtocolInfo(rawProtocolInfo(OVLProtocolInfo::mimeTypeForFilename(path),
                                                          OVLReceiverKinds::kind(alias).samsungDLNAProfiles));
}

std::optional<std::string> OVLMediaItem::dlnaExtensionsForContentType(const std::string& type) {
    // Content types never use the Samsung profiles.
    return dlnaExtensionsFromProtocolInfo(rawProtocolInfo(type, false));
}

void OVLMediaItem::setMediaTypeFromUPnPClass(const std::string& upnpClass) {
    std::lock_guard lock(mutex_);
    // Prefix matches, so subclasses such as "object.item.videoItem.movie" count as video, and
    // isStream_ picks the stream variant; unmatched classes, plain "object.item" included, give
    // Unknown, and isContainer_ is never touched.
    if (startsWith(upnpClass, "object.item.videoItem"))
        mediaType_ = isStream_ ? OVLMediaType::VideoStream : OVLMediaType::Video;
    else if (startsWith(upnpClass, "object.item.imageItem"))
        mediaType_ = OVLMediaType::Photo;
    else if (startsWith(upnpClass, "object.item.audioItem"))
        mediaType_ = isStream_ ? OVLMediaType::AudioStream : OVLMediaType::Audio;
    else if (startsWith(upnpClass, "object.container"))
        mediaType_ = OVLMediaType::Container;
    else
        mediaType_ = OVLMediaType::Unknown;
}

std::shared_ptr<OVLMediaItem> OVLMediaItem::test() {
    // Built once, on the first call: a one-resource image item with no icon or album art.
    static const std::string kSample =
        std::string(OVLDidlLite::kHeader) +
        "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>image</dc:title>"
        "<upnp:class>object.item.imageItem</upnp:class>"
        "<res protocolInfo=\"http-get:*:image/jpeg:" + kCommonDLNAExtensions + "\" size=\"12345\">"
        "http://127.0.0.1/image.jpg</res></item>" + OVLDidlLite::kFooter;
    // Traced: id "1" lacks kObjectIDPrefix, so the imageItem class gives Photo; with one resource
    // and no album art, the icon becomes that resource's URI.
    return initWithMetadata(kSample);
}

}  // namespace orv
