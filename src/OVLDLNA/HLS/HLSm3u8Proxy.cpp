/*
 * Issues and honours signed proxy URLs for HLS resources, and rewrites fetched playlists so every
 * URI in them points back through the proxy. encodeTarget Base64-encodes the remote URL into "src"
 * and adds an HMAC-SHA256 over it and the local flag. The HMAC key is 32 random bytes drawn at
 * construction. decodeTarget recomputes that signature and decodes the URL only on a match.
 * proxyDataForM3U8URL decodes a target, fetches it and runs rewritePlaylist, which resolves each
 * URI and encodes it again with the same local scope.
 */
#include "OVLDLNA/HLS/HLSm3u8Proxy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <fmt/format.h>
#include <array>
#include <cassert>
#include <cstdlib>

#include "OVLCommon/OVLBase64.h"
#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLStringAdditions.h"
#include "OVLDLNA/HLS/OVLHLSPlaylist.h"
#include "OVLDLNA/Server/OVLRemoteAddressPolicy.h"
#include "platform/HttpClient.h"

namespace orv {

namespace {


// Percent-encodes every byte except letters, digits and "-._~", so the Base64 characters "+", "/"
// and "=" become "%2B", "%2F" and "%3D".
std::string queryEscaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<std::string> queryUnescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A "%" needs two hex digits after it, so "%4" at the end or "%G1" makes the whole value
        // fail.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// Query items of a URL or of a request's path and query, in order; values unescaped.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> items;
    // Only the text after the first "?" and before a "#" is read; a URL with no "?" gives no
    // items.
    size_t q = url.find('?');
    if (q == std::string::npos) return items;
    std::string_view query(url);
    query = query.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        size_t eq = item.find('=');
        // An item without "=" has an empty value, and a value that fails unescaping is kept as
        // empty, so names stay in order.
        auto value = queryUnescaped(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        items.emplace_back(std::string(item.substr(0, eq)), value.value_or(std::string()));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return items;
}

std::string lastPathComponentLowerCased(const std::string& url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    // The encoded path leaves out the query and fragment; an unparsable URL ends up as "data.ts".
    std::string path = parsed ? std::string(parsed->encoded_path()) : std::string();
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Trailing slashes were trimmed, so "/live/Segment7.TS/" gives "segment7.ts", and a bare "/"
    // leaves nothing.
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string lower;
    for (char c : name) {
        // The name only labels the request; anything that could end the path goes.
        if (c == '?' || c == '#') break;
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.empty() ? "data.ts" : lower;
}

// Finds URI <spaces> = <spaces> "value" from `from`, case-insensitively; the value's bounds.
bool findURIAttribute(const std::string& line, size_t from, size_t* matchStart, size_t* valueStart, size_t* valueEnd) {
    for (size_t at = from; at + 3 <= line.size(); ++at) {
        if (std::toupper(static_cast<unsigned char>(line[at])) != 'U' ||
            std::toupper(static_cast<unsigned char>(line[at + 1])) != 'R' ||
            std::toupper(static_cast<unsigned char>(line[at + 2])) != 'I')
            continue;
        size_t i = at + 3;
        while (i < line.size() && line[i] == ' ') ++i;
        // A "URI" not followed by "=" and an opening quote is skipped, and the scan goes on from
        // the next character.
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size() || line[i] != '"') continue;
        size_t close = line.find('"', i + 1);
        // An unclosed quote ends the search for the whole line, and the rest of the line is left
        // as it is.
        if (close == std::string::npos) return false;
        *matchStart = at;
        *valueStart = i + 1;
        *valueEnd = close;
        return true;
    }
    return false;
}

}  // namespace

HLSm3u8Proxy::HLSm3u8Proxy(std::shared_ptr<platform::HttpClient> http) : http_(std::move(http)) {
    assert(http_ && "the HLS proxy needs an HTTP client");
    // If the random generator cannot supply the key, the process ends; no proxy is made without
    // freshly drawn key bytes.
    if (RAND_bytes(key_.data(), int(key_.size())) != 1) std::abort();
}

std::string HLSm3u8Proxy::signatureOf(const std::string& source, bool allowLocal) const {
    // The local flag is signed together with the source, so adding or dropping "local=1" breaks
    // the signature.
    const std::string message = source + (allowLocal ? "\n1" : "\n0");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), int(key_.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    std::string hex;
    // SHA-256 gives 32 bytes, so the signature is 64 lower-case hex digits.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string HLSm3u8Proxy::encodeTarget(const std::string& serverURL, const Target& target) const {
    std::string server = serverURL;
    if (server.empty()) return {};
    while (!server.empty() && server.back() == '/') server.pop_back();
    const std::string source = OVLBase64::encode(reinterpret_cast<const uint8_t*>(target.url.data()),
                                                 int64_t(target.url.size()));
    // The source comes first in the query, which decodeTarget relies on. The signature covers the
    // unescaped Base64 text.
    std::string url = fmt::format("{}/hlswrapper/{}?{}={}&{}={}", server, lastPathComponentLowerCased(target.url),
                                  kSourceQueryItem, queryEscaped(source), kSignatureQueryItem,
                                  signatureOf(source, target.allowLocal));
    if (target.allowLocal) url += fmt::format("&{}=1", kLocalQueryItem);
    return url;
}

std::string HLSm3u8Proxy::encodeToLocalURL(const std::string& serverURL, const std::string& remoteURL, bool) const {
    // The flag is ignored; local scope comes only from whether the remote URL itself is local.
    return encodeTarget(serverURL, Target{remoteURL, OVLRemoteAddressPolicy::isLocalURL(remoteURL)});
}

void HLSm3u8Proxy::encodeToLocalURL(const std::string& serverURL, const std::string& remoteURL, bool checkforProxy,
                                    std::function<void(std::string)> completion) const {
    // Only URLs carrying "OVLNoProxy" are probed. All others are encoded at once, and the
    // completion runs on the caller's thread.
    if (remoteURL.find("OVLNoProxy") == std::string::npos) {
        completion(encodeToLocalURL(serverURL, remoteURL, checkforProxy));
        return;
    }
    // Held weakly: the client that runs the check is the proxy's own.
    providesCORS(remoteURL, [weak = weak_from_this(), serverURL, remoteURL, checkforProxy, completion](bool cors) {
        auto self = weak.lock();
        // A passing probe, or a proxy that is gone, hands back the remote URL itself.
        completion(cors || !self ? remoteURL : self->encodeToLocalURL(serverURL, remoteURL, checkforProxy));
    });
}

std::optional<HLSm3u8Proxy::Target> HLSm3u8Proxy::decodeTarget(const std::string& proxyURL) const {
    auto items = queryItems(proxyURL);
    // The first query item is taken as the source whatever its name, and an empty one is refused.
    if (items.empty() || items.front().second.empty()) {
        OVLLogMessage(nullptr, "We should not get here", true);
        return std::nullopt;
    }
    const std::string& source = items.front().second;
    std::optional<std::string> signature;
    bool allowLocal = false;
    for (const auto& [name, value] : items) {
        // Only the first "sig" counts. A later "local" item overrides an earlier one, and any
        // value other than "1" means no local scope.
        if (name == kSignatureQueryItem && !signature) signature = value;
        if (name == kLocalQueryItem) allowLocal = value == "1";
    }
    const std::string expected = signatureOf(source, allowLocal);
    // Lengths are compared first because CRYPTO_memcmp reads the same count from both. Its running
    // time does not depend on where the bytes differ.
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    auto bytes = OVLBase64::decode(source);
    if (!bytes) return std::nullopt;
    std::string url(bytes->begin(), bytes->end());
    if (!boost::urls::parse_absolute_uri(url)) return std::nullopt;
    return Target{std::move(url), allowLocal};
}

std::optional<std::string> HLSm3u8Proxy::decodeTORemoteURL(const std::string& proxyURL) const {
    auto target = decodeTarget(proxyURL);
    if (!target) return std::nullopt;
    return target->url;
}

void HLSm3u8Proxy::providesCORS(const std::string& url, std::function<void(bool)> completion) const {
    platform::HttpRequest request;
    request.method = "OPTIONS";
    request.url = url;
    // The preflight sends a fixed foreign Origin and asks for GET. It passes only when the
    // transport worked and the header is exactly "*", whatever the HTTP status.
    request.headers = {{"Origin", "https://storage.googleapis.com"}, {"Access-Control-Request-Method", "GET"}};
    request.maxResponseBytes = 64 * 1024;
    request.refuseLocalTargets = OVLRemoteAddressPolicy::refusesLocalTargetsFor(url);
    http_->send(std::move(request), [completion](platform::HttpResponse response) {
        completion(response.transportOk() && response.header("Access-Control-Allow-Origin") == std::string("*"));
    });
}

std::optional<std::string> HLSm3u8Proxy::rewritePlaylist(const std::string& serverURL, const std::string& text,
                                                         const std::string& playlistURL, bool allowLocal) const {
    // The whole text is checked before any line is touched, so a single bad byte answers empty.
    if (!OVLStringAdditions::isValidUTF8(text)) return std::nullopt;
    auto proxied = [&](const std::string& reference) {
        const std::string absolute = OVLHLSPlaylist::resolveURL(playlistURL, reference);
        // A reference that cannot be resolved becomes an empty string rather than a proxy URL.
        return absolute.empty() ? std::string() : encodeTarget(serverURL, Target{absolute, allowLocal});
    };
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        if (line[first] == '#') {
            // Each URI attribute (keys, renditions, maps, I-frame playlists) goes through us.
            std::string rewritten;
            size_t from = 0, matchStart = 0, valueStart = 0, valueEnd = 0;
            while (findURIAttribute(line, from, &matchStart, &valueStart, &valueEnd)) {
                // Text between matches is copied verbatim. Each attribute is rewritten in upper
                // case as URI="...", so uri = "a.ts" becomes URI= with the proxy URL in quotes.
                rewritten += line.substr(from, matchStart - from);
                rewritten += "URI=\"" + proxied(line.substr(valueStart, valueEnd - valueStart)) + "\"";
                // The scan resumes after the closing quote, so a tag with several URI attributes
                // has each one rewritten.
                from = valueEnd + 1;
            }
            rewritten += line.substr(from);
            out += rewritten + "\n";
        } else {
            // A URI line loses its leading blanks, and it is dropped entirely when it cannot be
            // resolved.
            const std::string url = proxied(line.substr(first));
            if (!url.empty()) out += url + "\n";
        }
    }
    return out;
}

