#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLCommon/OVLResponseParser.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

class OVLCore;

// One call of a web method: a path under the service's address with name/value parameters,
// sent on the SDK network thread; its XML answer is parsed into the returned object, which
// is handed to a target on its thread or to a completion handler on its queue.
class OVLWebMethodCall : public std::enable_shared_from_this<OVLWebMethodCall> {
public:
    static constexpr int32_t kStatusSuccess = 0;
    static constexpr int32_t kStatusTimedOut = 1;
    static constexpr int32_t kStatusNoConnection = 2;
    static constexpr int32_t kStatusBadResponse = 3;
    static constexpr int32_t kStatusError = 4;

    static constexpr std::chrono::seconds kTimeout{15};
    static constexpr size_t kMaxResponseBytes = 1u << 20;

    using ResponseParserClass = std::function<std::shared_ptr<OVLResponseParser>()>;
    using Handler = std::function<void(const std::shared_ptr<OVLWebMethodCall>& call)>;

    // A parser class for a parser type with a static parser() maker.
    template <class Parser>
    static ResponseParserClass parserClass() {
        return [] { return std::shared_ptr<OVLResponseParser>(Parser::parser()); };
    }

    static std::shared_ptr<OVLWebMethodCall> callForMethodName(const std::string& methodName,
                                                               ResponseParserClass responseParserClass);
    static std::shared_ptr<OVLWebMethodCall> initWithMethodName(const std::string& methodName);
    virtual ~OVLWebMethodCall();
    OVLWebMethodCall(const OVLWebMethodCall&) = delete;
    OVLWebMethodCall& operator=(const OVLWebMethodCall&) = delete;

    // A missing value is sent as the empty string.
    void addParameterWithName(const std::string& name, const std::optional<std::string>& value);
    void setHTTPMethod(std::string method);
    void setPostBody(std::optional<std::string> body);
    std::optional<std::string> getPostBody() const;
    // The parser learns the method name.
    void setResponseParser(std::shared_ptr<OVLResponseParser> parser);
    void setResponseParserClass(ResponseParserClass parserClass);
    // The target is not retained; `selector` runs on `thread` (the caller's loop, or the main
    // loop when the caller runs none) with the call.
    void setTarget(std::weak_ptr<void> target, Handler selector, platform::RunLoop* thread = nullptr);
    void setTarget(std::weak_ptr<void> target, Handler selector, platform::Value userInfo,
                   platform::RunLoop* thread = nullptr);
    // Ignored without a queue.
    void setCompletionHandlerBlock(Handler block, std::shared_ptr<platform::RunLoop> queue);

    // The client and network loop the call uses; both are set before it is performed
    // (without a client the call fails unsent).
    void setHttpClient(std::shared_ptr<platform::HttpClient> client);
    void setNetworkLoop(platform::RunLoop* loop);
    // What the call counts its time on the network on; without one nothing is counted.
    void setNetworkActivity(std::shared_ptr<OVLCore> activity);

    void perform();
    void performWithBackgroundParsing();
    void performOnURL(const std::string& baseURL);
    void retry();
    void cancel();
    // Shows the SDK alert for the call's status (nothing calls it by itself).
    void doAlertUser() const;

    // The service's address; none in the base class.
    virtual std::optional<std::string> webServiceURL() const { return std::nullopt; }

    // The request for the service at `baseURL`.
    platform::HttpRequest requestWithURL(const std::string& baseURL) const;
    std::string parameterString() const;

    const std::string& methodName() const { return methodName_; }
    std::vector<std::string> parameters() const;
    std::string httpMethod() const;
    int32_t status() const;
    std::any returnedObject() const;
    platform::Value userInfo() const;
    bool alertUser() const { return alertUser_; }
    void setAlertUser(bool alertUser) { alertUser_ = alertUser; }
    bool isRetry() const;
    bool parseInBackground() const;
    int64_t retryCount() const;
    void setRetryCount(int64_t count);
    int64_t tryNumber() const;
    std::string url() const;

protected:
    explicit OVLWebMethodCall(std::string methodName);
    // Ends the call with `status` without sending anything (an unusable address).
    void finishWithoutRequest(int32_t status);

private:
    void connectionDidFinish(uint64_t generation, platform::HttpResponse response);
    void connectionDidFinishLoading();
    void parseResponse();
    void connectionDidFailWithError(const platform::HttpResponse& response);
    void retryOrFinish();
    void finish();
    void showIndicator();
    void hideIndicator();
    platform::RunLoop& networkLoop() const;

    const std::string methodName_;
    bool alertUser_ = true;

    mutable std::mutex mutex_;
    ResponseParserClass responseParserClass_;
    std::shared_ptr<OVLResponseParser> responseParser_;
    platform::Bytes responseData_;
    std::vector<std::string> parameters_;  // name, value, name, value, ...
    std::string httpMethod_ = "GET";
    std::optional<std::string> body_;
    std::string url_;
    std::optional<std::string> baseURL_;  // where a retry goes
    uint64_t connection_ = 0;  // the request under way; 0 when none
    uint64_t nextConnection_ = 0;
    bool hasTarget_ = false;
    platform::RunLoop* targetThread_ = nullptr;  // null: the network loop
    std::weak_ptr<void> target_;
    Handler selector_;
    platform::Value userInfo_;
    std::shared_ptr<platform::RunLoop> targetQueue_;
    Handler handlerBlock_;
    int64_t retryCount_ = 0;
    int64_t tryNumber_ = 0;
    std::any returnedObject_;
    int32_t status_ = kStatusSuccess;
    bool parseInBackground_ = false;
    bool isRetry_ = false;
    std::shared_ptr<OVLCore> networkActivity_;
    std::shared_ptr<OVLCore> indicatorShownOn_;  // the one counter a show is hidden on
    std::shared_ptr<platform::HttpClient> httpClient_;
    platform::RunLoop* networkLoop_ = nullptr;
};

}  // namespace orv
