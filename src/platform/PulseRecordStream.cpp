/*
 * Records 16-bit little-endian PCM from a named source through libpulse's threaded main loop.
 * connect creates the loop and context, starts the loop's thread and blocks under the loop lock
 * until the context is ready. start then opens a record stream asking for 20 ms fragments, waits
 * for it to become ready, and restarts the clock of a null sink whose monitor is being recorded.
 * The state callbacks only signal the loop, which wakes whichever call is blocked in
 * pa_threaded_mainloop_wait. The read and overflow callbacks run on libpulse's thread and pass on
 * to the handlers stored by start.
 */
#include "platform/PulseRecordStream.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cstring>

namespace orv::platform {

namespace {
// Short reads keep sound close to the picture.
constexpr pa_usec_t kFragmentUsec = 20'000;

// Holds libpulse's loop lock for a scope, so every early return unlocks; pa_threaded_mainloop_wait
// gives the lock up while it waits and takes it back before returning.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }

private:
    pa_threaded_mainloop* m_;
};
}  // namespace

// Returning null at any step destroys p, and its destructor releases whatever was created up to
// that point.
std::unique_ptr<PulseRecordStream> PulseRecordStream::connect(const std::string& server, Clock& clock) {
    std::unique_ptr<PulseRecordStream> p(new PulseRecordStream(clock));
    p->mainloop_ = pa_threaded_mainloop_new();
    if (!p->mainloop_) return nullptr;
    p->context_ = pa_context_new(pa_threaded_mainloop_get_api(p->mainloop_), "Orvanelle");
    if (!p->context_) return nullptr;
    pa_context_set_state_callback(p->context_, &PulseRecordStream::onContextState, p.get());
    if (pa_threaded_mainloop_start(p->mainloop_) < 0) return nullptr;
    // The lock stays held between reading the state and waiting, so the loop thread cannot change
    // the state and signal in that gap; the wait releases the lock.
    MainloopLock lock(p->mainloop_);
    // An empty name passes null, leaving the choice of server to libpulse; PA_CONTEXT_NOAUTOSPAWN
    // keeps it from starting one.
    if (pa_context_connect(p->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        return nullptr;
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(p->context_);
        if (state == PA_CONTEXT_READY) break;
        // FAILED or TERMINATED ends the wait, and connect returns null.
        if (!PA_CONTEXT_IS_GOOD(state)) return nullptr;
        pa_threaded_mainloop_wait(p->mainloop_);
    }
    return p;
}

// The context's callback is cleared before disconnecting, so no later signal reaches this object.
// The loop is stopped only after the lock is released, because libpulse forbids stopping it while
// holding its lock.
PulseRecordStream::~PulseRecordStream() {
    stop();
    if (mainloop_) {
        {
            MainloopLock lock(mainloop_);
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
                context_ = nullptr;
            }
        }
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
    } else if (context_) {
        pa_context_unref(context_);
    }
}

// Both state callbacks only wake the waiting thread; that thread reads the new state itself.
void PulseRecordStream::onContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseRecordStream*>(self)->mainloop_, 0);
}

void PulseRecordStream::onStreamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseRecordStream*>(self)->mainloop_, 0);
}

bool PulseRecordStream::sourceExists(const std::string& sourceName) {
    struct Query {
        pa_threaded_mainloop* mainloop;
        bool found = false;
    } query{mainloop_};
    MainloopLock lock(mainloop_);
    pa_operation* op = pa_context_get_source_info_by_name(
        context_, sourceName.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            // Only a call that carries info marks the source as found; the final end-of-list call
            // merely wakes the waiter.
            if (eol == 0 && info) q->found = true;
            pa_threaded_mainloop_signal(q->mainloop, 0);
        },
        &query);
    // A request that cannot be sent counts as the source being absent.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
    pa_operation_unref(op);
    return query.found;
}

