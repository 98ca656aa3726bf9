/*
 * Reads URLs in two ways. resolveURL joins a reference to a base with boost::urls, first escaping
 * blanks and non-ASCII bytes and afterwards dropping dot segments that climb above the root.
 * resolveWebURL narrows that to http and https URLs with a host, and followRedirect uses it for
 * each hop once redirectLocation has picked the Location of a 301, 302, 303, 307 or 308 answer.
 * addressOfURL accepts only an authority that is exactly an IP literal with an optional port, then
 * hands the host to canonicalAddress, which parses it with inet_pton and prints it back with
 * inet_ntop; isURLOnAddress and pinToURLAddress build on that one reading.
 */
#include "platform/URLResolution.h"

#include <arpa/inet.h>
#include <boost/url.hpp>
#include <netinet/in.h>

namespace orv::platform {

namespace {

// Blanks and non-ASCII bytes are escaped the way HTTP clients do before a reference is parsed:
// playlists and Location headers carry them.
std::string escapedLeniently(std::string_view reference) {
    // Each escaped byte becomes % and two upper-case hex digits: a blank gives %20 and the byte
    // 0xC3 gives %C3. Every other byte passes through unchanged, a % already in the text included.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(reference.size());
    for (const char c : reference) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte >= 0x80) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Only `text` is folded, so `lower` must already be lower case; "HTTP" then matches "http".
bool equalsLowerCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Four decimal parts of one to three digits, no leading zeros (some readers take those as
// octal), each at most 255.
bool isDottedQuad(std::string_view text) {
    int parts = 0;
    size_t i = 0;
    while (i <= text.size()) {
        size_t end = i;
        while (end < text.size() && isDigit(text[end])) ++end;
        const size_t length = end - i;
        if (length == 0 || length > 3 || (length > 1 && text[i] == '0')) return false;
        int value = 0;
        for (size_t k = i; k < end; ++k) value = value * 10 + (text[k] - '0');
        if (value > 255) return false;
        ++parts;
        if (end == text.size()) break;
        if (text[end] != '.' || parts == 4) return false;
        i = end + 1;
    }
    return parts == 4;
}

std::optional<std::string> formatted(int family, const void* address) {
    char out[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, address, out, sizeof out)) return std::nullopt;
    return std::string(out);
}

}  // namespace

std::optional<std::string> canonicalAddress(std::string_view text) {
    // Anything at least INET6_ADDRSTRLEN long cannot be a printable address. The copy gives
    // inet_pton the NUL-terminated string it needs.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string copy(text);
    // Text with the IPv4 shape is parsed only as IPv4. isDottedQuad decides which spellings pass,
    // so forms such as "1.1" never reach inet_pton.
    if (isDottedQuad(text)) {
        in_addr v4{};
        if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return formatted(AF_INET, &v4);
        return std::nullopt;
    }
    // Without a colon the text cannot be IPv6. The character check then rejects zones and anything
    // else before inet_pton sees it: "fe80::1%eth0" fails at the %.
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    for (const char c : text) {
        if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') return std::nullopt;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
    // inet_ntop gives one spelling per address, so "0:0::1" and "::1" both come out as "::1".
    return formatted(AF_INET6, &v6);
}

std::optional<std::string> addressOfURL(std::string_view url) {
    // Control bytes, blanks, DEL and backslashes anywhere in the URL reject it before any
    // splitting, so no part of the URL can hold them.
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '\\') return std::nullopt;
    }
    const size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = url.substr(0, colon);
    if (!equalsLowerCase(scheme, "http") && !equalsLowerCase(scheme, "https")) return std::nullopt;
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));

    std::string_view host;
    std::string_view rest;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
        rest = authority.substr(close + 1);
    } else {
        // Unbracketed, the host runs to the first colon and must be a dotted quad, so a name such
        // as "localhost" gives none.
        const size_t portAt = authority.find(':');
        host = authority.substr(0, portAt);
        if (!isDottedQuad(host)) return std::nullopt;
        rest = portAt == std::string_view::npos ? std::string_view() : authority.substr(portAt);
    }
    // The port must be 1 to 5 digits with a value from 1 to 65535: ":443" passes, while ":", ":0",
    // ":65536" and ":+1" give none.
    if (!rest.empty()) {
        const std::string_view port = rest.substr(1);
        if (rest.front() != ':' || port.empty() || port.size() > 5) return std::nullopt;
        long value = 0;
        for (const char c : port) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
    }
    return canonicalAddress(host);
}

bool isURLOnAddress(std::string_view url, std::string_view address) {
    const auto named = addressOfURL(url);
    // When `address` is not an address itself, canonicalAddress gives none, which never equals a
    // found address, so the answer is false.
    return named && named == canonicalAddress(address);
}

bool pinToURLAddress(HttpRequest& request) {
    auto address = addressOfURL(request.url);
    if (!address) return false;
    request.onlyAddress = std::move(*address);
    return true;
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
    // The reference is escaped before parsing so that blanks and non-ASCII bytes do not make it
    // fail. The base is parsed as given and must be an absolute URI.
    const auto baseURL = boost::urls::parse_uri(base);
    const std::string escaped = escapedLeniently(reference);
    const auto ref = boost::urls::parse_uri_reference(escaped);
    if (!baseURL || !ref) return std::nullopt;
    boost::urls::url result;
    if (!boost::urls::resolve(*baseURL, *ref, result)) return std::nullopt;
    // Dot segments above the root are dropped (RFC 3986, 5.2.4); the library keeps them.
    const std::string text(result.buffer());
    const std::string_view path = result.encoded_path();
    // Only a path whose first segment is ".." is rewritten: "/../x" is, while "/..x" comes back as
    // resolved.
    if (!path.starts_with("/..") || !(path.size() == 3 || path[3] == '/')) return text;
    size_t drop = 0;
    while (path.substr(drop).starts_with("/../")) drop += 3;
    const std::string_view kept = path.substr(drop) == "/.." ? std::string_view("/") : path.substr(drop);
    const size_t pathAt = size_t(path.data() - result.buffer().data());
    return text.substr(0, pathAt) + std::string(kept) + text.substr(pathAt + path.size());
}

std::optional<std::string> resolveWebURL(std::string_view base, std::string_view reference) {
    auto resolved = resolveURL(base, reference);
    if (!resolved) return std::nullopt;
    const auto url = boost::urls::parse_uri(*resolved);
    if (!url) return std::nullopt;
    const auto scheme = url->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
    if (url->encoded_host().empty()) return std::nullopt;
    return resolved;
}

std::optional<std::string> redirectLocation(const HttpResponseHead& head) {
    switch (head.status) {
        // Only these five statuses are followed; 300, 304 and 305, among others, give none.
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return head.header("Location");
        default:
            return std::nullopt;
    }
}

RedirectStep followRedirect(int status, std::string_view answeredURL, std::string_view location, int& redirects,
                            int maxRedirects) {
    RedirectStep step;
    auto next = resolveWebURL(answeredURL, location);
    // A Location that does not resolve to a web URL ends with UnsupportedLocation and is not
    // counted as a hop.
    if (!next) return step;
    // The count rises before the test and stays raised on TooMany. With maxRedirects 3, the fourth
    // hop counted on one shared counter gives TooMany.
    if (++redirects > maxRedirects) {
        step.outcome = RedirectStep::Outcome::TooMany;
        return step;
    }
    step.outcome = RedirectStep::Outcome::Follow;
    step.url = std::move(*next);
    // Only 302 and 307 are marked temporary; 303 also leads elsewhere but is not.
    step.temporary = status == 302 || status == 307;
    return step;
}

}  // namespace orv::platform
