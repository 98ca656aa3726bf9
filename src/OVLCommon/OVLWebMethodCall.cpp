/*
 * Builds, sends and completes one web-service call. Parameters, method and body are gathered under
 * mutex_, turned into an HttpRequest, and sent from networkLoop(). The answer comes back on that
 * loop through connectionDidFinish, which compares a generation number so that a superseded or
 * cancelled try is ignored. A good answer is parsed, inline or on a shared serial queue. Failures
 * and unusable answers go through retryOrFinish until the retries are used up. finish() delivers
 * the call to the target's selector or to the completion block, and each shown network indicator
 * is hidden once.
 */
#include "OVLCommon/OVLWebMethodCall.h"

#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLCore.h"
#include "OVLCommon/OVLNetworkIndicator.h"
#include "OVLCommon/OVLStringAdditions.h"
#include "platform/SerialQueue.h"

namespace orv {

namespace {

// What may stay unescaped in a parameter value. "?", "&" and "+" are escaped too: the first
// two would split the parameters, and a server reads "+" in a form body as a space.
constexpr std::string_view kAllowedInValue =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$'()*,/:;=@";

// Every call shares this one serial queue, so background parses run one at a time in the order
// they were posted.
platform::RunLoop& backgroundParsingQueue() {
    // Lives as long as the process: calls may still parse while it exits.
    static auto* queue = new platform::SerialQueue("OVLWebMethodCallParsing");
    return *queue;
}

}  // namespace

std::shared_ptr<OVLWebMethodCall> OVLWebMethodCall::callForMethodName(const std::string& methodName,
                                                                      ResponseParserClass responseParserClass) {
    auto call = initWithMethodName(methodName);
    call->setResponseParserClass(std::move(responseParserClass));
    return call;
}

std::shared_ptr<OVLWebMethodCall> OVLWebMethodCall::initWithMethodName(const std::string& methodName) {
    // The call must be owned by a shared_ptr, because sending, parsing, finishing and cancelling
    // all capture shared_from_this().
    return std::shared_ptr<OVLWebMethodCall>(new OVLWebMethodCall(methodName));
}

OVLWebMethodCall::OVLWebMethodCall(std::string methodName) : methodName_(std::move(methodName)) {
    responseData_.reserve(2048);
}

OVLWebMethodCall::~OVLWebMethodCall() = default;

void OVLWebMethodCall::addParameterWithName(const std::string& name, const std::optional<std::string>& value) {
    std::lock_guard lock(mutex_);
    // Names and values are stored interleaved: the name at an even index and its value right after
    // it. An absent value becomes an empty string, so ("q", none) later yields "q=".
    parameters_.push_back(name);
    parameters_.push_back(value.value_or(""));
}

void OVLWebMethodCall::setHTTPMethod(std::string method) {
    std::lock_guard lock(mutex_);
    httpMethod_ = std::move(method);
}

void OVLWebMethodCall::setPostBody(std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
}

std::optional<std::string> OVLWebMethodCall::getPostBody() const {
    std::lock_guard lock(mutex_);
    if (!body_) return std::nullopt;
    return fmt::format("   {}", *body_);
}

void OVLWebMethodCall::setResponseParser(std::shared_ptr<OVLResponseParser> parser) {
    // A null parser is logged and ignored; any parser already set stays.
    if (!parser) {
        OVLLogMessage(this, "OVLResponseParser can't be nil");
        return;
    }
    // The method name is given to the parser before the parser is stored.
    parser->setMethodName(methodName_);
    std::lock_guard lock(mutex_);
    responseParser_ = std::move(parser);
}

void OVLWebMethodCall::setResponseParserClass(ResponseParserClass parserClass) {
    std::lock_guard lock(mutex_);
    responseParserClass_ = std::move(parserClass);
}

void OVLWebMethodCall::setTarget(std::weak_ptr<void> target, Handler selector, platform::RunLoop* thread) {
    setTarget(std::move(target), std::move(selector), platform::Value(), thread);
}

void OVLWebMethodCall::setTarget(std::weak_ptr<void> target, Handler selector, platform::Value userInfo,
                                 platform::RunLoop* thread) {
    // The fallback order is the caller's current loop, then the main loop. If neither exists,
    // targetThread_ stays null and finish() posts to networkLoop() instead.
    if (!thread) thread = platform::RunLoop::current();
    if (!thread) thread = platform::RunLoop::mainIfSet();
    std::lock_guard lock(mutex_);
    hasTarget_ = true;
    target_ = std::move(target);
    selector_ = std::move(selector);
    userInfo_ = std::move(userInfo);
    targetThread_ = thread;
}

void OVLWebMethodCall::setCompletionHandlerBlock(Handler block, std::shared_ptr<platform::RunLoop> queue) {
    // Without a queue nothing is stored, not even the block, so such a call delivers no completion
    // block.
    if (!queue) return;
    std::lock_guard lock(mutex_);
    handlerBlock_ = std::move(block);
    targetQueue_ = std::move(queue);
}

void OVLWebMethodCall::setHttpClient(std::shared_ptr<platform::HttpClient> client) {
    std::lock_guard lock(mutex_);
    httpClient_ = std::move(client);
}

void OVLWebMethodCall::setNetworkLoop(platform::RunLoop* loop) {
    std::lock_guard lock(mutex_);
    networkLoop_ = loop;
}

void OVLWebMethodCall::setNetworkActivity(std::shared_ptr<OVLCore> activity) {
    std::lock_guard lock(mutex_);
    networkActivity_ = std::move(activity);
}

platform::RunLoop& OVLWebMethodCall::networkLoop() const {
    platform::RunLoop* loop;
    {
        std::lock_guard lock(mutex_);
        loop = networkLoop_;
    }
    // setNetworkLoop must come before anything that reaches here: sending, finishing, cancelling
    // and retrying.
    assert(loop && "a web method call needs its network loop");
    return *loop;
}

std::string OVLWebMethodCall::parameterString() const {
    std::vector<std::string> parameters = this->parameters();
    std::string out;
    // The loop walks name/value pairs; the i + 1 bound skips a trailing name that has no value.
    // Only values are escaped: {"q","a b&c"} gives "q=a%20b%26c".
    for (size_t i = 0; i + 1 < parameters.size(); i += 2) {
        if (!out.empty()) out += '&';
        out += fmt::format("{}={}", parameters[i],
                           OVLStringAdditions::stringByAddingPercentEscapes(parameters[i + 1], kAllowedInValue));
    }
    return out;
}

platform::HttpRequest OVLWebMethodCall::requestWithURL(const std::string& baseURL) const {
    const std::string parameters = parameterString();
    std::string method;
    std::optional<std::string> body;
    {
        std::lock_guard lock(mutex_);
        method = httpMethod_;
        body = body_;
    }
    std::string url = baseURL;
    // Base and method name are joined by exactly one slash: a base "svc" becomes "svc/" before the
    // name is appended, while "svc/" is left as it is.
    if (url.empty() || url.back() != '/') url += '/';
    url += methodName_;
    const bool isPost = method == "POST";
    // GET carries the parameters in the query. A POST with an explicit body also carries them in
    // the query, because the body slot is taken. A POST without a body sends them as a form body
    // instead, and other methods send them nowhere.
    if (!parameters.empty() && (method == "GET" || (isPost && body))) url += "?" + parameters;

    platform::HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = kTimeout;
    request.connectTimeout = kTimeout;
    request.maxResponseBytes = kMaxResponseBytes;
    if (isPost) {
        // An explicit body goes out as plain UTF-8 text; otherwise the parameter string goes out
        // as a form-encoded body.
        const std::string& text = body ? *body : parameters;
        request.body.assign(text.begin(), text.end());
        request.headers.emplace_back("Content-length", fmt::format("{}", request.body.size()));
        request.headers.emplace_back("Content-type",
                                     body ? "text/plain; charset=utf-8" : "application/x-www-form-urlencoded");
    }
    return request;
}

void OVLWebMethodCall::perform() {
    auto url = webServiceURL();
    // Without an address the call still completes: it reports kStatusError through finish()
    // without touching the network.
    if (!url || url->empty()) {
        OVLLogMessage(this, fmt::format("WebMethodCall({}): no web service address is set; the call is not sent",
                                        methodName_));
        finishWithoutRequest(kStatusError);
        return;
    }
    performOnURL(*url);
}

void OVLWebMethodCall::performWithBackgroundParsing() {
    {
        std::lock_guard lock(mutex_);
        // The flag is set before perform(), so this try's connectionDidFinishLoading sees it.
        parseInBackground_ = true;
    }
    perform();
}

void OVLWebMethodCall::retry() {
    std::optional<std::string> base;
    {
        std::lock_guard lock(mutex_);
        // isRetry_ is never cleared, so every later try also skips showIndicator().
        isRetry_ = true;
        base = baseURL_;
    }
    // A retry repeats the call where it went.
    if (base)
        performOnURL(*base);
    else
        perform();
}

void OVLWebMethodCall::performOnURL(const std::string& baseURL) {
    platform::HttpRequest request = requestWithURL(baseURL);
    std::shared_ptr<platform::HttpClient> client;
    uint64_t generation;
    bool retrying;
    {
        std::lock_guard lock(mutex_);
        // The base URL is recorded so that retry() repeats the call against the same address.
        baseURL_ = baseURL;
        url_ = request.url;
        // A new try starts from an empty answer.
        responseData_.clear();
        // Each try takes a fresh, nonzero generation, and connection_ holds the live one, with 0
        // meaning none. Sends and answers of an older or cancelled try carry a different number
        // and are dropped.
        generation = ++nextConnection_;
        connection_ = generation;
        client = httpClient_;
        retrying = isRetry_;
    }
    OVLLogMessage(this, fmt::format("url {}", OVLCommon::URLForLog(request.url)));
    networkLoop().post([self = shared_from_this(), request = std::move(request), client, generation, retrying]() mutable {
        {
            std::lock_guard lock(self->mutex_);
            if (self->connection_ != generation) return;  // cancelled meanwhile
        }
        // A retry does not show the indicator again, and the failure path has already hidden it,
        // so a retried try runs with the indicator hidden.
        if (!retrying) self->showIndicator();
        if (!client) {
            // A missing client becomes a failed response, so it takes the same failure and retry
            // path as a transport error.
            platform::HttpResponse none;
            none.error = "No HTTP client";
            none.failure = platform::HttpResponse::Failure::Other;
            self->connectionDidFinish(generation, std::move(none));
            return;
        }
        client->send(std::move(request), [self, generation](platform::HttpResponse response) {
            // The client answers on its own thread; posting back keeps all connection handling on
            // the network loop.
            self->networkLoop().post([self, generation, response = std::move(response)]() mutable {
                self->connectionDidFinish(generation, std::move(response));
            });
        });
    });
}

void OVLWebMethodCall::connectionDidFinish(uint64_t generation, platform::HttpResponse response) {
    {
        std::lock_guard lock(mutex_);
        if (connection_ != generation) return;
        // Resetting connection_ ends this try, so a second answer with the same generation is
        // ignored. A failed transport adds nothing to responseData_.
        connection_ = 0;
        if (response.transportOk())
            responseData_.insert(responseData_.end(), response.body.begin(), response.body.end());
    }
    if (!response.transportOk()) {
        connectionDidFailWithError(response);
        return;
    }
    connectionDidFinishLoading();
}

void OVLWebMethodCall::connectionDidFinishLoading() {
    hideIndicator();
    bool background;
    ResponseParserClass parserClass;
    {
        std::lock_guard lock(mutex_);
        // The status starts as a bad response, and only the success branch of parseResponse
        // overwrites it. An answer that is finished without a parsed object therefore reports
        // kStatusBadResponse.
        status_ = kStatusBadResponse;
        // A parser set directly takes precedence, and the factory runs only when none is set. The
        // factory is called outside the lock, and its parser is kept only if no other parser was
        // stored in the meantime.
        if (!responseParser_) parserClass = responseParserClass_;
        background = parseInBackground_;
    }
    if (parserClass) {
        if (auto parser = parserClass()) {
            parser->setMethodName(methodName_);
            std::lock_guard lock(mutex_);
            if (!responseParser_) responseParser_ = std::move(parser);
        }
    }
    // With background parsing the work moves to the shared serial queue; otherwise it runs here on
    // the network loop.
    if (background)
        backgroundParsingQueue().post([self = shared_from_this()] { self->parseResponse(); });
    else
        parseResponse();
}

void OVLWebMethodCall::parseResponse() {
    std::shared_ptr<OVLResponseParser> parser;
    platform::Bytes data;
    {
        std::lock_guard lock(mutex_);
        parser = responseParser_;
        data = responseData_;
    }
    // An answer that is malformed or not of the expected shape is a bad response, even
    // when some values were read before the parse stopped.
    if (parser && !data.empty() && parser->parseResponseData(data)) {
        // A parse that succeeds but yields no object also goes to retry or finish, with the status
        // left as a bad response.
        std::any object = parser->parsedResponseObject();
        if (object.has_value()) {
            {
                std::lock_guard lock(mutex_);
                status_ = kStatusSuccess;
                returnedObject_ = std::move(object);
            }
            finish();
            return;
        }
    }
    // Parsing may have run on the background queue; posting brings retry or finish back onto the
    // network loop.
    networkLoop().post([self = shared_from_this()] { self->retryOrFinish(); });
}

void OVLWebMethodCall::connectionDidFailWithError(const platform::HttpResponse& response) {
    OVLLogMessage(this, fmt::format("WebMethodCall({}) failed with error: {}", methodName_, response.error));
    hideIndicator();
    {
        std::lock_guard lock(mutex_);
        // Timeouts and lost connections get their own statuses; every other transport failure is
        // kStatusError.
        switch (response.failure) {
        case platform::HttpResponse::Failure::TimedOut:
            status_ = kStatusTimedOut;
            break;
        case platform::HttpResponse::Failure::ConnectionLost:
            status_ = kStatusNoConnection;
            break;
        default:
            status_ = kStatusError;
        }
        returnedObject_.reset();
    }
    retryOrFinish();
}

void OVLWebMethodCall::retryOrFinish() {
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        // tryNumber_ counts the retries already made. With retryCount_ 2 the call is sent at most
        // three times, and the third failure finishes with its status.
        if (tryNumber_ < retryCount_) {
            ++tryNumber_;
            again = true;
        }
    }
    if (again) {
        OVLLogMessage(this, "WebMethodCall: retrying");
        retry();
    } else {
        finish();
    }
}

