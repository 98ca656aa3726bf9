/*
 * Builds, parses and prints protocolInfo strings of four colon-separated fields: protocol, network
 * mask, content type and a DLNA parameter field. A file name becomes a content type through two
 * case-insensitive extension tables. A content type becomes the fourth field through a table of
 * DLNA profile strings, with a special case for MP4 video when the samsungSignature flag is set.
 * Parsing splits on colons, and printing puts the known DLNA fields of the fourth part into a
 * fixed order before any others.
 */
#include "OVLModel/OVLProtocolInfo.h"

#include <utility>
#include <vector>

#include "OVLCommon/OVLStringAdditions.h"

namespace orv {

namespace {

// kF15 is the last field of most profile strings; only the samsungSignature MP4 case uses kF17.
constexpr const char* kF15 = "DLNA.ORG_FLAGS=01500000000000000000000000000000";
constexpr const char* kF17 = "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Keeps empty parts, so callers can count fields exactly: "a::b" gives {"a", "", "b"}, and an
// empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Matching ignores case, e.g. "MP4" gives "video/mp4". An extension in neither table gets the
// octet stream type.
const char* mimeTypeForExtension(const std::string& extension) {
    // Raw PCM names first, so "wav" is answered here.
    static const std::pair<const char*, const char*> kFirst[] = {
        {"l16", "audio/L16;rate=44100;channels=2"},
        {"l16m", "audio/L16;rate=44100;channels=1"},
        {"wav", "audio/wav"},
        {"wavm", "audio/wav"},
        {"alac", "audio/x-alac"},
        {"l16m32", "audio/L16;rate=32000;channels=1"},
    };
    static const std::pair<const char*, const char*> kSecond[] = {
        {"xml", "text/xml"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"c", "text/plain"},
        {"h", "text/plain"},
        {"txt", "text/plain"},
        {"css", "text/css"},
        {"manifest", "text/cache-manifest"},
        {"gif", "image/gif"},
        {"thm", "image/jpeg"},
        {"png", "image/png"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"jp2", "image/jp2"},
        {"bmp", "image/bmp"},
        {"aif", "audio/x-aiff"},
        {"aifc", "audio/x-aiff"},
        {"aiff", "audio/x-aiff"},
        {"mpa", "audio/mpeg"},
        {"mp2", "audio/mpeg"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"wma", "audio/x-ms-wma"},
        {"wav", "audio/wav"},
        {"flac", "audio/flac"},
        {"flv", "video/x-flv"},
        {"mpeg", "video/mpeg"},
        {"mpg", "video/mpeg"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mkv", "video/x-matroska"},
        {"ts", "video/vnd.dlna.mpeg-tts"},
        {"mpegts", "video/MP2T"},
        {"mov", "video/quicktime"},
        {"qt", "video/quicktime"},
        {"wmv", "video/x-ms-wmv"},
        {"wtv", "video/x-ms-wtv"},
        {"asf", "video/x-ms-asf"},
        {"avi", "video/x-msvideo"},
        {"divx", "video/x-msvideo"},
        {"xvid", "video/x-msvideo"},
        {"doc", "application/msword"},
        {"js", "application/javascript"},
        {"m3u8", "application/x-mpegURL"},
        {"pdf", "application/pdf"},
        {"ps", "application/postscript"},
        {"eps", "application/postscript"},
        {"zip", "application/zip"},
    };
    for (const auto& [ext, type] : kFirst)
        if (OVLStringAdditions::isEqualIgnoringCase(ext, extension)) return type;
    for (const auto& [ext, type] : kSecond)
        if (OVLStringAdditions::isEqualIgnoringCase(ext, extension)) return type;
    // An empty extension, as from "file.", matches no row and ends up here.
    return OVLProtocolInfo::kOctetStream;
}

}  // namespace

OVLProtocolInfo OVLProtocolInfo::fromString(const std::string& text) {
    OVLProtocolInfo info;
    auto parts = split(text, ':');
    // Any count other than four, including a fourth field that holds a colon of its own, returns
    // the info as it was default-constructed.
    if (parts.size() != 4) return info;
    info.protocol_ = parts[0];
    info.mask_ = parts[1];
    info.contentType_ = parts[2];
    info.extra_ = parts[3];
    return info;
}

OVLProtocolInfo OVLProtocolInfo::forMimeType(const std::string& mimeType, bool samsungSignature) {
    OVLProtocolInfo info;
    info.protocol_ = "http-get";
    info.mask_ = "*";
    info.contentType_ = mimeType;
    // E.g. "audio/mpeg" without the flag gives "http-get", "*", "audio/mpeg" and a fourth field
    // beginning "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;", followed by the flags field.
    info.extra_ = dlnaFourthField(mimeType, samsungSignature);
    return info;
}

OVLProtocolInfo OVLProtocolInfo::forFilename(const std::string& filename, bool samsungSignature) {
    return forMimeType(mimeTypeForFilename(filename), samsungSignature);
}

std::string OVLProtocolInfo::mimeTypeForFilename(const std::string& filename) {
    // Only the text after the last dot counts: "clip.final.MKV" gives "MKV", which maps to
    // video/x-matroska. A name with no dot gets the octet stream type.
    size_t dot = filename.rfind('.');
    if (dot == std::string::npos) return kOctetStream;
    return mimeTypeForExtension(filename.substr(dot + 1));
}

std::string OVLProtocolInfo::dlnaFourthField(const std::string& mimeType, bool samsungSignature) {
    struct Row {
        const char* mime;
        std::string field;
    };
    static const std::string kCommon0 = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;";
    // Matching is on the whole string, so parameters must equal a listed row:
    // "audio/L16;rate=48000;channels=2" finds no row and gets "*". As a function-local static, the
    // table is built on the first call only.
    static const Row kRows[] = {
        {"image/gif", "DLNA.ORG_PN=GIF_LRG"},
        {"image/jpeg", "DLNA.ORG_PN=JPEG_LRG"},
        {"image/jp2", "DLNA.ORG_PN=JPEG_LRG"},
        {"image/png", "DLNA.ORG_PN=PNG_LRG"},
        {"image/bmp", "DLNA.ORG_PN=BMP_LRG"},
        {"image/tiff", "DLNA.ORG_PN=TIFF_LRG"},
        {"audio/L16", std::string("DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;") + kF15},
        {"audio/L16;rate=44100;channels=2", std::string("DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;") + kF15},
        {"audio/L16;rate=44100;channels=1", std::string("DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;") + kF15},
        {"audio/L16;rate=32000;channels=1", std::string("DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;") + kF15},
        {"audio/mpeg", "DLNA.ORG_PN=MP3;" + kCommon0 + kF15},
        {"audio/mp4", "DLNA.ORG_PN=AAC_ISO;" + kCommon0 + kF15},
        {"audio/x-ms-wma", "DLNA.ORG_PN=WMABASE;" + kCommon0 + kF15},
        {"audio/wav", std::string("DLNA.ORG_OP=01;DLNA.ORG_CI=1;") + kF15},
        {"audio/x-wav", std::string("DLNA.ORG_OP=01;DLNA.ORG_CI=1;") + kF15},
        {"video/avi", "DLNA.ORG_PN=AVI;" + kCommon0 + kF15},
        {"video/x-msvideo", "DLNA.ORG_PN=AVI;" + kCommon0 + kF15},
        {"video/mp4", "DLNA.ORG_PN=MPEG4_P2_SP_AAC;" + kCommon0 + kF15},
        {"video/mpeg", "DLNA.ORG_PN=MPEG_PS_PAL;" + kCommon0 + kF15},
        {"video/quicktime", kCommon0 + kF15},
        {"video/x-ms-asf", kCommon0 + kF15},
        {"video/x-ms-wmv", "DLNA.ORG_PN=WMVHIGH_BASE;" + kCommon0 + kF15},
        {"video/x-matroska", "DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"video/x-flv", "DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
    };
    // This check comes before the table, so with the flag set it overrides the video/mp4 row.
    if (samsungSignature && OVLStringAdditions::isEqualIgnoringCase(mimeType, "video/mp4"))
        return std::string("DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;") + kF17;
    for (const auto& row : kRows)
        if (OVLStringAdditions::isEqualIgnoringCase(row.mime, mimeType)) return row.field;
    return "*";
}

std::string OVLProtocolInfo::DLNA_PN() const {
    // rfind from position 0 is a prefix test. The first PN part wins and loses its 12-character
    // "DLNA.ORG_PN=" prefix, e.g. "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01" gives "MP3"; with no PN part
    // the result is an empty string.
    for (const auto& field : split(extra_, ';'))
        if (field.rfind("DLNA.ORG_PN=", 0) == 0) return field.substr(12);
    return "";
}

std::string OVLProtocolInfo::toString() const {
    std::string fourth = extra_;
    // "*" and an empty field are printed unchanged.
    if (fourth != "*" && !fourth.empty()) {
        std::vector<std::pair<std::string, std::string>> fields;
        bool valid = true;
        for (const auto& field : split(extra_, ';')) {
            size_t eq = field.find('=');
            // One malformed part keeps the whole field in its stored order. This includes an empty
            // segment from a trailing ';' and a part with nothing before its '='.
            if (eq == std::string::npos || eq == 0) {
                valid = false;
                break;
            }
            fields.emplace_back(field.substr(0, eq), field);
        }
        if (valid) {
            static const char* const kOrder[] = {"DLNA.ORG_PN", "DLNA.ORG_OP", "DLNA.ORG_PS",
                                                 "DLNA.ORG_CI", "DLNA.ORG_FLAGS", "DLNA.ORG_MAXSP"};
            std::vector<std::string> ordered;
            // Known names come first, in the fixed order, and repeated names keep their stored
            // order. For example, "DLNA.ORG_CI=0;X=1;DLNA.ORG_OP=01" becomes
            // "DLNA.ORG_OP=01;DLNA.ORG_CI=0;X=1".
            for (const char* name : kOrder)
                for (const auto& [key, text] : fields)
                    if (key == name) ordered.push_back(text);
            // Unknown names follow in their stored relative order, so no part is dropped.
            for (const auto& [key, text] : fields) {
                bool known = false;
                for (const char* name : kOrder) known = known || key == name;
                if (!known) ordered.push_back(text);
            }
            fourth.clear();
            for (const auto& text : ordered) fourth += (fourth.empty() ? "" : ";") + text;
        }
    }
    // A text read by fromString prints back with its first three fields unchanged; only the order
    // within the fourth may differ.
    return protocol_ + ":" + mask_ + ":" + contentType_ + ":" + fourth;
}

}  // namespace orv
