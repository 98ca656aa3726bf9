#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "OVLDLNA/Proxy/OVLProxyDataChunk.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLProxyContext;
class OVLProxyServiceImpl;
struct OVLProxyServiceConfig;

// One receiver's connection to the relay: reads one request, fetches the remote media and
// streams header and body on through a queue of chunks, pausing the download while the
// receiver lags and resuming it with a byte range. Everything runs on the socket's strand.
class OVLProxyConnection : public std::enable_shared_from_this<OVLProxyConnection> {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    static constexpr const char* kUserAgent = "AppleCoreMedia/1.0.0.9A334 (iPad; U; CPU OS 5_0 like Mac OS X; en_us)";
    static constexpr int kMaxRedirects = 10;

    OVLProxyConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<OVLProxyServiceImpl> service);
    ~OVLProxyConnection();

    bool open();
    void close();

    std::string requestingHost() const { return requestingHost_; }

    // For the relay's connection limit, from any thread. A claimed connection is given up:
    // it starts on no request it reads afterwards, and evict() closes it.
    bool claimIfAwaitingRequest();
    bool claimAnswered();
    // Since when the receiver has taken nothing of the answer under way, if it is waiting.
    std::optional<platform::Clock::time_point> answerWaitingSince() const;
    void evict();
    std::string description() const;
    std::string proxyURL() const;
    void setProxyURL(std::string url);
    std::string reqURL() const;

    static const std::vector<uint8_t>& dummyID3v2Header();
    // "Range" value to filePosition and rangeTo; false when it names no usable range.
    static bool parseRange(const std::string& value, uint64_t& from, uint64_t& to, bool& multiple);
    // Splits a Shoutcast answer's header off the first data.
    static bool tryExtractShoutcastResponseFromChunk(const std::vector<uint8_t>& chunk, std::vector<uint8_t>& header,
                                                     std::vector<uint8_t>& remainder);

private:
    struct UpstreamRequest {
        std::string url;
        std::string method;
        Headers headers;
    };

    void onRequestRead(const boost::system::error_code& ec, size_t bytes);
    void watchForDisconnect();
    bool openConnectionForHTTPMessage(const std::string& method, const std::string& target, Headers headers);
    std::optional<std::string> URLFromProxyPath(const std::string& target);
    UpstreamRequest URLRequestWithURL(const std::string& url, const Headers& headers, const std::string& method) const;
    void openConnectionWithRequest(const UpstreamRequest& request);
    void startUpstream(const UpstreamRequest& request);
    void onUpstreamRedirect(uint64_t generation, int status, const std::string& location, const std::string& from);
    void onUpstreamResponse(uint64_t generation, const platform::HttpResponseHead& head);
    void onUpstreamData(uint64_t generation, std::vector<uint8_t> data);
    void onUpstreamComplete(uint64_t generation, const platform::HttpResponse& response);
    void buildResponseHeader(const platform::HttpResponseHead& head);
    void sendResponseWithCode(int code, const Headers& headers = {});
    void enqueueDataChunk(OVLProxyDataChunk chunk, bool startSending);
    void sendDataToRequester();
    void monitorTick();
    void setLocalStall(bool stalled);
    void closeConnectionToExternalServer();
    void restartConnection();
    void resumeExternalConnection();
    void markToClose(std::string reason);
    void closeBecause(std::string reason);
    void doClose();
    bool isStreamRequest() const;
    template <class F>
    void onStrand(F work);

    boost::asio::ip::tcp::socket asyncSocket_;
    std::weak_ptr<OVLProxyServiceImpl> proxyService_;
    std::shared_ptr<const OVLProxyServiceConfig> config_;
    std::shared_ptr<platform::HttpClient> http_;
    std::shared_ptr<std::atomic<uint64_t>> totalEnqueued_;
    const std::string requestingHost_;

    enum Phase : int { kAwaitingRequest, kRequested, kEvicted };
    std::atomic<int> phase_{kAwaitingRequest};
    static constexpr int64_t kNoWrite = INT64_MIN;
    std::atomic<int64_t> writeStartedTicks_{kNoWrite};  // writeStartedAt_ while a write waits

    mutable std::mutex mutex_;  // the two URLs, read from other threads
    std::string proxyURL_;
    std::string reqURL_;

    // On the strand only.
    std::string readBuffer_;
    std::vector<uint8_t> watchBuffer_ = std::vector<uint8_t>(4096);
    platform::TimerHandle headerTimer_;
    platform::TimerHandle timerSource_;
    std::shared_ptr<platform::HttpTransfer> urlConnection_;
    uint64_t generation_ = 0;
    int redirects_ = 0;
    std::optional<UpstreamRequest> urlRequest_;
    std::optional<UpstreamRequest> effectiveURLRequest_;
    std::shared_ptr<OVLProxyContext> context_;
    std::string upstreamURL_;
    bool allowLocalTargets_ = false;
    std::deque<OVLProxyDataChunk> dataChunks_;
    std::optional<OVLProxyDataChunk> currentDataChunk_;
    platform::Clock::time_point writeStartedAt_{};
    uint64_t retryCounter_ = 0;
    uint64_t noTransferCounter_ = 0;
    uint64_t bytesReceived_ = 0;
    uint64_t totalBytesSent_ = 0;
    uint64_t bytesCurrentlyEnqueued_ = 0;
    uint64_t sentBytesCounter_ = 0;
    uint64_t receivedBytesCounter_ = 0;
    uint64_t filePosition_ = 0;
    uint64_t rangeTo_ = 0;
    std::vector<uint8_t> response_;
    std::vector<uint8_t> icyHeaderFromStatus_;
    std::vector<uint8_t> pendingIcy_;
    std::string httpMethod_;
    uint64_t runLoopState_ = 0;
    bool requestRead_ = false;
    bool responseSent_ = false;
    bool throttling_ = false;
    bool expectingResume_ = false;
    bool useIcyProtocol_ = false;
    bool localConnectionStalledWarningShown_ = false;
    bool internetConnectionStalledWarningShown_ = false;
    bool shouldCloseConnection_ = false;
    bool didFinishLoading_ = false;
    bool closed_ = false;
    std::string closureReason_;
};

}  // namespace orv