void OVLWebMethodCall::finishWithoutRequest(int32_t status) {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        returnedObject_.reset();
    }
    finish();
}

void OVLWebMethodCall::finish() {
    bool hasTarget;
    platform::RunLoop* thread;
    std::weak_ptr<void> target;
    Handler selector;
    std::shared_ptr<platform::RunLoop> queue;
    Handler block;
    {
        std::lock_guard lock(mutex_);
        hasTarget = hasTarget_;
        thread = targetThread_;
        target = target_;
        selector = selector_;
        queue = targetQueue_;
        // The block is moved out and cleared, so a completion block runs at most once even if
        // finish() runs again. The selector is kept.
        block = std::move(handlerBlock_);
        handlerBlock_ = nullptr;
    }
    auto self = shared_from_this();
    // A target takes precedence over a block. The selector runs only if the target object still
    // exists when the posted work runs.
    if (hasTarget) {
        platform::RunLoop& loop = thread ? *thread : networkLoop();
        loop.post([self, target, selector] {
            if (target.lock() && selector) selector(self);
        });
    } else if (queue && block) {
        queue->post([self, block] { block(self); });
    }
    // This hides the indicator if a try still shows it; otherwise it does nothing.
    hideIndicator();
}

void OVLWebMethodCall::cancel() {
    {
        std::lock_guard lock(mutex_);
        // With target_ reset, a finish() that starts after this point posts a selector call whose
        // lock() fails, so the selector does not run.
        target_.reset();
    }
    // postAndWait blocks until the network loop has run this. From then on, any answer of the
    // cancelled try meets connection_ 0 and is dropped.
    networkLoop().postAndWait([self = shared_from_this()] {
        {
            std::lock_guard lock(self->mutex_);
            self->connection_ = 0;
        }
        self->hideIndicator();
    });
}

