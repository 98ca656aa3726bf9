/*
 * Turns each request into a response chosen by the prefix of its URI. The choices are HLS client
 * and proxy routes, token-guarded live routes (the CMAF stream, thin-stream segments and their
 * playlist), screen contexts under /mirror, a ping, bundled resources, and otherwise files mapped
 * through the receiver rules. Routes record a content type and DLNA features on the connection,
 * and preprocessResponse turns these into headers along with length, range and connection headers
 * chosen by path. The live-stream token is compared in constant time against the server's. Most
 * logging is deferred to the logger's queue from copied values, so the network thread only copies.
 */
#include "OVLDLNA/Server/OVLHTTPConnection.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/HLS/OVLCCHLSProxyResponse.h"
#include "OVLDLNA/Server/OVLCMAFResponse.h"
#include "OVLDLNA/Server/OVLDataResponse.h"
#include "OVLDLNA/Server/OVLFileResponse.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/HLS/OVLHLSClientResponse.h"
#include "OVLDLNA/HLS/OVLHLSWrapperResponse.h"
#include "OVLDLNA/Server/OVLHTTPServer.h"
#include "OVLDLNA/Server/OVLPingResponse.h"
#include "OVLDLNA/Server/OVLScreenClientResponse.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Pre-incremented once per connection, so sequence identifiers start at "1" and are distinct
// within the process.
std::atomic<int32_t> gConnectionCounter{0};

