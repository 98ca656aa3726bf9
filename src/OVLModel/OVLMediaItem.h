#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace orv {

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace platform

class OVLDidlRenderer;
class OVLMediaFiltering;
class OVLMediaItemResource;
class OVLPlaybackOptions;
struct OVLDidlObject;
class OVLPlayerDevice;

// Media type codes of an item (any other code means none).
enum class OVLMediaType : int32_t {
    Unknown = 0,
    Video = 1,
    Audio = 2,
    Photo = 4,
    Container = 8,
    Channel = 16,
    Person = 32,
    VideoStream = 257,
    AudioStream = 258,
};

// App type codes of an item.
enum class OVLAppType : int32_t {
    Generic = 0,
    VideoPodcasts = 1,
    Facebook = 2,
    Shoutcast = 3,
    Flickr = 4,
    YouTube = 5,
    Picasa = 6,
    iDevice = 7,
    LocalMediaServer = 8,
};

// One thing the system can play: DIDL-style metadata, media and app type, flags, and an
// ordered list of resources. Every field is guarded by one recursive lock, as items are
// built on the main thread and read by the HTTP server's queue.
class OVLMediaItem {
public:
    using ResourcePtr = std::shared_ptr<OVLMediaItemResource>;
    using ResourceList = std::vector<ResourcePtr>;

    static constexpr const char* kArchiveClassName = "OVLMediaItem";
    static constexpr const char* kSplashParentID = "orvanelle.splash";

    virtual ~OVLMediaItem() = default;
    OVLMediaItem(const OVLMediaItem&) = delete;
    OVLMediaItem& operator=(const OVLMediaItem&) = delete;

    // ---- creating ----
    static std::shared_ptr<OVLMediaItem> init();
    // One resource with the URI; shareable.
    static std::shared_ptr<OVLMediaItem> initWithUri(std::optional<std::string> uri,
                                                     std::optional<std::string> title);
    static std::shared_ptr<OVLMediaItem> initWithUri(std::optional<std::string> uri,
                                                     std::optional<std::string> title,
                                                     int64_t durationSeconds);
    static std::shared_ptr<OVLMediaItem> initWithID(std::optional<std::string> objectID, OVLAppType appType,
                                                    OVLMediaType mediaType);
    // Deep copy: resources copied; topic, sambaType and playback options are not.
    static std::shared_ptr<OVLMediaItem> initWithMediaItem(const OVLMediaItem& source);

    void encodeWithCoder(platform::KeyedArchiver& coder) const;
    // Null when the coder fails.
    static std::shared_ptr<OVLMediaItem> initWithCoder(platform::KeyedUnarchiver& coder);

    // ---- DLNA metadata ----
    // The first item or container of a DIDL-Lite document, keeping its DIDL text; an empty
    // item when the text is null, does not parse or holds no object.
    static std::shared_ptr<OVLMediaItem> initWithMetadata(const std::optional<std::string>& metadata);
    static std::shared_ptr<OVLMediaItem> initWithDidlObject(const OVLDidlObject& object, bool setDidl = true);
    // The DIDL-Lite document for playing the item from `uri` on the renderer (null: no
    // workarounds, no alias); also cached as `didl`.
    std::string getDidlForURI(const std::string& uri, const std::shared_ptr<OVLDidlRenderer>& renderer);
    // The cached document, built for the item's own URI and `renderer` when missing.
    std::string getDidl(const std::shared_ptr<OVLDidlRenderer>& renderer);
    void updateDidl(const std::shared_ptr<OVLDidlRenderer>& renderer);
    static std::string commonDLNAExtensions();
    // DLNA fourth fields (contentFeatures) for the HTTP server; null when no protocolInfo
    // can be built.
    static std::optional<std::string> dlnaExtensionsForFileAtPath(const std::string& path);
    static std::optional<std::string> dlnaExtensionsForFileAtPath(const std::string& path, const std::string& alias);
    static std::optional<std::string> dlnaExtensionsForContentType(const std::string& type);
    // Stores the code directly, without `setMediaType`'s effects.
    void setMediaTypeFromUPnPClass(const std::string& upnpClass);
    // A one-image sample item read from a fixed document.
    static std::shared_ptr<OVLMediaItem> test();