void OVLWebMethodCall::showIndicator() {
    std::shared_ptr<OVLCore> activity;
    {
        std::lock_guard lock(mutex_);
        // Without an activity object nothing is shown. A second show before a hide is also
        // ignored, so the shared count rises by one at most.
        if (indicatorShownOn_ || !networkActivity_) return;
        indicatorShownOn_ = activity = networkActivity_;
    }
    OVLNetworkIndicator::Show(*activity);
}

// Each show is hidden once, however many of the finish, failure and cancel paths run: the
// activity count is shared with every other network activity of the SDK.
void OVLWebMethodCall::hideIndicator() {
    std::shared_ptr<OVLCore> activity;
    {
        std::lock_guard lock(mutex_);
        // Taking and clearing the pointer in one locked step lets only one concurrent caller hide.
        activity = std::exchange(indicatorShownOn_, nullptr);
    }
    if (activity) OVLNetworkIndicator::Hide(*activity);
}

void OVLWebMethodCall::doAlertUser() const {
    // A timeout gets a retry hint and a bad response its own text; any other status gets the
    // message that the server cannot be reached.
    const int32_t status = this->status();
    if (status == kStatusTimedOut) {
        OVLCommon::showAlertWithType(0, "Click Retry to try again.", "Click Retry to try again.");
    } else if (status == kStatusBadResponse) {
        OVLCommon::showAlertWithType(0, "The Orvanelle server gave a bad response.", "Please try again later.");
    } else {
        OVLCommon::showAlertWithType(0, "The Orvanelle server cannot be reached at this moment.",
                                     "Please try again later.");
    }
}

