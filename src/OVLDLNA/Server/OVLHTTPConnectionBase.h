#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Server/OVLHTTPMessage.h"
#include "OVLDLNA/Server/OVLHTTPResponse.h"
#include "OVLDLNA/Server/OVLHTTPServerConfig.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLHTTPServer;

// One accepted socket of the local HTTP server: reads HTTP/1.x requests, asks the routing
// hook for a response object and streams it with byte ranges, chunked transfer, a bounded
// write queue and keep-alive. Everything of a connection runs on its own strand on the
// SDK network thread; nothing there blocks.
class OVLHTTPConnectionBase : public std::enable_shared_from_this<OVLHTTPConnectionBase> {
public:
    static constexpr size_t kMaxHeaderLineLength = 8190;  // CRLF included
    static constexpr uint32_t kMaxHeaderLines = 100;
    static constexpr uint64_t kMaxQueuedBodyBytes = 524288;
    static constexpr std::chrono::seconds kReadTimeout{30};
    static constexpr std::chrono::seconds kWriteHeaderTimeout{30};
    // A peer that takes no bytes for this long while a write waits is let go (as nginx's
    // send_timeout): a paused receiver resumes with a new request, a stalled one would hold
    // its queue and socket buffers for ever.
    static constexpr std::chrono::seconds kWriteProgressTimeout{60};
    // The kernel's share of a connection's unsent bytes: a receiver that stops reading holds
    // this much (the kernel doubles it), not the several MiB the send buffer grows to.
    static constexpr int kMaxSendBufferBytes = 256 * 1024;
    // A kept-alive connection may be let go for a newcomer once it has waited this long for
    // its next request; a shorter pause is a client between two requests.
    static constexpr std::chrono::seconds kIdleBeforeEviction{5};

    struct ByteRange {
        uint64_t location = 0;
        uint64_t length = 0;
        bool operator==(const ByteRange&) const = default;
    };

    OVLHTTPConnectionBase(boost::asio::ip::tcp::socket socket, std::shared_ptr<const OVLHTTPServerConfig> config,
                          std::weak_ptr<OVLHTTPServer> server);
    virtual ~OVLHTTPConnectionBase();
    OVLHTTPConnectionBase(const OVLHTTPConnectionBase&) = delete;
    OVLHTTPConnectionBase& operator=(const OVLHTTPConnectionBase&) = delete;

    // Both run asynchronously on the connection's strand.
    void start();
    void stop();
    // A live stream's bytes that the kernel holds and that have not left: past this the
    // socket takes no more, and a receiver slower than the stream leaves the rest waiting
    // upstream, where whole fragments can be dropped. On the strand (a response's read).
    void limitUnsentBytes(int bytes);

    // Call-backs for the current response, from any thread. A call from any other
    // response is logged and ignored.
    void responseHasAvailableData(const std::shared_ptr<OVLHTTPResponse>& sender);
    // Ends the connection once the queued writes are done.
    void responseDidAbort(const std::shared_ptr<OVLHTTPResponse>& sender);

    const std::string& peerHost() const { return peerHost_; }
    uint16_t peerPort() const { return peerPort_; }

    // For the server's choice of a connection to give up when it is full; any thread.
    // Waiting for a request head (or idle between kept-alive requests).
    bool isAwaitingRequest() const { return awaitingRequest_.load(); }
    // Waiting for a request head and either never answered one or idle since the last answer
    // for kIdleBeforeEviction: one the server may let go.
    bool mayBeIdle(platform::Clock::time_point now) const;
    // Bytes from the peer wait in the kernel (the start of a request).
    bool hasUnreadBytes() const;
    // Ends the connection, on its strand, when it still waits for a request: at once when no
    // byte of one has arrived, else once those bytes are read and make no whole head. One
    // whose request arrived stays and counts again. Call after markEvicted().
    void stopIfIdle();
    // The server's sweep: ends the connection when its one deadline (head, write progress or
    // kept-alive idle) has passed. Any thread.
    void checkDeadline(platform::Clock::time_point now);
    // The loop clock's time since which a write has waited without the peer taking a byte;
    // empty when no write waits.
    std::optional<platform::Clock::time_point> writeWaitingSince() const;
    // True the first time only: the server counts a connection it let go just once.
    bool markEvicted() { return !evicted_.exchange(true); }
    void unmarkEvicted() { evicted_.store(false); }
    bool isEvicted() const { return evicted_.load(); }

