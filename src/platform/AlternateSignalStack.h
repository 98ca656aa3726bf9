#pragma once

#include <cstddef>

namespace orv::platform {

// A stack of its own for signal handlers on the calling thread, for the guard's life. The
// alternate stack is per thread: without one, a thread that overflows its stack dies before
// the crash handler can write its report. Construct it first thing in a thread's function
// and let it die last; a thread that already has one keeps it.
class AlternateSignalStack {
public:
    static constexpr size_t kSize = 64 * 1024;

    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

    // This guard installed the thread's alternate stack.
    bool installed() const { return memory_ != nullptr; }

private:
    void* memory_ = nullptr;
    size_t size_ = 0;
    void* stack_ = nullptr;
};

}  // namespace orv::platform
