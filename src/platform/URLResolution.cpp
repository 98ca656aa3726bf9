#include "platform/URLResolution.h"

#include <boost/url.hpp>

namespace orv::platform {

namespace {

// Blanks and non-ASCII bytes are escaped the way HTTP clients do before a reference is parsed:
// playlists and Location headers carry them.
std::string escapedLeniently(std::string_view reference) {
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

}  // namespace

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
    const auto baseURL = boost::urls::parse_uri(base);
    const std::string escaped = escapedLeniently(reference);
    const auto ref = boost::urls::parse_uri_reference(escaped);
    if (!baseURL || !ref) return std::nullopt;
    boost::urls::url result;
    if (!boost::urls::resolve(*baseURL, *ref, result)) return std::nullopt;
    // Dot segments above the root are dropped (RFC 3986, 5.2.4); the library keeps them.
    const std::string text(result.buffer());
    const std::string_view path = result.encoded_path();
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
    if (!next) return step;
    if (++redirects > maxRedirects) {
        step.outcome = RedirectStep::Outcome::TooMany;
        return step;
    }
    step.outcome = RedirectStep::Outcome::Follow;
    step.url = std::move(*next);
    step.temporary = status == 302 || status == 307;
    return step;
}

}  // namespace orv::platform
