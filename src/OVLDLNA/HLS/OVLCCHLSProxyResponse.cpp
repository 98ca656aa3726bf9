/*
 * Answers one proxied request. create checks the signature and starts the fetch, and didFetch
 * stores the bytes and wakes the connection. The connection then reads status, length and data,
 * each under the mutex. Headers wait until the fetch ends, so the length is known when they go
 * out.
 */
#include "OVLDLNA/HLS/OVLCCHLSProxyResponse.h"

#include "OVLDLNA/HLS/HLSProxyDataProvider.h"
#include "OVLDLNA/HLS/HLSm3u8Proxy.h"
#include "OVLDLNA/Server/OVLHTTPConnection.h"

namespace orv {

namespace {
constexpr int kBadGateway = 502;
}

std::shared_ptr<OVLCCHLSProxyResponse> OVLCCHLSProxyResponse::create(
    std::shared_ptr<const HLSm3u8Proxy> proxy, const std::string& encodedURL, std::string serverURL,
    const std::shared_ptr<OVLHTTPConnection>& connection) {
    // Checked here so a URL the proxy did not issue gets no response object and starts no fetch.
    if (!proxy || !proxy->decodeTarget(encodedURL)) return nullptr;
    auto response =
        std::make_shared<OVLCCHLSProxyResponse>(std::move(proxy), encodedURL, std::move(serverURL), connection);
    // Started only after make_shared, because start needs shared_from_this.
    response->start();
    return response;
}

OVLCCHLSProxyResponse::OVLCCHLSProxyResponse(std::shared_ptr<const HLSm3u8Proxy> proxy, std::string encodedURL,
                                             std::string serverURL, const std::shared_ptr<OVLHTTPConnection>& connection)
    : proxy_(std::move(proxy)),
      encodedURL_(std::move(encodedURL)), serverURL_(std::move(serverURL)), connection_(connection) {}

void OVLCCHLSProxyResponse::start() {
    std::weak_ptr<OVLCCHLSProxyResponse> weak = std::static_pointer_cast<OVLCCHLSProxyResponse>(shared_from_this());
    HLSProxyDataProvider::proxyURL(*proxy_, serverURL_, encodedURL_, [weak](std::optional<platform::Bytes> data) {
        // A response dropped before the fetch ends simply discards the result.
        if (auto self = weak.lock()) self->didFetch(std::move(data));
    });
}

void OVLCCHLSProxyResponse::didFetch(std::optional<platform::Bytes> data) {
    std::shared_ptr<OVLHTTPConnection> connection;
    {
        std::lock_guard lock(mutex_);
        fetched_ = true;
        failed_ = !data;
        if (data) data_ = std::move(*data);
        connection = connection_.lock();
    }
    // Called outside the lock, because the connection reads back through methods that take the
    // same mutex.
    if (connection) connection->responseHasAvailableData(shared_from_this());
}

bool OVLCCHLSProxyResponse::delayResponseHeaders() {
    std::lock_guard lock(mutex_);
    return !fetched_;
}

int OVLCCHLSProxyResponse::status() {
    std::lock_guard lock(mutex_);
    return failed_ ? kBadGateway : 200;
}

uint64_t OVLCCHLSProxyResponse::contentLength() {
    std::lock_guard lock(mutex_);
    if (!fetched_) return kUnboundedLength;
    // After a failed fetch data_ is empty, so the 502 carries no body and isDone holds at once.
    return data_.size() - handedOut_;
}

platform::Bytes OVLCCHLSProxyResponse::readDataOfLength(uint64_t length) {
    std::lock_guard lock(mutex_);
    // Reads from the front; asking past the end yields only what remains, and nothing once all of
    // it is out.
    const size_t n = size_t(std::min<uint64_t>(length, data_.size() - handedOut_));
    platform::Bytes out(data_.begin() + long(handedOut_), data_.begin() + long(handedOut_ + n));
    handedOut_ += n;
    return out;
}

bool OVLCCHLSProxyResponse::isDone() {
    std::lock_guard lock(mutex_);
    return fetched_ && handedOut_ >= data_.size();
}

void OVLCCHLSProxyResponse::connectionDidClose() {
    std::lock_guard lock(mutex_);
    connection_.reset();
}

}  // namespace orv
