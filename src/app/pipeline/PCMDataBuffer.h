#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv {

// A stretch of 16-bit PCM placed by time: the bytes from the start up to the duration
// end - start hold sound, the rest is zero (silence).
class PCMDataBuffer {
public:
    static constexpr uint64_t kBytesPerChannel = 819'200;

    PCMDataBuffer(uint64_t startCaptureTime, int32_t numberChannels);
    // Holds `data` at its start (cut to the buffer's size); it ends where the data ends.
    PCMDataBuffer(uint64_t startCaptureTime, double sampleRate, int32_t numberChannels, const uint8_t* data,
                  size_t size);

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    uint64_t maxSize() const { return bytes_.size(); }
    uint64_t startCaptureTime() const { return startCaptureTime_; }
    void setStartCaptureTime(uint64_t time) { startCaptureTime_ = time; }
    uint64_t endCaptureTime() const { return endCaptureTime_; }
    void setEndCaptureTime(uint64_t time) { endCaptureTime_ = time; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t startCaptureTime_;
    uint64_t endCaptureTime_;
};

}  // namespace orv