std::vector<std::string> OVLWebMethodCall::parameters() const {
    std::lock_guard lock(mutex_);
    // The getters return copies taken under the lock, so callers never hold mutex_.
    return parameters_;
}

std::string OVLWebMethodCall::httpMethod() const {
    std::lock_guard lock(mutex_);
    return httpMethod_;
}

int32_t OVLWebMethodCall::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::any OVLWebMethodCall::returnedObject() const {
    std::lock_guard lock(mutex_);
    return returnedObject_;
}

platform::Value OVLWebMethodCall::userInfo() const {
    std::lock_guard lock(mutex_);
    return userInfo_;
}

bool OVLWebMethodCall::isRetry() const {
    std::lock_guard lock(mutex_);
    return isRetry_;
}

bool OVLWebMethodCall::parseInBackground() const {
    std::lock_guard lock(mutex_);
    return parseInBackground_;
}

int64_t OVLWebMethodCall::retryCount() const {
    std::lock_guard lock(mutex_);
    return retryCount_;
}

void OVLWebMethodCall::setRetryCount(int64_t count) {
    std::lock_guard lock(mutex_);
    retryCount_ = count;
}

int64_t OVLWebMethodCall::tryNumber() const {
    std::lock_guard lock(mutex_);
    return tryNumber_;
}

std::string OVLWebMethodCall::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

}  // namespace orv
