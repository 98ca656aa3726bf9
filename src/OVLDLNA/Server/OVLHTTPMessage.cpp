/*
 * Parses an HTTP/1.x request one line at a time and builds the header of a response. appendLine
 * takes the request line first, then header fields until an empty line sets headerComplete_, and
 * refuses every line after that; response() starts out already complete. Header fields live in an
 * ordered vector of name/value pairs. header() searches that vector from the back, setHeader()
 * updates it in place, and serializedHeader() writes the status line, each field and the closing
 * empty line.
 */
#include "OVLDLNA/Server/OVLHTTPMessage.h"

#include <fmt/format.h>
#include <strings.h>

#include "platform/StringHelpers.h"

namespace orv {

namespace {

// Accepts the characters HTTP allows in a token: ASCII letters, digits and the listed punctuation.
// Space, control characters, separators such as ':' or '/', and bytes above 0x7f are refused.
bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    // An empty string is never a token, so an empty method, or a field with nothing before its
    // colon, fails.
    if (s.empty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

}  // namespace

OVLHTTPMessage OVLHTTPMessage::response(int status, std::string version) {
    OVLHTTPMessage m;
    m.status_ = status;
    m.version_ = std::move(version);
    m.headerComplete_ = true;
    return m;
}

bool OVLHTTPMessage::appendLine(std::string_view line) {
    if (headerComplete_) return false;
    if (method_.empty()) {
        // Stray empty lines before a request line are tolerated, as HTTP asks of servers.
        if (line.empty()) return true;
        // The request line must hold exactly two spaces. For example "GET /a.mp4 HTTP/1.1" splits
        // into method, URI and version; a third space, as in a URI with an unencoded space, fails.
        size_t sp1 = line.find(' ');
        if (sp1 == std::string_view::npos) return false;
        size_t sp2 = line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
        std::string_view method = line.substr(0, sp1);
        std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string_view version = line.substr(sp2 + 1);
        // The version must be longer than "HTTP/" alone, so a bare "HTTP/" is refused; the digits
        // after it are not checked here.
        if (!isToken(method) || uri.empty() || version.size() <= 5 || version.substr(0, 5) != "HTTP/") return false;
        // Space, control characters and DEL are refused in the URI. Bytes above 0x7f pass, because
        // the cast makes them compare as 0x80 and up.
        for (char c : uri)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
        method_ = method;
        uri_ = uri;
        version_ = version;
        return true;
    }
    // An empty line ends the header only once the request line is set; any later call fails at the
    // first check.
    if (line.empty()) {
        headerComplete_ = true;
        return true;
    }
    size_t colon = line.find(':');
    // Whitespace before the colon is refused because space is not a token character, so "Host :x"
    // fails.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
    // A bare CR, LF or NUL inside a value would let a peer forge lines wherever the value is
    // written out again (logs, forwarded headers).
    for (char c : line.substr(colon + 1))
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    std::string value(platform::trimmed(line.substr(colon + 1), " \t"));  // optional white space of HTTP
    // Fields are appended, never merged, so a repeated name keeps every value in arrival order.
    headers_.emplace_back(std::string(line.substr(0, colon)), std::move(value));
    return true;
}

std::optional<std::string> OVLHTTPMessage::header(std::string_view name) const {
    // The last of repeated fields wins, as when each one replaced the one before.
    for (auto it = headers_.rbegin(); it != headers_.rend(); ++it)
        if (platform::equalsIgnoringASCIICase(it->first, name)) return it->second;
    return std::nullopt;
}

void OVLHTTPMessage::setHeader(std::string_view name, std::string value) {
    // Replaces the value of the first field whose name matches case-insensitively, keeping that
    // field's spelling and position; with no match, the field is appended at the end.
    for (auto& h : headers_) {
        if (platform::equalsIgnoringASCIICase(h.first, name)) {
            h.second = std::move(value);
            return;
        }
    }
    headers_.emplace_back(std::string(name), std::move(value));
}

std::string OVLHTTPMessage::serializedHeader() const {
    // For example, status 206 with version "HTTP/1.1" gives "HTTP/1.1 206 Partial Content"
    // followed by CRLF.
    std::string out = fmt::format("{} {} {}\r\n", version_, status_, reasonPhrase(status_));
    for (const auto& [name, value] : headers_) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

const char* OVLHTTPMessage::reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 416: return "Requested Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        // A status missing from this table still yields a well-formed status line, with the reason
        // "Unknown".
        default: return "Unknown";
    }
}

}  // namespace orv