// rfind from position 0 can only match at the start, so this is a prefix test that never scans the
// rest of the string.
bool beginsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// "^/mirror/[a-z0-9]*$": the path of a screen context, whose answer takes no length or
// range headers.
bool isScreenContextPath(const std::string& uri) {
    static constexpr std::string_view kPrefix = "/mirror/";
    // The live-stream token is the one query the path may carry.
    const size_t query = uri.find('?');
    // A query must begin with token= right after the '?': /mirror/abc?token=x passes, while
    // /mirror/abc?x=1&token=y and a bare trailing '?' are refused here; the token's value is
    // checked elsewhere.
    if (query != std::string::npos && uri.compare(query + 1, 6, "token=") != 0) return false;
    const std::string path = uri.substr(0, query);
    if (path.rfind(kPrefix, 0) != 0) return false;
    // Uppercase letters or a further slash fail the test, so /mirror/ws/x is refused until
    // screenResponse rewrites it.
    for (size_t i = kPrefix.size(); i < path.size(); ++i) {
        char c = path[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// A route's key is the text after the last slash, empty after a trailing one.
std::string afterLastSlash(const std::string& uri) {
    size_t slash = uri.rfind('/');
    // With no slash at all, the whole text is the key.
    return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

// The last path component, without the query: a context's identifier.
std::string routeKey(const std::string& uri) { return afterLastSlash(uri.substr(0, uri.find_first_of("?#"))); }

}  // namespace

OVLHTTPConnection::OVLHTTPConnection(boost::asio::ip::tcp::socket socket,
                                     std::shared_ptr<const OVLHTTPServerConfig> config,
                                     std::weak_ptr<OVLHTTPServer> server)
    : OVLHTTPConnectionBase(std::move(socket), std::move(config), std::move(server)),
      sequenceID_(std::to_string(++gConnectionCounter)) {
    // A peer that half-closes still gets its answer: the socket is read only between
    // responses, so its end of input is noticed only when the next request is due.
}

void OVLHTTPConnection::die() {
    // The flag is set before the base class tears down, so another thread polling isDead sees the
    // connection as dead by the time the teardown starts.
    isDead_.store(true);
    OVLHTTPConnectionBase::die();
}

bool OVLHTTPConnection::carriesLiveStreamToken(const std::string& uri) const {
    // Without a server there is no expected token, so every live request is refused.
    auto server = this->server();
    if (!server) return false;
    const std::string& expected = server->liveStreamToken();
    size_t q = uri.find('?');
    if (q == std::string::npos) return false;
    std::string_view query(uri);
    // A '?' that appears only inside the fragment leaves no query: for /a#b?c, q is 4 but the cut
    // text has length 2, so the check below fails.
    query = query.substr(0, query.find('#'));  // a fragment is no part of the query
    if (q >= query.size()) return false;
    query.remove_prefix(q + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        size_t eq = item.find('=');
        // Every token item is tried, so a repeated key passes when any one of them matches; a
        // value that cannot be percent-decoded counts as no match.
        if (eq != std::string_view::npos && item.substr(0, eq) == kLiveStreamTokenQueryItem) {
            auto value = percentDecoded(item.substr(eq + 1));
            // Sizes are compared first because CRYPTO_memcmp takes one length; its running time
            // does not depend on where the bytes differ.
            if (value && value->size() == expected.size() &&
                CRYPTO_memcmp(value->data(), expected.data(), expected.size()) == 0)
                return true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

bool OVLHTTPConnection::carriesToken(const std::string& uri) {
    // A miss is logged to the file only, with the URI redacted.
    if (carriesLiveStreamToken(uri)) return true;
    OVLLogToFileOnly(this, fmt::format("{}: live stream request without its token: {}", selfDescription(),
                                       redactedURI(uri)));
    return false;
}

std::shared_ptr<OVLHTTPResponse> OVLHTTPConnection::httpResponseForMethod(const std::string& method,
                                                                          const std::string& uri) {
    // Made on the logger's queue: a request costs the network thread a copy of its head.
    OVLLogToFileOnlyLater(this, [self = selfDescription(), request = request()] {
        return fmt::format("{}\n{}", self, describedRequest(request));
    });
    // Set before routing so preprocessResponse picks its headers by this request's path, even when
    // the route answers nothing.
    path_ = uri;

    if (beginsWith(uri, "/hls/")) {
        auto self = std::static_pointer_cast<OVLHTTPConnection>(shared_from_this());
        if (!config().hlsClient) return nullptr;
        // routeKey drops the query and fragment, so /hls/abc?x=1 asks the client for abc; the
        // fourth argument is false only for HEAD.
        return OVLHLSClientResponse::create(*config().hlsClient, routeKey(uri), self, method != "HEAD",
                                            config().timerLoop);
    }
    // Without an HLS client, this route and /hls/ both answer nothing.
    if (beginsWith(uri, "/hls_native/"))
        return config().hlsClient ? OVLHLSWrapperResponse::create(*config().hlsClient, routeKey(uri)) : nullptr;
    if (beginsWith(uri, "/hlswrapper/")) {
        auto self = std::static_pointer_cast<OVLHTTPConnection>(shared_from_this());
        auto owner = server();
        // Once the server is gone, the proxy gets an empty base URL.
        return OVLCCHLSProxyResponse::create(config().hlsProxy, uri, owner ? owner->serverURL() : std::string(),
                                             self);
    }
    // The live HLS routes carry the screen too: the same token as "/spiegel".
    if (beginsWith(uri, "/thinstream")) return carriesToken(uri) ? thinStreamSegment(uri) : nullptr;
    // No token is checked here: mirrorResponse lets the delegate answer first, and only the screen
    // fallback checks the token.
    if (beginsWith(uri, "/mirror")) return mirrorResponse(method, uri);
    // The ping response holds the connection only weakly.
    if (beginsWith(uri, "/ping")) return std::make_shared<OVLPingResponse>(weak_from_this(), false);
    if (beginsWith(uri, "/spiegel")) {
        // The live screen is only for the receiver that was handed the play URL.
        if (!carriesToken(uri)) return nullptr;
        // Any occurrence of "chunked" anywhere in the URI, query included, selects the endless
        // stream; otherwise one frame is served.
        bool endless = uri.find("chunked") != std::string::npos;
        return std::make_shared<OVLCMAFResponse>(weak_from_this(), endless, config().delegate);
    }
    // The DASH manifest of the live screen is not offered: the application gives none of
    // the segment information it would need.
    if (beginsWith(uri, "/dash_streaming")) return nullptr;
    // The playlist's segment URIs carry the token again, so the receiver's later /thinstream
    // requests pass carriesToken.
    if (beginsWith(uri, "/orvano_streaming")) return carriesToken(uri) ? liveHLSPlaylist() : nullptr;
    // Everything unmatched falls through to the file route, /bundle included.
    return fileResponse(method, uri);
}

std::shared_ptr<OVLHTTPResponse> OVLHTTPConnection::mirrorResponse(const std::string& method,
                                                                   const std::string& uri) {
    // A HEAD request asks the screen or delegate response not to reset the read position.
    const bool resetPosition = method != "HEAD";
    auto delegate = config().delegate ? config().delegate() : nullptr;
    if (delegate) {
        // The delegate has three answers: no opinion falls through to the screen route, false goes
        // to the base class handling, and true asks the delegate for a response and falls back to
        // the base handling when it gives none.
        if (auto willRespond = delegate->willRespondWithResponse(uri)) {
            if (*willRespond) {
                auto self = std::static_pointer_cast<OVLHTTPConnection>(shared_from_this());
                if (auto response = delegate->responseForPath(uri, self, resetPosition)) return response;
            }
            return OVLHTTPConnectionBase::httpResponseForMethod(method, uri);
        }
    }
    return screenResponse(uri, resetPosition);
}

std::shared_ptr<OVLHTTPResponse> OVLHTTPConnection::screenResponse(const std::string& requested, bool resetPosition) {
    // The Samsung receiver app is handed its screen context under "/mirror/ws/".
    static constexpr std::string_view kReceiverAppPrefix = "/mirror/ws/";
    // For example, /mirror/ws/abc?token=t becomes /mirror/abc?token=t before the path check.
    const std::string uri = beginsWith(requested, kReceiverAppPrefix)
                                ? "/mirror/" + requested.substr(kReceiverAppPrefix.size())
                                : requested;
    // The path is checked before the token, so a malformed path is refused without the log below.
    if (!isScreenContextPath(uri)) return nullptr;
    // The live screen is only for the receiver that was handed the play URL.
    if (!carriesLiveStreamToken(uri)) {
        OVLLogMessage(this, fmt::format("{}: live stream request without its token: {}", selfDescription(),
                                        redactedURI(uri)));
        return nullptr;
    }
    const std::string path = uri.substr(0, uri.find('?'));
    // The identifier is what follows /mirror/ once the query is dropped.
    const std::string contextID = path.substr(std::string_view("/mirror/").size());
    auto contexts = config().hlsClient;
    // An unknown context identifier answers nothing, even when the token is valid.
    if (!contexts || !contexts->contextWithID(contextID)) return nullptr;
    auto self = std::static_pointer_cast<OVLHTTPConnection>(shared_from_this());
    auto delegate = config().delegate ? config().delegate() : nullptr;
    return std::make_shared<OVLScreenClientResponse>(std::move(contexts), contextID, self, resetPosition,
                                                     std::move(delegate),
                                                     config().receiverRules);
}

std::shared_ptr<OVLHTTPResponse> OVLHTTPConnection::thinStreamSegment(const std::string& uri) {
    // Only the last path component names the segment, so /thinstream/a/b asks the store for b.
    std::string key = afterLastSlash(uri.substr(0, uri.find_first_of("?#")));
    // Set before the lookup, so the type is recorded even when no segment is found.
    contentType_ = "video/MP2T";
    auto store = config().liveSegmentStore;
    // A missing store counts the same as a missing segment.
    auto segment = store ? store->streamElementWithKey(key) : std::nullopt;
    if (!segment) {
        OVLLogToFileOnly(this, fmt::format("thinstream//: Segment with key {} is no longer available. Sending Resource "
                                        "not found response",
                                        redactedURI(key)));
        return nullptr;
    }
    OVLLogToFileOnly(this, fmt::format("thinstream//: Request data for key {}", redactedURI(key)));
    return std::make_shared<OVLDataResponse>(std::move(*segment));
}

std::shared_ptr<OVLHTTPResponse> OVLHTTPConnection::liveHLSPlaylist() {
    contentType_ = "application/vnd.apple.mpegurl";
    OVLLogToFileOnly(this, "Chromecast: Received playlist request");
    auto server = this->server();
    const std::string base = server ? server->serverURL() : std::string();
    auto store = config().liveSegmentStore;
    std::vector<std::string> keys = store ? store->getKeysForDataSegments() : std::vector<std::string>();
    std::string body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:";
    // With no segments, the playlist is closed at once with ENDLIST and a target duration of 0.
    if (keys.empty()) {
        body += "0\n#EXT-X-ENDLIST";
    } else {
        // When the newest segment is under one second long, the store is cleared once and read
        // again; this may leave no keys, in which case the body has no EXTINF entries and the
        // marker below is logged.
        if (store->durationForElementWithKey(keys.back()) < 1.0) {
            store->initialClear();
            keys = store->getKeysForDataSegments();
        }
        // The target duration is always 1, whatever the segment durations are.
        body += fmt::format("1\n#EXT-X-MEDIA-SEQUENCE:{}", store->playlistSequencNumber());
        const std::string token = server ? server->liveStreamToken() : std::string();
        for (const auto& key : keys)
            body += fmt::format("\n#EXTINF:{:.2f},\n{}/thinstream/{}?{}={}", store->durationForElementWithKey(key), base,
                                key, kLiveStreamTokenQueryItem, token);
        if (keys.empty()) OVLLogToFileOnly(this, "****************** Empty Playlist *****************");
        OVLLogToFileOnly(this, "Chromecast: Playlist returned");
    }
    return std::make_shared<OVLDataResponse>(platform::Bytes(body.begin(), body.end()));
}

std::shared_ptr<OVLHTTPResponse> OVLHTTPConnection::fileResponse(const std::string& method, const std::string& uri) {
    // receiverRules is dereferenced without a check, so this route needs it configured.
    auto& rules = *config().receiverRules;
    const std::string& self = selfDescription();
    // The receiver is found by the peer's host; when there is none, a null receiver is passed to
    // every rule lookup below.
    auto device = rules.rendererDeviceWithHost(peerHost());
    const OVLHTTPReceiver* receiver = device ? &*device : nullptr;
    const std::string mappedPath = rules.mappedPath(uri, receiver);
    path_ = uri;
    method_ = method;

    const std::string mimeType = OVLCommon::GetMIMETypeForFileAtPath(mappedPath);
    auto featuresForPath = rules.dlnaExtensionsForFileAtPath(mappedPath, receiver ? receiver->alias : std::string());
    contentType_ = rules.mappedContentType(mimeType, receiver);
    // When the mapping leaves the MIME type unchanged, the features found for the path are kept;
    // otherwise they are looked up for the mapped type.
    auto featuresForMapped = *contentType_ == mimeType ? featuresForPath : rules.dlnaExtensionsForContentType(*contentType_);
    contentFeatures_ = featuresForMapped;
    // Made on the logger's queue from copies: formatting them cost the network thread as
    // much as serving a range.
    OVLLogToFileOnlyLater(this, [self, method, uri, peer = peerHost(), port = peerPort(),
                                 renderer = receiver ? receiver->description : std::string("(null)")] {
        return fmt::format("\n{} : \n{} {}\nRequest from: {}:{}\nRenderer {})", self,
                           OVLCommon::escapedForLog(method, 32), redactedURI(uri), peer, port, renderer);
    });
    OVLLogToFileOnlyLater(this, [self, mappedPath] {
        return fmt::format("{} : mapped path: {}", self, redactedURI(mappedPath));
    });
    OVLLogToFileOnlyLater(this, [self, mimeType, featuresForPath, featuresForMapped, contentType = *contentType_] {
        return fmt::format("{} : mimeType: {}, contentFeaturesForPath: {}, mappedContentType: {}, "
                           "contentFeaturesForMappedContentType: {}",
                           self, mimeType, featuresForPath.value_or("(null)"), contentType,
                           featuresForMapped.value_or("(null)"));
    });

    // Under this workaround the type stays and only video/mp4 and audio/mp4 get fixed features;
    // without it, a per-receiver override replaces both the type and the features.
    if (rules.isWorkaroundEnabled("ToshibaSpecificContentFeatures", receiver)) {
        if (*contentType_ == "video/mp4")
            contentFeatures_ = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
        else if (*contentType_ == "audio/mp4")
            contentFeatures_ = "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    } else if (auto override = rules.getContentType(*contentType_, receiver)) {
        contentType_ = override->first;
        contentFeatures_ = override->second;
    }
    // The connection's address is formatted now, on this thread, so the deferred log captures text
    // rather than the pointer.
    OVLLogToFileOnlyLater(this, [self, method, uri, address = fmt::format("{}", fmt::ptr(this))] {
        return fmt::format("{} : {} {} (AsyncSocket {})", self, OVLCommon::escapedForLog(method, 32), redactedURI(uri),
                           address);
    });

    // Bundle requests take the type and features set above but skip both the delegate and the base
    // handling.
    if (beginsWith(uri, "/bundle") || beginsWith(uri, "/_bundle")) return bundleResource(uri);

    auto delegate = config().delegate ? config().delegate() : nullptr;
    // Here a delegate with no opinion counts as declining, unlike in mirrorResponse, and the
    // position is never reset.
    if (delegate && delegate->willRespondWithResponse(uri).value_or(false)) {
        auto connection = std::static_pointer_cast<OVLHTTPConnection>(shared_from_this());
        if (auto response = delegate->responseForPath(uri, connection, false)) return response;
    }
    return OVLHTTPConnectionBase::httpResponseForMethod(method, uri);
}

std::shared_ptr<OVLHTTPResponse> OVLHTTPConnection::bundleResource(const std::string& uri) {
    const fs::path& bundle = config().bundlePath;
    // When no bundle directory is configured, the bundle route answers nothing.
    if (bundle.empty()) return nullptr;
    std::string path = uri.substr(0, uri.find_first_of("?#"));
    auto name = percentDecoded(afterLastSlash(path));
    // Only a single decoded name is accepted: /bundle/a%2Fb decodes to a/b and is refused, as are
    // "." and "..".
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
        return nullptr;
    std::error_code ec;
    fs::path canonicalBundle = fs::canonical(bundle, ec);
    if (ec) return nullptr;
    // canonical resolves symbolic links, so the resolved file must sit directly inside the
    // resolved bundle directory and be a regular file; a link leading outside it is refused.
    fs::path resource = fs::canonical(bundle / *name, ec);
    if (ec || resource.parent_path() != canonicalBundle || !fs::is_regular_file(resource, ec)) return nullptr;
    return std::make_shared<OVLFileResponse>(resource.string(), weak_from_this());
}

std::string OVLHTTPConnection::preprocessResponse(OVLHTTPMessage& response) {
    // A multi-range answer keeps its multipart type, or its body could not be read.
    if (contentType_ && !isMultiRangeAnswer()) response.setHeader("Content-type", *contentType_);

    // path_ is the raw URI, so a /mirror/ws/ path, or one whose query does not start with token=,
    // takes the general branch.
    if (!isScreenContextPath(path_)) {
        const auto& current = currentResponse();
        const bool chunked = current && current->isChunked();
        const bool jpeg = contentType_ && *contentType_ == "image/jpeg";
        if (chunked) {
            // A chunked body is announced with Content-Length 0; JPEG answers never advertise byte
            // ranges.
            response.setHeader("Content-Length", "0");
            if (!jpeg) response.setHeader("Accept-Ranges", "bytes");
        } else if (beginsWith(path_, "/hls_native/") || beginsWith(path_, "/hlswrapper/")) {
            // A range answer keeps the length of its range.
            if (current && !isRangeAnswer()) response.setHeader("Content-Length", std::to_string(current->contentLength()));
        } else if (!jpeg) {
            // Other non-JPEG answers advertise byte ranges, and no length is set for them here.
            response.setHeader("Accept-Ranges", "bytes");
        }
    }
    response.setHeader("transferMode.dlna.org", "Streaming");
    if (contentFeatures_) response.setHeader("contentFeatures.dlna.org", *contentFeatures_);
    // Receivers that believe a closing answer keeps the connection retry on a dead socket.
    response.setHeader("Connection", closesAfterResponse() ? "close" : "Keep-Alive");
    // The base class finishes the message after the headers above are set; the block it returns is
    // logged and passed back unchanged.
    std::string block = OVLHTTPConnectionBase::preprocessResponse(response);
    // The range is read back from the finished message, so the log shows what the base class set.
    if (auto range = response.header("Content-Range"))
        OVLLogToFileOnlyLater(this, [self = selfDescription(), range = *range] {
            return fmt::format("{} : range {}", self, range);
        });
    OVLLogToFileOnlyLater(this, [self = selfDescription(), block] { return fmt::format("{}\n{}", self, block); });
    return block;
}

}  // namespace orv
