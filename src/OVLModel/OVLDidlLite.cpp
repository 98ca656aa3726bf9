/*
 * Parses DIDL-Lite XML from renderers and media servers into OVLDidlObject values with pugixml,
 * and formats and parses the H:MM:SS durations that res elements carry. parse accepts only a
 * DIDL-Lite root and reads each direct item or container child through readObject, which matches
 * children by local name, gathers resources through readResource and keeps a standalone DIDL-Lite
 * copy of the element. Every string taken from the document passes through utf8 first.
 */
#include "OVLModel/OVLDidlLite.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

#include "OVLCommon/OVLStringAdditions.h"
#include "OVLModel/OVLProtocolInfo.h"
#include "platform/PeerInput.h"

namespace orv {

// readObject wraps each printed element between this header and kFooter, so the standard dc, upnp
// and dlna prefixes are declared in every stored copy.
const char* const OVLDidlLite::kHeader =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
const char* const OVLDidlLite::kFooter = "</DIDL-Lite>";

namespace {

// Renderers differ in the prefixes they use; elements are matched by local name.
std::string_view localName(const char* name) {
    // The last colon decides, so "upnp:class" gives "class" and an unprefixed "res" stays "res".
    const char* colon = std::strrchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

template <class T>
T readUnsigned(const pugi::xml_node& node, const char* attribute, T unknown) {
    pugi::xml_attribute a = node.attribute(attribute);
    if (!a) return unknown;
    std::string_view text = a.value();
    T value = 0;
    // For an unsigned type from_chars takes no sign or leading blanks, and the whole text must be
    // consumed, so "-1", " 5", "12 kbps", "" and values too large for T all give the unknown
    // value.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return unknown;
    return value;
}

// Any other spelling, and an absent attribute, count as false.
bool isTrue(std::string_view text) {
    return text == "1" || text == "true" || text == "TRUE" || text == "True" || text == "yes" ||
           text == "YES";
}

// What a renderer or media server wrote, made UTF-8 before it reaches logs or settings.
std::string utf8(std::string_view text) { return platform::validUTF8(text); }

OVLDidlResource readResource(const pugi::xml_node& node) {
    OVLDidlResource r;
    r.uri = utf8(node.child_value());
    r.protocolInfo = utf8(node.attribute("protocolInfo").value());
    // A duration that is present but does not parse becomes kUnknown; an absent one leaves the
    // field's default.
    if (pugi::xml_attribute d = node.attribute("duration"))
        r.duration = OVLDidlLite::parseDuration(d.value()).value_or(OVLDidlResource::kUnknown);
    // Size is 64-bit, so its unknown value is UINT64_MAX rather than kUnknown.
    r.size = readUnsigned<uint64_t>(node, "size", UINT64_MAX);
    r.bitrate = readUnsigned<uint32_t>(node, "bitrate", OVLDidlResource::kUnknown);
    r.bitsPerSample = readUnsigned<uint32_t>(node, "bitsPerSample", OVLDidlResource::kUnknown);
    r.sampleFrequency = readUnsigned<uint32_t>(node, "sampleFrequency", OVLDidlResource::kUnknown);
    r.nbAudioChannels = readUnsigned<uint32_t>(node, "nrAudioChannels", OVLDidlResource::kUnknown);
    r.colorDepth = readUnsigned<uint32_t>(node, "colorDepth", OVLDidlResource::kUnknown);
    r.protection = utf8(node.attribute("protection").value());
    r.resolution = utf8(node.attribute("resolution").value());
    return r;
}

OVLDidlObject readObject(const pugi::xml_node& node) {
    OVLDidlObject o;
    o.id = utf8(node.attribute("id").value());
    o.parentID = utf8(node.attribute("parentID").value());
    o.restricted = isTrue(node.attribute("restricted").value());
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        std::string_view name = localName(child.name());
        // child_value is the text of the element's first text child only; text inside nested
        // elements is not included.
        std::string text = utf8(child.child_value());
        // Single-valued fields keep the last occurrence, while artist, author, genre and
        // albumArtURI entries accumulate in document order.
        if (name == "title")
            o.title = text;
        else if (name == "creator")
            o.creator = text;
        else if (name == "artist")
            o.artists.push_back({text, utf8(child.attribute("role").value())});
        else if (name == "author")
            o.authors.push_back({text, utf8(child.attribute("role").value())});
        else if (name == "genre")
            o.genres.push_back(text);
        else if (name == "album")
            o.album = text;
        else if (name == "albumArtURI")
            o.albumArtURIs.push_back(text);
        else if (name == "icon")
            o.iconURI = text;
        else if (name == "date")
            o.date = text;
        else if (name == "description")
            o.description = text;
        else if (name == "longDescription")
            o.longDescription = text;
        else if (name == "region")
            o.region = text;
        else if (name == "rating")
            o.rating = text;
        else if (name == "rights")
            o.rights = text;
        else if (name == "language")
            o.language = text;
        else if (name == "class") {
            o.upnpClass = text;
            o.upnpClassName = utf8(child.attribute("name").value());
        } else if (name == "res")
            o.resources.push_back(readResource(child));
    }
    std::ostringstream element;
    // Printed raw, with no indentation or added line breaks, so the stored DIDL keeps the
    // element's content as read.
    node.print(element, "", pugi::format_raw);
    o.didl = std::string(OVLDidlLite::kHeader) + utf8(element.str()) + OVLDidlLite::kFooter;
    return o;
}

}  // namespace

std::vector<OVLDidlObject> OVLDidlLite::parse(const std::string& text) {
    std::vector<OVLDidlObject> objects;
    pugi::xml_document doc;
    // Without parse_doctype a DOCTYPE (and any entity it declares) is skipped, never used.
    const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
    // Malformed XML yields an empty list, the same as a root that is not DIDL-Lite.
    if (!doc.load_buffer(text.data(), text.size(), options)) return objects;
    pugi::xml_node root = doc.document_element();
    if (!root || localName(root.name()) != "DIDL-Lite") return objects;
    // Only direct children are read; items inside a nested container element are not collected as
    // objects of their own.
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        std::string_view name = localName(child.name());
        if (name == "item" || name == "container") objects.push_back(readObject(child));
    }
    return objects;
}