    // ---- type codes and tables ----
    static OVLMediaType mediaTypeFromString(const std::string& type);
    static std::string stringFromMediaType(OVLMediaType type);
    static OVLAppType appTypeFromString(const std::string& name);
    static std::string stringFromAppType(OVLAppType type);
    static std::optional<std::string> defaultFilenameForAppType(OVLAppType type);
    static std::string contentTypeForFilename(const std::optional<std::string>& filename);
    static bool arrayContainsString(const std::vector<std::string>& array, const std::string& string,
                                    bool caseInsensitive);
    static bool isVideoExtension(const std::string& extension);
    static bool isAudioExtension(const std::string& extension);
    static bool isPhotoExtension(const std::string& extension);

    // ---- resources ----
    // The best for any device registered with `filtering`.
    ResourcePtr bestResource(const OVLMediaFiltering& filtering) const;
    ResourcePtr bestResourceForPlayerDevice(const std::shared_ptr<OVLPlayerDevice>& device) const;
    ResourceList resourceList() const { return mediaItemResourceList(); }
    int64_t itemResourcesCount() const;
    // Creates an empty resource when there is none, so it never answers null.
    ResourcePtr mainResource();
    void addResource(const ResourcePtr& resource);
    // Null (and `iDeviceBestResource` unchanged) when there are no resources.
    ResourcePtr findResourceWithDLNASize(const std::optional<std::string>& size);
    std::string containerForResource(const ResourcePtr& resource) const;
    std::optional<std::string> uri();
    void setUri(std::optional<std::string> uri);

    // ---- derived answers ----
    std::optional<std::string> filename();
    std::string guessedContentType();
    std::string mediaTypeString() const;
    std::string shortDateString() const;
    bool isLikeMediaItem(const OVLMediaItem& other) const;
    bool isStream() const;
    bool isVideo() const;
    bool isPhoto() const;
    bool isAudio() const;
    // "'objectID' 'title' 'uri'"
    std::string description();
    void print();

    // ---- setters with effects ----
    void setParentID(std::optional<std::string> parentID);
    void setIsSplash(bool isSplash);
    // 257 and 258 also set the stored stream flag, 8 sets `isContainer`; nothing is cleared.
    void setMediaType(OVLMediaType type);
    void setMediaTypeFromString(const std::string& type);
    void setMediaTypeFromFilename(const std::string& filename);

