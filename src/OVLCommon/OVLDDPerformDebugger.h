#pragma once

#include <memory>
#include <string>

#include "platform/RunLoop.h"

namespace orv {

// Debugging aid: a deferred call made through dd_performOnLoop/dd_performAfterDelay keeps
// the call stack of whoever scheduled it, and while it runs its description is published in
// one global pointer (currentDescription) for a debugger or crash report. Switched on only by
// the environment variable DDPerformDebug set to "1" or "YES"; otherwise the calls go to the
// loop unchanged.
class OVLDDPerformDebugger {
public:
    static constexpr int kMaxFrames = 128;

    OVLDDPerformDebugger(std::string target, std::string selector, std::string argument, platform::RunLoop::Task call);

    void perform();
    std::string backtrace() const;
    std::string description() const;

    static bool isEnabled();
    static void dd_performOnLoop(platform::RunLoop& loop, std::string target, std::string selector,
                                 std::string argument, platform::RunLoop::Task call, bool waitUntilDone);
    static platform::TimerHandle dd_performAfterDelay(platform::RunLoop& loop, platform::RunLoop::duration delay,
                                                      std::string target, std::string selector, std::string argument,
                                                      platform::RunLoop::Task call);
    // Description of the recorded call running now, or null.
    static const char* currentDescription();

#ifdef ORV_TESTING
    static void setEnabledForTesting(bool enabled);
#endif

private:
    std::string target_;
    std::string selector_;
    std::string argument_;
    platform::RunLoop::Task call_;
    void* callstack_[kMaxFrames];
    int frames_ = 0;
};

}  // namespace orv