std::string OVLDidlLite::escape(const std::string& text) {
    return OVLStringAdditions::stringByXMLEscaping(text);
}

std::string OVLDidlLite::formatDuration(uint32_t seconds) {
    // Hours are not padded and may exceed 99: 3723 seconds gives "1:02:03.000".
    return fmt::format("{}:{:02}:{:02}.000", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::optional<uint32_t> OVLDidlLite::parseDuration(const std::string& text) {
    std::string_view rest = text;
    // The fraction is dropped, not rounded: "0:00:09.999" gives 9.
    if (size_t dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
    uint64_t parts[3] = {0, 0, 0};
    int count = 0;
    while (count < 3) {
        size_t colon = rest.find(':');
        std::string_view part = rest.substr(0, colon);
        if (part.empty()) return std::nullopt;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
        if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        ++count;
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
        // A colon after the third field means a fourth one, which is rejected, so "1:02:03:04"
        // fails.
        if (count == 3) return std::nullopt;
    }
    // Exactly three fields are required, so "3:05" fails; the hour cap keeps the largest result,
    // 1193045 h 59 min 59 s = 4294965599, within uint32, while 1193046 hours would overflow it.
    if (count != 3 || parts[1] > 59 || parts[2] > 59 || parts[0] > 1193045) return std::nullopt;
    // "1:02:03.500" gives 3600 + 120 + 3 = 3723.
    return uint32_t(parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

std::string UPnPClassForFilename(const std::string& filename) {
    const std::string mime = OVLProtocolInfo::mimeTypeForFilename(filename);
    // rfind at position 0 is a case-sensitive starts-with test on the MIME type.
    auto startsWith = [&](const char* prefix) { return mime.rfind(prefix, 0) == 0; };
    if (startsWith("audio")) return "object.item.audioItem.musicTrack";
    if (startsWith("video")) return "object.item.videoItem";
    if (startsWith("image")) return "object.item.imageItem.photo";
    // Checked after the three prefixes; this playlist type maps to a video item, and every other
    // type falls through to the generic item class.
    if (startsWith("application/x-mpegURL")) return "object.item.videoItem";
    return "object.item";
}

}  // namespace orv