bool PulseRecordStream::start(const std::string& sourceName, int sampleRate, int channels, DataHandler onData,
                              OverflowHandler onOverflow) {
    MainloopLock lock(mainloop_);
    // A second start while recording fails and keeps the current stream.
    if (stream_) return false;
    // These are set before the stream exists, because onRead reads channels_ and onData_ as soon
    // as data arrives.
    channels_ = channels;
    onData_ = std::move(onData);
    onOverflow_ = std::move(onOverflow);
    const pa_sample_spec format{PA_SAMPLE_S16LE, uint32_t(sampleRate), uint8_t(channels)};
    pa_stream* s = pa_stream_new(context_, "Orvanelle sound capture", &format, nullptr);
    if (!s) return false;
    pa_stream_set_state_callback(s, &PulseRecordStream::onStreamState, this);
    pa_stream_set_read_callback(s, &PulseRecordStream::onRead, this);
    pa_stream_set_overflow_callback(s, &PulseRecordStream::onOverflow, this);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // Every other field is left to the server; only the fragment size is asked for: 20 ms, e.g.
    // 48000 Hz stereo gives 48000 × 0.02 × 4 = 3840 bytes. PA_STREAM_ADJUST_LATENCY lets the
    // server fit the source's latency to it.
    attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentUsec, &format));
    // The timing flags keep pa_stream_get_latency answerable inside onRead without a round trip to
    // the server.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                         PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(s, sourceName.c_str(), &attr, flags) < 0) {
        pa_stream_unref(s);
        return false;
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
            // The callbacks are cleared before unref, so a stream that failed to connect never
            // calls back into this object.
            pa_stream_set_read_callback(s, nullptr, nullptr);
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_set_overflow_callback(s, nullptr, nullptr);
            pa_stream_unref(s);
            return false;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
    // stream_ is set only once the stream is ready, so isRecording stays false after any failure.
    stream_ = s;
    restartNullSinkClock(sourceName);
    return true;
}

// An idle null sink renders in blocks of its largest latency (2 s) and keeps the timer it
// armed for the next block when a recorder asks for less, so the first sound would arrive
// up to 2 s late, in one burst, with a latency that dates it wrongly. Suspending and
// resuming restarts its clock at the latency now asked for. Only null sinks: other sinks
// are real devices that would be closed and reopened.
void PulseRecordStream::restartNullSinkClock(const std::string& sourceName) {
    struct Query {
        pa_threaded_mainloop* mainloop;
        uint32_t sink = PA_INVALID_INDEX;
        bool nullSink = false;
    } query{mainloop_};
    // A null operation is skipped, which leaves the query at its defaults and ends the method at
    // the next check.
    auto wait = [this](pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
        pa_operation_unref(op);
    };
    wait(pa_context_get_source_info_by_name(
        context_, sourceName.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            // monitor_of_sink holds PA_INVALID_INDEX for a source that is not a monitor, so such
            // sources stop at the next line.
            if (eol == 0 && info) q->sink = info->monitor_of_sink;
            pa_threaded_mainloop_signal(q->mainloop, 0);
        },
        &query));
    if (query.sink == PA_INVALID_INDEX) return;
    wait(pa_context_get_sink_info_by_index(
        context_, query.sink,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol == 0 && info && info->driver && std::strstr(info->driver, "null-sink")) q->nullSink = true;
            pa_threaded_mainloop_signal(q->mainloop, 0);
        },
        &query));
    if (!query.nullSink) return;
    // The success flag is ignored: suspending and resuming are attempted in turn whatever each one
    // answers.
    auto done = [](pa_context*, int, void* userdata) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
    };
    wait(pa_context_suspend_sink_by_index(context_, query.sink, 1, done, mainloop_));
    wait(pa_context_suspend_sink_by_index(context_, query.sink, 0, done, mainloop_));
}

void PulseRecordStream::stop() {
    // Without a loop (a connect that failed early) there is nothing to lock.
    if (!mainloop_) return;
    MainloopLock lock(mainloop_);
    if (!stream_) return;
    // The callbacks are cleared first, so none runs into this object after the stream is released.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

// Runs on libpulse's thread with the loop lock held, and drains everything readable in one call.
void PulseRecordStream::onRead(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    // Two bytes per sample per channel: stereo makes 4-byte frames, so 3840 bytes are 960 frames.
    const size_t frameBytes = size_t(self->channels_) * 2;
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        // Null data with a nonzero size marks a hole in the stream; it is dropped without calling
        // the handler.
        if (data) {
            // For a record stream the latency reaches back to the first byte not yet read:
            // the one we are about to hand on.
            pa_usec_t latency = 0;
            int negative = 0;
            // An unknown or negative latency counts as none.
            if (pa_stream_get_latency(s, &latency, &negative) < 0 || negative) latency = 0;
            const uint64_t now = self->clock_.nowNanos();
            const uint64_t back = uint64_t(latency) * 1000;
            // E.g. a latency of 20000 µs moves the capture time 20 000 000 ns back; a result
            // before the clock's zero is clamped to 0.
            const uint64_t captureTime = now > back ? now - back : 0;
            if (self->onData_) self->onData_(static_cast<const int16_t*>(data), bytes / frameBytes, captureTime);
        }
        // Each successful peek needs a drop to move past its fragment, holes included.
        pa_stream_drop(s);
    }
}

void PulseRecordStream::onOverflow(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    if (self->onOverflow_) self->onOverflow_();
}

}  // namespace orv::platform