    // ---- plain fields ----
    ResourceList mediaItemResourceList() const { return get(mediaItemResourceList_); }
    void setMediaItemResourceList(ResourceList list) { put(mediaItemResourceList_, std::move(list)); }
    int64_t indexOfBestResource() const { return get(indexOfBestResource_); }
    void setIndexOfBestResource(int64_t v) { put(indexOfBestResource_, v); }
    int64_t iDeviceBestResource() const { return get(iDeviceBestResource_); }
    void setIDeviceBestResource(int64_t v) { put(iDeviceBestResource_, v); }
    std::optional<std::string> classType() const { return get(classType_); }
    void setClassType(std::optional<std::string> v) { put(classType_, std::move(v)); }
    std::optional<std::string> classFriendlyName() const { return get(classFriendlyName_); }
    void setClassFriendlyName(std::optional<std::string> v) { put(classFriendlyName_, std::move(v)); }
    std::optional<std::string> objectID() const { return get(objectID_); }
    void setObjectID(std::optional<std::string> v) { put(objectID_, std::move(v)); }
    std::optional<std::string> parentID() const { return get(parentID_); }
    std::optional<std::string> otherID() const { return get(otherID_); }
    void setOtherID(std::optional<std::string> v) { put(otherID_, std::move(v)); }
    std::optional<std::string> title() const { return get(title_); }
    void setTitle(std::optional<std::string> v) { put(title_, std::move(v)); }
    std::optional<std::string> creator() const { return get(creator_); }
    void setCreator(std::optional<std::string> v) { put(creator_, std::move(v)); }
    std::optional<std::string> artist() const { return get(artist_); }
    void setArtist(std::optional<std::string> v) { put(artist_, std::move(v)); }
    std::optional<std::string> album() const { return get(album_); }
    void setAlbum(std::optional<std::string> v) { put(album_, std::move(v)); }
    std::optional<std::string> genre() const { return get(genre_); }
    void setGenre(std::optional<std::string> v) { put(genre_, std::move(v)); }
    std::optional<platform::Date> date() const { return get(date_); }
    void setDate(std::optional<platform::Date> v) { put(date_, v); }
    std::optional<std::string> exportedURL() const { return get(exportedURL_); }
    void setExportedURL(std::optional<std::string> v) { put(exportedURL_, std::move(v)); }
    // The stored description text (`description()` answers the identity text).
    std::optional<std::string> storedDescription() const { return get(description_); }
    void setDescription(std::optional<std::string> v) { put(description_, std::move(v)); }
    std::optional<std::string> longDescription() const { return get(longDescription_); }
    void setLongDescription(std::optional<std::string> v) { put(longDescription_, std::move(v)); }
    std::optional<std::string> iconUri() const { return get(iconUri_); }
    void setIconUri(std::optional<std::string> v) { put(iconUri_, std::move(v)); }
    std::optional<std::string> parentIconUri() const { return get(parentIconUri_); }
    void setParentIconUri(std::optional<std::string> v) { put(parentIconUri_, std::move(v)); }
    std::optional<std::string> region() const { return get(region_); }
    void setRegion(std::optional<std::string> v) { put(region_, std::move(v)); }
    std::optional<std::string> rating() const { return get(rating_); }
    void setRating(std::optional<std::string> v) { put(rating_, std::move(v)); }
    std::optional<std::string> rights() const { return get(rights_); }
    void setRights(std::optional<std::string> v) { put(rights_, std::move(v)); }
    std::optional<std::string> descriptionDate() const { return get(descriptionDate_); }
    void setDescriptionDate(std::optional<std::string> v) { put(descriptionDate_, std::move(v)); }
    std::optional<std::string> language() const { return get(language_); }
    void setLanguage(std::optional<std::string> v) { put(language_, std::move(v)); }
    std::optional<std::string> topic() const { return get(topic_); }
    void setTopic(std::optional<std::string> v) { put(topic_, std::move(v)); }
    std::optional<std::string> didl() const { return get(didl_); }
    void setDidl(std::optional<std::string> v) { put(didl_, std::move(v)); }
    int32_t uriOrigin() const { return get(uriOrigin_); }
    void setUriOrigin(int32_t v) { put(uriOrigin_, v); }
    bool isContainer() const { return get(isContainer_); }
    void setIsContainer(bool v) { put(isContainer_, v); }
    // The stored stream flag (`isStream()` answers from the media type).
    bool storedIsStream() const { return get(isStream_); }
    void setIsStream(bool v) { put(isStream_, v); }
    bool isSplash() const { return get(isSplash_); }
    bool isHistoryItem() const { return get(isHistoryItem_); }
    void setIsHistoryItem(bool v) { put(isHistoryItem_, v); }
    bool isIrregularItem() const { return get(isIrregularItem_); }
    void setIsIrregularItem(bool v) { put(isIrregularItem_, v); }
    bool isLocalNetworkFile() const { return get(isLocalNetworkFile_); }
    void setIsLocalNetworkFile(bool v) { put(isLocalNetworkFile_, v); }
    bool restricted() const { return get(restricted_); }
    void setRestricted(bool v) { put(restricted_, v); }
    bool loggedIn() const { return get(loggedIn_); }
    void setLoggedIn(bool v) { put(loggedIn_, v); }
    bool shareable() const { return get(shareable_); }
    void setShareable(bool v) { put(shareable_, v); }
    OVLMediaType mediaType() const { return get(mediaType_); }
    OVLAppType appType() const { return get(appType_); }
    void setAppType(OVLAppType v) { put(appType_, v); }
    // The stored file name only; `filename()` derives one when none is stored.
    std::optional<std::string> storedFilename() const { return get(filename_); }
    void setFilename(std::optional<std::string> v) { put(filename_, std::move(v)); }
    std::optional<platform::Date> dbDate() const { return get(dbDate_); }
    void setDbDate(std::optional<platform::Date> v) { put(dbDate_, v); }
    int64_t dbID() const { return get(dbID_); }
    void setDbID(int64_t v) { put(dbID_, v); }
    std::optional<std::string> errorInfo() const { return get(errorInfo_); }
    void setErrorInfo(std::optional<std::string> v) { put(errorInfo_, std::move(v)); }
    std::optional<platform::ValueDictionary> extras() const { return get(extras_); }
    void setExtras(std::optional<platform::ValueDictionary> v) { put(extras_, std::move(v)); }
    uint64_t sambaType() const { return get(sambaType_); }
    void setSambaType(uint64_t v) { put(sambaType_, v); }
    std::shared_ptr<const OVLPlaybackOptions> playbackOptions() const { return get(playbackOptions_); }
    void setPlaybackOptions(std::shared_ptr<const OVLPlaybackOptions> v) {
        put(playbackOptions_, std::move(v));
    }

protected:
    // Every field zero, false or null (the state a decoded item starts from).
    OVLMediaItem() = default;
    // Start values shared by the initialisers.
    void commonInit();
    // The copying initialiser's work, for subclasses that copy too.
    void copyFieldsFrom(const OVLMediaItem& source);

