#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace orv {

class SampleProcessor;

// What the capture engine reads of the mirroring engine that owns it.
class CaptureEngineHost {
public:
    virtual ~CaptureEngineHost() = default;
    virtual uint32_t capturedDisplayID() const = 0;
    // -1 mirrors the whole display.
    virtual int64_t capturedWindowNumber() const = 0;
    virtual void setCapturedWindowNumber(int64_t windowNumber) = 0;
    virtual std::shared_ptr<SampleProcessor> sampleProcessor() const = 0;
    // Called on the main loop.
    virtual void stopMirroringWithCompletionBlock(std::function<void()> completion) = 0;
};

}  // namespace orv
