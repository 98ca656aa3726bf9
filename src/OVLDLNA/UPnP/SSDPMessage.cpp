/*
 * Parses SSDP datagrams into a start line and an ordered list of headers, and builds M-SEARCH
 * requests. parse rejects rather than repairs: a NUL byte, no newline at all, a malformed start
 * line, a header line without a token name before its colon, or more than kMaxHeaders headers each
 * give null. header then looks names up without regard to case.
 */
#include "OVLDLNA/UPnP/SSDPMessage.h"

#include <fmt/format.h>
#include <strings.h>

#include "platform/PeerInput.h"

namespace orv {

namespace {

// Strips spaces and tabs from both ends but a carriage return only from the end, so a CRLF line
// such as "ST: x\r" yields "x".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Accepts a method or header name: non-empty, with no byte at or below space, no DEL or high byte,
// and no colon.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    }
    return true;
}

}  // namespace

std::optional<SSDPMessage> SSDPMessage::parse(std::string_view datagram) {
    if (datagram.find('\0') != std::string_view::npos) return std::nullopt;
    size_t lineEnd = datagram.find('\n');
    // Even a lone start line needs its newline; a datagram without one is rejected.
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::string_view startLine = trim(datagram.substr(0, lineEnd));

    SSDPMessage message;
    if (startLine.rfind("HTTP/1.", 0) == 0) {
        // "HTTP/1.1 200 OK": three digits after the version
        if (startLine.size() < 12 || startLine[8] != ' ') return std::nullopt;
        // For "HTTP/1.1 200 OK", index 8 is the space and indexes 9 to 11 give 2, 0, 0, so status
        // is 200; "HTTP/1.1 2x0" fails on the 'x'.
        int status = 0;
        for (size_t i = 9; i < 12; ++i) {
            if (startLine[i] < '0' || startLine[i] > '9') return std::nullopt;
            status = status * 10 + (startLine[i] - '0');
        }
        // Rejecting "000" to "099" keeps status_ at 100 or more for every response, so isResponse
        // can test it against 0.
        if (status < 100) return std::nullopt;
        message.status_ = status;
    } else {
        // A request is a token method, a space and somewhere after it " HTTP/1."; the target
        // between them is neither checked nor kept.
        const size_t space = startLine.find(' ');
        if (space == std::string_view::npos || !isToken(startLine.substr(0, space))) return std::nullopt;
        if (startLine.find(" HTTP/1.", space) == std::string_view::npos) return std::nullopt;
        message.method_ = std::string(startLine.substr(0, space));
    }

    size_t pos = lineEnd + 1;
    // The last header line may end without a newline; pos then jumps to the end and the loop
    // stops.
    while (pos < datagram.size()) {
        lineEnd = datagram.find('\n', pos);
        const std::string_view line =
            trim(datagram.substr(pos, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - pos));
        pos = lineEnd == std::string_view::npos ? datagram.size() : lineEnd + 1;
        // Whatever follows the blank line, such as a body, is never read.
        if (line.empty()) break;  // end of headers
        const size_t colon = line.find(':');
        // A folded continuation line or a name holding a space has no token before its colon and
        // rejects the whole datagram.
        if (colon == std::string_view::npos || !isToken(trim(line.substr(0, colon)))) return std::nullopt;
        // The header past kMaxHeaders rejects the datagram instead of being dropped on its own.
        if (message.headers_.size() >= kMaxHeaders) return std::nullopt;
        message.headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                                      platform::validUTF8(trim(line.substr(colon + 1))));
    }
    return message;
}

// Duplicate names: the first one stored wins. Comparing sizes first makes strncasecmp cover the
// whole name, so "ST" does not match "STX".
std::optional<std::string> SSDPMessage::header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

std::string SSDPMessage::mSearch(const std::string& host, const std::string& searchTarget, int mx,
                                 const std::string& userAgent) {
    // An empty user agent leaves the field out.
    const std::string agent = userAgent.empty() ? std::string() : fmt::format("USER-AGENT: {}\r\n", userAgent);
    // The final "\r\n" after the optional agent line is the blank line that ends the headers.
    return fmt::format("M-SEARCH * HTTP/1.1\r\nHOST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: {}\r\nST: {}\r\n{}\r\n", host, mx,
                       searchTarget, agent);
}

}  // namespace orv
