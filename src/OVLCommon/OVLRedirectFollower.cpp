/*
 * Follows a media URL one hop at a time itself, with automatic redirects off, and sends DLNA
 * request headers. It reports the final URL along with that answer's content type and DLNA content
 * features. resolveWithDelegate pins the calling run loop and a reference to itself, then
 * sendRequest streams each hop. The transfer's callbacks only post work to the loop, through
 * answers_ and a weak reference. There onRedirect, onFinalResponse, onData and onComplete drop
 * events of stale hops or arriving after a report. The first of report or fail ends the resolve:
 * it closes the connection and releases the delegate, completion and keep-alive.
 */
#include "OVLCommon/OVLRedirectFollower.h"

#include <strings.h>

#include <cassert>
#include <stdexcept>

#include <fmt/format.h>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "platform/URLResolution.h"

namespace orv {

namespace {

std::string logURL(const std::optional<std::string>& url) {
    // "(null)" is logged for the first hop, which has no Location.
    return url ? OVLCommon::URLForLog(*url) : std::string("(null)");
}

}  // namespace

std::shared_ptr<OVLRedirectFollower> OVLRedirectFollower::initWithURL(const std::string& url,
                                                                      std::shared_ptr<platform::HttpClient> client) {
    return initWithURL(url, kDefaultUserAgent, std::move(client));
}

std::shared_ptr<OVLRedirectFollower> OVLRedirectFollower::initWithURL(const std::string& url,
                                                                      const std::string& userAgent,
                                                                      std::shared_ptr<platform::HttpClient> client) {
    return std::shared_ptr<OVLRedirectFollower>(new OVLRedirectFollower(url, userAgent, std::move(client)));
}

OVLRedirectFollower::OVLRedirectFollower(const std::string& url, const std::string& userAgent,
                                         std::shared_ptr<platform::HttpClient> client)
    : client_(std::move(client)) {
    assert(client_ && "a redirect follower needs an HTTP client");
    request_.url = url;
    request_.method = "GET";
    // getcontentFeatures.dlna.org asks the server for a contentFeatures.dlna.org header, which
    // onFinalResponse records.
    request_.headers = {{"getcontentFeatures.dlna.org", "1"}, {"transferMode.dlna.org", "Streaming"}, {"proxied", "YES"}};
    if (!userAgent.empty()) {
        userAgent_ = userAgent;
        request_.headers.emplace_back("User-Agent", userAgent);
    }
    // Each hop is ours to log and check.
    request_.followRedirects = false;
    // The desktop URL loader's default: a minute without an answer.
    request_.connectTimeout = std::chrono::seconds(60);
    request_.idleTimeout = std::chrono::seconds(60);
    request_.timeout = std::chrono::milliseconds(0);
}

OVLRedirectFollower::~OVLRedirectFollower() {
    // Cancels any transfer still running, so no further events are produced for it.
    if (connection_) connection_->cancel();
}

void OVLRedirectFollower::resolveWithDelegate(std::shared_ptr<RedirectFollowerDelegate> delegate,
                                              std::shared_ptr<void> userData) {
    delegate_ = std::move(delegate);
    userData_ = std::move(userData);
    loop_ = platform::RunLoop::current();
    // Every answer is posted to this loop, so resolving needs one.
    if (!loop_) throw std::logic_error("OVLRedirectFollower resolves only from a loop, where its answers arrive");
    answers_ = platform::LoopTargetOwner(*loop_);
    // Keeps the follower alive until finish(), even if the caller drops its reference.
    keepAlive_ = shared_from_this();
    redirects_ = 0;
    reported_ = false;
    sendRequest(request_.url, 0, std::nullopt);
}

void OVLRedirectFollower::resolveWithBlock(Completion completion, std::shared_ptr<void> userData) {
    completion_ = std::move(completion);
    resolveWithDelegate(nullptr, std::move(userData));
}

void OVLRedirectFollower::sendRequest(const std::string& url, int redirectStatus,
                                      const std::optional<std::string>& location) {
    OVLLogMessage(this, fmt::format("{} : following redirection to {} ({}) -> {}", fmt::ptr(this),
                                    OVLCommon::URLForLog(url), request_.method, logURL(location)));
    OVLLogMessage(this, fmt::format("respons code = {}", redirectStatus));
    // Set from the status that led to this hop, so it reflects the last redirect only: 301 then
    // 302 gives true, 302 then 301 gives false; the first hop passes 0 and gives false.
    isDestURLTemporary_ = redirectStatus == 307 || redirectStatus == 302;

    platform::HttpRequest request = request_;
    request.url = url;
    // Each hop gets a new number; events carrying an older one are ignored by the on* handlers.
    const uint64_t hop = ++hop_;
    std::weak_ptr<OVLRedirectFollower> weak = weak_from_this();
    // Work posted after the follower is gone finds the weak reference empty and does nothing.
    auto post = [weak, target = answers_.target()](auto work) {
        target->post([weak, work = std::move(work)]() mutable {
            if (auto self = weak.lock()) work(*self);
        });
    };
    platform::HttpStreamEvents events;
    // Its answer is true only for an HTML final response, the same flag handed to onFinalResponse
    // as downloadBody; a redirect answers false.
    events.onResponse = [post, hop](const platform::HttpResponseHead& head) {
        if (auto location = platform::redirectLocation(head)) {
            post([hop, status = head.status, location = *location, url = head.url](OVLRedirectFollower& self) {
                self.onRedirect(hop, status, location, url);
            });
            return false;
        }
        auto type = head.header("Content-Type");
        // A prefix test, so "text/html; charset=utf-8" counts as HTML.
        const bool html = type && type->rfind("text/html", 0) == 0;
        post([hop, head, html](OVLRedirectFollower& self) { self.onFinalResponse(hop, head, html); });
        return html;
    };
    events.onData = [post, hop](platform::Bytes data) {
        post([hop, data = std::move(data)](OVLRedirectFollower& self) mutable { self.onData(hop, std::move(data)); });
    };
    events.onComplete = [post, hop](platform::HttpResponse response) {
        post([hop, response = std::move(response)](OVLRedirectFollower& self) mutable {
            self.onComplete(hop, std::move(response));
        });
    };
    // The previous hop's transfer is cancelled before the next starts.
    if (connection_) connection_->cancel();
    connection_ = client_->stream(std::move(request), std::move(events));
}

void OVLRedirectFollower::onRedirect(uint64_t hop, int status, std::string location, std::string responseURL) {
    if (hop != hop_ || reported_) return;
    // followRedirect resolves the Location against the response URL and checks the count against
    // kMaxRedirects.
    const auto step = platform::followRedirect(status, responseURL, location, redirects_, kMaxRedirects);
    switch (step.outcome) {
        case platform::RedirectStep::Outcome::UnsupportedLocation:
            fail(fmt::format("Redirect to an unsupported location: {}", OVLCommon::URLForLog(location)));
            return;
        case platform::RedirectStep::Outcome::TooMany:
            fail(fmt::format("More than {} redirects", kMaxRedirects));
            return;
        case platform::RedirectStep::Outcome::Follow:
            break;
    }
    sendRequest(step.url, status, location);
}

void OVLRedirectFollower::onFinalResponse(uint64_t hop, platform::HttpResponseHead head, bool downloadBody) {
    if (hop != hop_ || reported_) return;
    // Without a response URL the initial URL stands as the destination.
    const std::string url = head.url.empty() ? request_.url : head.url;
    OVLLogMessage(this, fmt::format("{} : found destination URL: {}", fmt::ptr(this), OVLCommon::URLForLog(url)));
    destinationURL_ = url;
    // Cleared so only headers of this final answer count.
    dlnaContentFeatures_ = false;
    contentType_.reset();
    OVLLogMessage(this, fmt::format("respons code = {}", head.status));
    for (const auto& [name, value] : head.headers) {
        // Header names compare without case; if a header repeats, the last value wins.
        if (strcasecmp(name.c_str(), "content-type") == 0) {
            contentType_ = value;
            OVLLogMessage(this, fmt::format("content-type {}", OVLCommon::escapedForLog(value)));
        } else if (strcasecmp(name.c_str(), "contentFeatures.dlna.org") == 0) {
            dlnaContentFeatures_ = true;
            dlnaContentFeaturesString_ = value;
            OVLLogMessage(this, fmt::format("dlnaContentFeatures {}", OVLCommon::escapedForLog(value)));
        }
    }
    httpResponse_ = std::move(head);
    // Non-HTML answers report at once. HTML waits for its body to reach kMaxPayloadBytes or for
    // the transfer to complete.
    if (!downloadBody) report();
}

void OVLRedirectFollower::onData(uint64_t hop, platform::Bytes data) {
    if (hop != hop_ || reported_) return;
    payloadBytes_ += data.size();
    OVLLogMessage(this, fmt::format("redirect follower payload:\n{}",
                                    OVLCommon::escapedForLog(std::string_view(
                                        reinterpret_cast<const char*>(data.data()), data.size()))));
    // At 1048576 bytes received the follower reports; later chunks are dropped because reported_
    // is then set.
    if (payloadBytes_ >= kMaxPayloadBytes) report();
}

void OVLRedirectFollower::onComplete(uint64_t hop, platform::HttpResponse response) {
    if (hop != hop_ || reported_) return;
    // Only a transport failure fails here. An HTTP error status still reports, because
    // onFinalResponse has already set destinationURL_.
    if (!response.transportOk()) {
        fail(response.error);
        return;
    }
    if (destinationURL_) report();
    else fail("No answer");
}

void OVLRedirectFollower::fail(const std::string& error) {
    OVLLogMessage(this, fmt::format("URL Connection failed: {} ", error));
    reported_ = true;
    // Held locally: finish() clears delegate_ and keepAlive_, possibly the last owner, while this
    // call still runs.
    auto self = shared_from_this();
    auto delegate = delegate_;
    closeConnection();
    if (delegate) delegate->redirectFollowerFailedWithError(self, error);
    finish();
}

void OVLRedirectFollower::report() {
    reported_ = true;
    auto self = shared_from_this();
    // Falls back to the initial URL when no final response was seen.
    const std::string destination = destinationURL_.value_or(request_.url);
    closeConnection();
    sendToDelegateOrCompletionBlock(self, destination);
    finish();
}

void OVLRedirectFollower::finish() {
    delegate_.reset();
    completion_ = nullptr;
    keepAlive_.reset();
}

void OVLRedirectFollower::closeConnection() {
    // Bumping the hop makes events already posted for the cancelled transfer stale.
    ++hop_;
    if (connection_) connection_->cancel();
    connection_.reset();
}

void OVLRedirectFollower::sendToDelegateOrCompletionBlock(const std::shared_ptr<OVLRedirectFollower>& follower,
                                                          const std::string& destination) {
    // The completion takes precedence over the delegate. It is copied so the call may replace or
    // clear completion_ while it runs.
    if (completion_) {
        auto completion = completion_;
        completion(follower, destination);
    } else if (auto delegate = delegate_) {
        delegate->redirectFollowerFoundDestinationURL(follower, destination);
    }
}

void OVLRedirectFollower::redirectFollowerFoundDestinationURL(const std::shared_ptr<OVLRedirectFollower>& follower,
                                                              const std::string& url) {
    OVLLogMessage(this, fmt::format("found destination URL {}", OVLCommon::URLForLog(url)));
    // This follower acts as delegate of another: the inner follower's content details are copied
    // onto this one before the URL is forwarded as its own.
    if (follower) {
        contentType_ = follower->contentType();
        dlnaContentFeatures_ = follower->dlnaContentFeatures();
        dlnaContentFeaturesString_ = follower->dlnaContentFeaturesString();
    }
    auto self = shared_from_this();
    sendToDelegateOrCompletionBlock(self, url);
    if (auto delegate = delegate_) delegate->redirectFollowerFoundDestinationURL(self, url);
}

void OVLRedirectFollower::redirectFollowerFailedWithError(const std::shared_ptr<OVLRedirectFollower>&,
                                                          const std::string& error) {
    // Failures go only to this follower's delegate, with this follower as sender; a completion
    // block is not called.
    if (auto delegate = delegate_) delegate->redirectFollowerFailedWithError(shared_from_this(), error);
}

std::string OVLRedirectFollower::initialURL() const { return request_.url; }
std::shared_ptr<void> OVLRedirectFollower::userData() const { return userData_; }
std::optional<std::string> OVLRedirectFollower::destinationURL() const { return destinationURL_; }
bool OVLRedirectFollower::isDestURLTemporary() const { return isDestURLTemporary_; }
std::optional<platform::HttpResponseHead> OVLRedirectFollower::httpResponse() const { return httpResponse_; }
bool OVLRedirectFollower::dlnaContentFeatures() const { return dlnaContentFeatures_; }
std::optional<std::string> OVLRedirectFollower::contentType() const { return contentType_; }
std::optional<std::string> OVLRedirectFollower::dlnaContentFeaturesString() const {
    return dlnaContentFeaturesString_;
}

}  // namespace orv