    virtual bool supportsMethod(const std::string& method, const std::string& path) const;
    virtual bool expectsRequestBodyFromMethod(const std::string& method, const std::string& path) const;
    static const std::vector<std::string>& directoryIndexFileNames();

    // Ranges of a "Range" header against a body of `contentLength` bytes, sorted by start;
    // empty when the header does not parse (the whole body is then answered).
    static std::optional<std::vector<ByteRange>> parseRangeRequest(const std::string& header,
                                                                  uint64_t contentLength);
    // A URI fit for logs: the query is replaced by its length.
    static std::string redactedURI(const std::string& uri);
    // Empty on a broken escape or an encoded NUL, which no file name can hold.
    static std::optional<std::string> percentDecoded(std::string_view s);

protected:
    // "Class[address]" for log lines; made once, on first use, when the dynamic class is known.
    const std::string& selfDescription() const;
    // Routing hook; the base serves registered files under the document root.
    virtual std::shared_ptr<OVLHTTPResponse> httpResponseForMethod(const std::string& method, const std::string& uri);
    // Header hooks: answer the serialised header block.
    virtual std::string preprocessResponse(OVLHTTPMessage& response);
    virtual std::string preprocessErrorResponse(OVLHTTPMessage& response);
    virtual std::string dateAsString(std::chrono::system_clock::time_point date) const;
    virtual void die();

    std::optional<std::filesystem::path> filePathForURI(const std::string& uri);
    // The base's file answer by resolving the whole path (directories, links the kernel
    // would not follow beneath the root, kernels without the beneath-open).
    std::shared_ptr<OVLHTTPResponse> resolvedFileResponse(const std::string& method, const std::string& uri);
    // Logs a text with the connection as prefix, as the request and header dumps do.
    void logDataContents(const std::string& text) const;
    std::string requestDescription() const;
    static std::string describedRequest(const OVLHTTPMessage& request);

    const OVLHTTPMessage& request() const { return request_; }
    const std::shared_ptr<OVLHTTPResponse>& currentResponse() const { return httpResponse_; }
    const OVLHTTPServerConfig& config() const { return *config_; }
    std::shared_ptr<OVLHTTPServer> server() const { return server_.lock(); }
    bool isRangeAnswer() const { return !ranges_.empty(); }
    bool isMultiRangeAnswer() const { return ranges_.size() > 1; }
    // While the headers are built: the connection closes once this response is sent.
    bool closesAfterResponse() const { return closesAfterResponse_; }

private:
    enum class WriteTag {
        PartialHeader,
        PartialBody,
        ChunkSizeLine,
        ChunkBody,
        ChunkTrailer,
        PartialRangeBody,
        RangesPartHeader,
        PartialRangesBody,
        Complete,       // then the keep-alive rule
        Final,          // then disconnect
    };
    struct BodyPiece {
        platform::Bytes data;
        std::optional<OVLHTTPResponse::FileRegion> file;  // instead of data
        uint64_t size() const { return file ? file->length : data.size(); }
    };
    struct PendingWrite {
        platform::Bytes data;
        std::optional<OVLHTTPResponse::FileRegion> file;  // sent by the kernel instead of data
        size_t size() const { return file ? static_cast<size_t>(file->length) : data.size(); }
        size_t written = 0;
        WriteTag tag;
        bool timed = false;
        uint64_t bodyBytes = 0;
        uint64_t id = 0;
    };

