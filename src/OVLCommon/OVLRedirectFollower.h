#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/LoopTarget.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLRedirectFollower;

class RedirectFollowerDelegate {
public:
    virtual ~RedirectFollowerDelegate() = default;
    virtual void redirectFollowerFoundDestinationURL(const std::shared_ptr<OVLRedirectFollower>& follower,
                                                     const std::string& url) = 0;
    virtual void redirectFollowerFailedWithError(const std::shared_ptr<OVLRedirectFollower>& follower,
                                                 const std::string& error) = 0;
};

// Resolves a remote media URL through its redirects the way a DLNA media client asks for
// it, and learns the final answer's content type and DLNA content features. Answers
// arrive on the loop that started the resolve; resolving off every loop is an error.
class OVLRedirectFollower : public RedirectFollowerDelegate,
                            public std::enable_shared_from_this<OVLRedirectFollower> {
public:
    using Completion = std::function<void(const std::shared_ptr<OVLRedirectFollower>&, const std::string&)>;

    static constexpr const char* kDefaultUserAgent =
        "AppleCoreMedia/1.0.0.9A334 (iPad; U; CPU OS 5_0 like Mac OS X; en_us)";
    static constexpr int kMaxRedirects = 10;
    // The body of an HTML answer is only logged; this much is enough.
    static constexpr size_t kMaxPayloadBytes = 1u << 20;

    // Every hop is requested through `client`.
    static std::shared_ptr<OVLRedirectFollower> initWithURL(const std::string& url,
                                                            std::shared_ptr<platform::HttpClient> client);
    static std::shared_ptr<OVLRedirectFollower> initWithURL(const std::string& url, const std::string& userAgent,
                                                            std::shared_ptr<platform::HttpClient> client);
    ~OVLRedirectFollower() override;

    // The delegate is held until the follower has reported.
    void resolveWithDelegate(std::shared_ptr<RedirectFollowerDelegate> delegate, std::shared_ptr<void> userData);
    // The block is called only with a destination: a failure reports nothing.
    void resolveWithBlock(Completion completion, std::shared_ptr<void> userData);
    void closeConnection();

    std::string initialURL() const;
    std::shared_ptr<void> userData() const;
    std::optional<std::string> destinationURL() const;
    bool isDestURLTemporary() const;
    std::optional<platform::HttpResponseHead> httpResponse() const;
    bool dlnaContentFeatures() const;
    std::optional<std::string> contentType() const;
    std::optional<std::string> dlnaContentFeaturesString() const;
    const std::vector<std::pair<std::string, std::string>>& requestHeaders() const { return request_.headers; }

    void sendToDelegateOrCompletionBlock(const std::shared_ptr<OVLRedirectFollower>& follower,
                                         const std::string& destination);

    // Another follower reporting to this one.
    void redirectFollowerFoundDestinationURL(const std::shared_ptr<OVLRedirectFollower>& follower,
                                             const std::string& url) override;
    void redirectFollowerFailedWithError(const std::shared_ptr<OVLRedirectFollower>& follower,
                                         const std::string& error) override;

private:
    OVLRedirectFollower(const std::string& url, const std::string& userAgent,
                        std::shared_ptr<platform::HttpClient> client);
    void sendRequest(const std::string& url, int redirectStatus, const std::optional<std::string>& location);
    // On the loop: each event of the running hop; stale hops are ignored.
    void onRedirect(uint64_t hop, int status, std::string location, std::string responseURL);
    void onFinalResponse(uint64_t hop, platform::HttpResponseHead head, bool downloadBody);
    void onData(uint64_t hop, platform::Bytes data);
    void onComplete(uint64_t hop, platform::HttpResponse response);
    void fail(const std::string& error);
    void report();
    // Forgets the loop's work and the delegate, which would otherwise keep us alive.
    void finish();

    platform::HttpRequest request_;
    const std::shared_ptr<platform::HttpClient> client_;
    platform::RunLoop* loop_ = nullptr;
    // The transfer's events reach loop_ through it: none after the follower has gone.
    platform::LoopTargetOwner answers_;

    // On loop_ only.
    std::shared_ptr<platform::HttpTransfer> connection_;
    std::shared_ptr<OVLRedirectFollower> keepAlive_;  // while a request runs, as a URL connection holds its delegate
    uint64_t hop_ = 0;
    int redirects_ = 0;
    size_t payloadBytes_ = 0;
    bool reported_ = false;
    std::optional<std::string> destinationURL_;
    std::optional<platform::HttpResponseHead> httpResponse_;
    std::optional<std::string> userAgent_;
    std::optional<std::string> contentType_;
    std::optional<std::string> dlnaContentFeaturesString_;
    std::shared_ptr<RedirectFollowerDelegate> delegate_;
    Completion completion_;
    std::shared_ptr<void> userData_;
    bool isDestURLTemporary_ = false;
    bool dlnaContentFeatures_ = false;
};

}  // namespace orv
