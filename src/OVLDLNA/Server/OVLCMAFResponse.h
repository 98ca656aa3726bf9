#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "OVLDLNA/Server/OVLHTTPResponse.h"
#include "OVLDLNA/Server/OVLStreamingDelegate.h"

namespace orv {

class OVLHTTPConnectionBase;

// The live mirroring stream of the "/spiegel" route: pulls CMAF fragments from the SDK
// delegate, frames each one (`CMAFChunkFrame`), scrambles the frame and hands it to the
// connection. One pull is outstanding at most, and the next is asked only when the
// previous frame has been read out, so the receiver's reading paces the engine. A pull
// answered with anything but a fragment ends the stream.
class OVLCMAFResponse : public OVLHTTPResponse {
public:
    // Shared with the receiver application, which undoes the scrambling the same way.
    static constexpr uint8_t kScrambleKey = 0x5C;
    // What the socket keeps unsent: a slow receiver's backlog waits in the engine instead.
    static constexpr int kMaxUnsentSocketBytes = 64 * 1024;
    using DelegateProvider = std::function<std::shared_ptr<OVLStreamingDelegate>()>;

    // `chunked`: an endless stream; otherwise the response is done after one frame.
    OVLCMAFResponse(std::weak_ptr<OVLHTTPConnectionBase> connection, bool chunked, DelegateProvider delegate);

    uint64_t contentLength() override { return kUnboundedLength; }
    uint64_t offset() override { return 0; }
    void setOffset(uint64_t) override {}
    platform::Bytes readDataOfLength(uint64_t length) override;
    bool isDone() override;
    void connectionDidClose() override;

    bool chunked() const { return chunked_; }
    int64_t totalSendData() const;

    static platform::Bytes DataToXOR(const platform::Bytes& data);

private:
    void didReadFragment(CMAFPullStatus status, CMAFFragment fragment);

    const bool chunked_;
    const DelegateProvider delegate_;
    mutable std::mutex mutex_;  // the completion runs on the delegate's queue
    std::weak_ptr<OVLHTTPConnectionBase> connection_;
    int64_t totalSendData_ = 0;
    bool doneFlag_ = false;
    bool pullOutstanding_ = false;
    bool ended_ = false;
    bool started_ = false;
    platform::Bytes availableData_;
    size_t availableOffset_ = 0;
};

}  // namespace orv