    void startOnStrand();
    void watchPeer();
    // Parses what is buffered; reads more only when no whole head is there yet.
    void readRequestHead();
    void readMore();
    void onHeadBytes(const boost::system::error_code& ec);
    // True when a whole head was taken and handled; false when the connection ended or
    // needs more bytes.
    bool parseBufferedHead();
    void onRequestHeaderComplete();
    void replyToHTTPRequest();
    void sendResponseHeadersAndBody();
    bool acceptRanges(uint64_t length);
    // Reads at most `limit` body bytes and counts them as queued; empty after a read that
    // yielded nothing (already handled).
    std::optional<BodyPiece> readBodyPiece(OVLHTTPResponse& response, uint64_t limit, bool fromFile = false);
    void continuePlainBody();
    void continueSingleRange();
    void continueMultiRange();
    void handleEmptyRead();
    void handleResponseHasAvailableData(const std::shared_ptr<OVLHTTPResponse>& sender);
    void finishResponse();
    bool shouldDie() const;
    void handleError(int status);

    void enqueueWrite(const std::string& text, WriteTag tag, bool timed);
    void enqueueWrite(platform::Bytes data, WriteTag tag, bool timed, uint64_t bodyBytes = 0);
    void enqueueWrite(BodyPiece piece, WriteTag tag, bool timed, uint64_t bodyBytes);
    // Answers bytes written, 0 when the socket is full, -1 after the connection ended.
    ssize_t writeSome();
    void schedulePump();
    void pumpWrites();
    void accountWritten(size_t length);
    void didWrite(const PendingWrite& write);
    void disconnectAfterWrites();
    void disconnect();
    void endHeadDeadline();
    // A request arrived after the server chose to let this connection go: it is answered.
    void keepForItsRequest();
    void updateDeadline();
    platform::Clock::time_point loopNow() const;
    void onDeadline();

    // Gathers the writes a handler queues into one write when it returns.
    class WriteBatch {
    public:
        explicit WriteBatch(OVLHTTPConnectionBase& c) : c_(c), outer_(c.batching_) { c_.batching_ = true; }
        ~WriteBatch() {
            c_.batching_ = outer_;
            if (!outer_) c_.pumpWrites();
        }
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;

    private:
        OVLHTTPConnectionBase& c_;
        bool outer_;
    };

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<const OVLHTTPServerConfig> config_;
    std::weak_ptr<OVLHTTPServer> server_;
    std::string peerHost_;
    uint16_t peerPort_ = 0;

    // Touched on the strand only.
    std::string inbuf_;   // bytes read and not yet parsed start at inStart_
    size_t inStart_ = 0;
    bool started_ = false;
    bool dead_ = false;
    OVLHTTPMessage request_;
    uint32_t numHeaderLines_ = 0;
    bool sentResponseHeaders_ = false;
    std::shared_ptr<OVLHTTPResponse> httpResponse_;
    std::vector<ByteRange> ranges_;
    std::vector<std::string> rangesHeaders_;
    std::string rangesBoundry_;
    std::string rangesClosing_;
    bool closeAfterResponse_ = false;
    bool closesAfterResponse_ = false;
    bool chunked_ = false;
    bool bodyEnded_ = false;  // the last piece of the current body is queued
    size_t rangeIndex_ = 0;
    uint64_t queuedBodyBytes_ = 0;
    std::deque<PendingWrite> outbox_;
    bool writing_ = false;   // waiting for the socket to take more
    bool pumping_ = false;
    bool batching_ = false;
    bool pumpScheduled_ = false;
    bool reading_ = false;
    bool disconnectAfterWrites_ = false;
    uint64_t nextWriteId_ = 1;
    int64_t headDeadline_ = 0;  // loop clock nanoseconds; the whole head must arrive before it

    std::atomic<bool> awaitingRequest_{true};
    std::atomic<int64_t> writeWaitingSince_{0};  // loop clock nanoseconds; 0: no write waits
    std::atomic<int64_t> idleSince_{0};          // loop clock nanoseconds of the last answer; 0: none yet
    std::atomic<int64_t> deadline_{0};           // loop clock nanoseconds; 0: none
    std::atomic<bool> evicted_{false};
    bool evictUnlessRequest_ = false;  // strand only: evicted while bytes were unread
    mutable std::mutex closeMutex_;  // the descriptor is closed while another thread asks about it
    mutable std::once_flag selfDescriptionOnce_;
    mutable std::string selfDescription_;
};

}  // namespace orv
