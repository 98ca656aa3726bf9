/*
 * Builds zeroed PCM buffers of kBytesPerChannel bytes per channel and can copy captured data into
 * their start, setting the end time from the bytes actually copied.
 */
#include "app/pipeline/PCMDataBuffer.h"

#include <algorithm>
#include <cstring>

#include "app/pipeline/AudioManagerPCM.h"

namespace orv {

PCMDataBuffer::PCMDataBuffer(uint64_t startCaptureTime, int32_t numberChannels)
    : bytes_(size_t(std::max(numberChannels, 1)) * kBytesPerChannel, 0),
      startCaptureTime_(startCaptureTime),
      endCaptureTime_(startCaptureTime) {}

PCMDataBuffer::PCMDataBuffer(uint64_t startCaptureTime, double sampleRate, int32_t numberChannels,
                             const uint8_t* data, size_t size)
    : PCMDataBuffer(startCaptureTime, numberChannels) {
    // Data beyond the buffer is cut, and the end time counts only the bytes kept.
    size = std::min<size_t>(size, bytes_.size());
    if (data && size) std::memcpy(bytes_.data(), data, size);
    endCaptureTime_ = startCaptureTime +
                      AudioManagerPCM::durationNSecRepresentedByBytes(size, uint32_t(numberChannels), sampleRate);
}

}  // namespace orv