void HLSm3u8Proxy::proxyDataForM3U8URL(const std::string& serverURL, const std::string& proxyURL,
                                       std::function<void(std::optional<platform::Bytes>)> response) const {
    auto target = decodeTarget(proxyURL);
    if (!target) {
        response(std::nullopt);
        return;
    }
    platform::HttpRequest request;
    request.url = target->url;
    request.maxResponseBytes = OVLHLSPlaylist::kMaxPlaylistBytes;
    // Local hosts stay refused unless the signature covered local scope for this target.
    request.refuseLocalTargets = !target->allowLocal;
    const Target fetched = *target;
    http_->send(std::move(request), [weak = weak_from_this(), serverURL, fetched, response](platform::HttpResponse answer) {
        auto self = weak.lock();
        if (!self) {
            response(std::nullopt);
            return;
        }
        if (!answer.isSuccess() || answer.body.empty()) {
            OVLLogMessage(nullptr, fmt::format("HLS proxy: failed to load playlist {} ({})", OVLCommon::URLForLog(fetched.url),
                                               answer.transportOk() ? fmt::format("HTTP {}", answer.status) : answer.error));
            response(std::nullopt);
            return;
        }
        // Relative URIs resolve against the URL the client reports having answered from, and
        // against the requested URL when it reports none.
        const std::string base = answer.effectiveUrl.empty() ? fetched.url : answer.effectiveUrl;
        // Children keep the parent's local scope, so the segments of a local playlist may be
        // fetched locally too.
        auto text = self->rewritePlaylist(serverURL, answer.bodyText(), base, fetched.allowLocal);
        if (!text) {
            OVLLogMessage(nullptr, fmt::format("HLS proxy: playlist {} is not UTF-8", OVLCommon::URLForLog(fetched.url)));
            response(std::nullopt);
            return;
        }
        response(platform::Bytes(text->begin(), text->end()));
    });
}

}  // namespace orv
