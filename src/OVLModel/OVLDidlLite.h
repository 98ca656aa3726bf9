#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// One res element of a DIDL-Lite object. Numeric attributes that are absent or unreadable
// stay "unknown": all bits set.
struct OVLDidlResource {
    static constexpr uint32_t kUnknown = 0xFFFFFFFFu;

    std::string uri;
    std::string protocolInfo;
    uint32_t duration = kUnknown;  // seconds
    uint64_t size = UINT64_MAX;
    uint32_t bitrate = kUnknown;
    uint32_t bitsPerSample = kUnknown;
    uint32_t sampleFrequency = kUnknown;
    uint32_t nbAudioChannels = kUnknown;
    uint32_t colorDepth = kUnknown;
    std::string protection;
    std::string resolution;
};

struct OVLDidlPerson {
    std::string name;
    std::string role;
};

// An item or container of a DIDL-Lite document, as read.
struct OVLDidlObject {
    std::string id;
    std::string parentID;
    bool restricted = false;
    std::string title;
    std::string creator;
    std::vector<OVLDidlPerson> artists;
    std::vector<OVLDidlPerson> authors;
    std::vector<std::string> genres;
    std::string album;
    std::vector<std::string> albumArtURIs;
    std::string iconURI;
    std::string date;
    std::string description;
    std::string longDescription;
    std::string region;
    std::string rating;
    std::string rights;
    std::string language;
    std::string upnpClass;
    std::string upnpClassName;
    std::vector<OVLDidlResource> resources;
    // The object's own element wrapped in the DIDL-Lite header and footer.
    std::string didl;

    bool isContainer() const { return upnpClass.rfind("object.container", 0) == 0; }
};

// DIDL-Lite reading and the shared pieces of writing. Documents are parsed without DTDs;
// entities other than XML's own are never expanded.
class OVLDidlLite {
public:
    static const char* const kHeader;
    static const char* const kFooter;

    // The item and container children of a DIDL-Lite root, in order; empty when the text is
    // not such a document.
    static std::vector<OVLDidlObject> parse(const std::string& text);
    // Escapes &, <, >, " and ' for text and attribute values alike.
    static std::string escape(const std::string& text);
    // "H:MM:SS.000"
    static std::string formatDuration(uint32_t seconds);
    // "H:MM:SS[.fraction]" to whole seconds; empty when unreadable.
    static std::optional<uint32_t> parseDuration(const std::string& text);
};

// The UPnP class for a file name, by its MIME type.
std::string UPnPClassForFilename(const std::string& filename);

}  // namespace orv
