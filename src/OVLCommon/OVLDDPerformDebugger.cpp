/*
 * Wraps a call posted to a run loop, or scheduled after a delay, in a recorder holding descriptive
 * target, selector and argument strings plus the stack captured when the call was scheduled. While
 * the recorder runs, its description is published through currentDescription. The DDPerformDebug
 * environment variable switches recording on; it is read once and cached in gEnabled. When
 * recording is off the call goes to the loop directly, with no recorder.
 */
#include "OVLCommon/OVLDDPerformDebugger.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "OVLCommon/OVLCommon.h"

namespace orv {

namespace {
// Null while no recorded call is running.
std::atomic<const char*> gCurrentDescription{nullptr};
std::atomic<int> gEnabled{-1};  // -1: not read yet
}  // namespace

OVLDDPerformDebugger::OVLDDPerformDebugger(std::string target, std::string selector, std::string argument,
                                           platform::RunLoop::Task call)
    : target_(std::move(target)), selector_(std::move(selector)), argument_(std::move(argument)),
      call_(std::move(call)) {
    // Taken in the constructor, on the thread that schedules the call, so the stack shows who
    // posted it rather than the loop that runs it.
    frames_ = ::backtrace(callstack_, kMaxFrames);
}

void OVLDDPerformDebugger::perform() {
    const std::string text = description();
    // The exchange and the later store bring back the outer description when recorded calls nest;
    // the published pointer is valid only while call_ runs, since text lives in this frame.
    const char* previous = gCurrentDescription.exchange(text.c_str());
    call_();
    gCurrentDescription.store(previous);
}

std::string OVLDDPerformDebugger::backtrace() const {
    std::string out;
    // backtrace_symbols allocates one block for all the strings, released with a single free; null
    // gives an empty string.
    char** symbols = ::backtrace_symbols(callstack_, frames_);
    if (!symbols) return out;
    for (int i = 0; i < frames_; ++i) out += fmt::format("{}\n", symbols[i]);
    std::free(symbols);
    return out;
}

std::string OVLDDPerformDebugger::description() const {
    return fmt::format("<OVLDDPerformDebugger {}: target: <{}>, selector: <{}>, argument: <{}>\n{}",
                       static_cast<const void*>(this), target_, selector_, argument_, backtrace());
}

bool OVLDDPerformDebugger::isEnabled() {
    int enabled = gEnabled.load();
    // Two threads may both read the variable the first time; both then store the same value.
    if (enabled < 0) {
        enabled = OVLCommon::EnvironmentVariableEnabled("DDPerformDebug") ? 1 : 0;
        gEnabled.store(enabled);
    }
    return enabled == 1;
}

#ifdef ORV_TESTING
void OVLDDPerformDebugger::setEnabledForTesting(bool enabled) { gEnabled.store(enabled ? 1 : 0); }
#endif

const char* OVLDDPerformDebugger::currentDescription() { return gCurrentDescription.load(); }

void OVLDDPerformDebugger::dd_performOnLoop(platform::RunLoop& loop, std::string target, std::string selector,
                                            std::string argument, platform::RunLoop::Task call, bool waitUntilDone) {
    if (!isEnabled()) {
        if (waitUntilDone) loop.postAndWait(std::move(call));
        else loop.post(std::move(call));
        return;
    }
    auto recorder = std::make_shared<OVLDDPerformDebugger>(std::move(target), std::move(selector),
                                                           std::move(argument), std::move(call));
    // The lambda holds the recorder by shared_ptr, keeping it alive until the loop has run it.
    if (waitUntilDone) loop.postAndWait([recorder] { recorder->perform(); });
    else loop.post([recorder] { recorder->perform(); });
}

platform::TimerHandle OVLDDPerformDebugger::dd_performAfterDelay(platform::RunLoop& loop,
                                                                 platform::RunLoop::duration delay,
                                                                 std::string target, std::string selector,
                                                                 std::string argument, platform::RunLoop::Task call) {
    if (!isEnabled()) return loop.scheduleAfter(delay, std::move(call));
    auto recorder = std::make_shared<OVLDDPerformDebugger>(std::move(target), std::move(selector),
                                                           std::move(argument), std::move(call));
    // The returned handle is the loop's own timer handle, so callers can treat it as for an
    // unrecorded call.
    return loop.scheduleAfter(delay, [recorder] { recorder->perform(); });
}

}  // namespace orv