    template <class T>
    T get(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <class T, class V>
    void put(T& field, V&& value) {
        std::lock_guard lock(mutex_);
        field = std::forward<V>(value);
    }

    // Recursive: the DIDL-Lite writer holds it while it reads the item.
    mutable std::recursive_mutex mutex_;

private:
    ResourceList mediaItemResourceList_;
    int64_t indexOfBestResource_ = 0;
    int64_t iDeviceBestResource_ = 0;
    std::optional<std::string> classType_;
    std::optional<std::string> classFriendlyName_;
    std::optional<std::string> objectID_;
    std::optional<std::string> parentID_;
    std::optional<std::string> otherID_;
    std::optional<std::string> title_;
    std::optional<std::string> creator_;
    std::optional<std::string> artist_;
    std::optional<std::string> album_;
    std::optional<std::string> genre_;
    std::optional<platform::Date> date_;
    std::optional<std::string> exportedURL_;
    std::optional<std::string> description_;
    std::optional<std::string> longDescription_;
    std::optional<std::string> iconUri_;
    std::optional<std::string> parentIconUri_;
    std::optional<std::string> region_;
    std::optional<std::string> rating_;
    std::optional<std::string> rights_;
    std::optional<std::string> descriptionDate_;
    std::optional<std::string> language_;
    std::optional<std::string> topic_;
    std::optional<std::string> didl_;
    int32_t uriOrigin_ = 0;
    bool isContainer_ = false;
    bool isStream_ = false;
    bool isSplash_ = false;
    bool isHistoryItem_ = false;
    bool isIrregularItem_ = false;
    bool isLocalNetworkFile_ = false;
    bool restricted_ = false;
    bool loggedIn_ = false;
    bool shareable_ = false;
    OVLMediaType mediaType_ = OVLMediaType::Unknown;
    OVLAppType appType_ = OVLAppType::Generic;
    std::optional<std::string> filename_;
    std::optional<platform::Date> dbDate_;
    int64_t dbID_ = 0;
    std::optional<std::string> errorInfo_;
    std::optional<platform::ValueDictionary> extras_;
    uint64_t sambaType_ = 0;
    std::shared_ptr<const OVLPlaybackOptions> playbackOptions_;
};

}  // namespace orv
