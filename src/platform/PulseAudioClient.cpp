/*
 * Blocking wrapper over PulseAudio's asynchronous client API, owning a private mainloop and
 * context. connect builds the client and runs start, returning null unless the context reaches the
 * ready state within the timeout. Each request starts a pa_operation whose callback writes into a
 * Result struct on the caller's stack; waitFor then pumps the loop until that struct reports done,
 * the deadline passes or the context fails. Unfinished operations are cancelled there before the
 * stack struct goes away. lastError_ holds the latest failure reason set through fail or waitFor.
 */
#include "platform/PulseAudioClient.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/volume.h>

#include <cmath>

namespace orv::platform {

namespace {

// Filled by successCallback for requests whose answer is only a success flag.
struct SuccessResult {
    bool done = false;
    bool success = false;
};

void successCallback(pa_context*, int success, void* userdata) {
    auto* result = static_cast<SuccessResult*>(userdata);
    result->success = success != 0;
    result->done = true;
}

pa_cvolume makeVolume(double volume, uint8_t channels) {
    pa_cvolume cv;
    const double clamped = std::max(0.0, volume);
    pa_cvolume_set(&cv, channels ? channels : 2, pa_volume_t(std::lround(clamped * PA_VOLUME_NORM)));
    return cv;
}

// Inverse of makeVolume over the channel average: a volume averaging 32768 reads as 0.5.
double averageVolume(const pa_cvolume& volume) { return double(pa_cvolume_avg(&volume)) / PA_VOLUME_NORM; }

}  // namespace

PulseAudioClient::PulseAudioClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

std::unique_ptr<PulseAudioClient> PulseAudioClient::connect(std::chrono::milliseconds timeout) {
    std::unique_ptr<PulseAudioClient> client(new PulseAudioClient(timeout));
    if (!client->start()) return nullptr;
    return client;
}

// The context is disconnected and released before the mainloop it runs on is freed.
PulseAudioClient::~PulseAudioClient() {
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
}

// Appends the server's error text when the context has a nonzero error code.
void PulseAudioClient::fail(const std::string& what) {
    lastError_ = what;
    if (context_) {
        const int error = pa_context_errno(context_);
        if (error) lastError_ += std::string(": ") + pa_strerror(error);
    }
}

// Either step can fail before a context exists, so those failures leave lastError_ unchanged.
bool PulseAudioClient::start() {
    loop_ = pa_mainloop_new();
    if (!loop_) return false;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Orvanelle");
    if (!context_) return false;
    // NOAUTOSPAWN: only a sound server that is already running can be reached; none is started.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail("cannot connect to the sound server");
        return false;
    }
    bool failed = false;
    // Waits until the state is ready or no longer good (failed or terminated); `failed` records
    // which of the two ended the wait.
    const bool ready = waitFor(
        [&] {
            const pa_context_state_t state = pa_context_get_state(context_);
            failed = !PA_CONTEXT_IS_GOOD(state);
            return state == PA_CONTEXT_READY || failed;
        },
        nullptr);
    if (!ready || failed) {
        fail("cannot connect to the sound server");
        return false;
    }
    return true;
}

// The deadline is fresh on each call. done is checked once before polling, so an already satisfied
// condition returns at once.
bool PulseAudioClient::waitFor(const std::function<bool()>& done, pa_operation* operation) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool finished = done();
    while (!finished) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // One hand-driven loop iteration: poll at most the remaining time, then dispatch, which is
        // where the request callbacks run.
        if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0)
            break;
        finished = done();
        // A broken context ends the wait early instead of running out the clock.
        if (!finished && context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
    }
    if (operation) {
        // Cancelling an unfinished operation keeps its callback from writing later into the
        // caller's stack Result; the reference is dropped in every case.
        if (!finished) pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    // An earlier error message is kept; the timeout text is used only when none is set.
    if (!finished && lastError_.empty()) lastError_ = "no answer from the sound server";
    return finished;
}

// `start` receives the SuccessResult address as userdata and returns the operation, or null when
// the request could not be sent.
bool PulseAudioClient::runSuccessOperation(const std::function<pa_operation*(void* userdata)>& start) {
    SuccessResult result;
    pa_operation* operation = start(&result);
    if (!operation) {
        fail("request refused");
        return false;
    }
    if (!waitFor([&] { return result.done; }, operation)) return false;
    if (!result.success) fail("request failed");
    return result.success;
}

std::optional<std::string> PulseAudioClient::defaultSinkName() {
    struct Result {
        bool done = false;
        std::optional<std::string> name;
    } result;
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* r = static_cast<Result*>(userdata);
            // Stays nullopt when the server reports no default sink; a failed request also gives
            // nullopt, with the reason in lastError_.
            if (info && info->default_sink_name) r->name = info->default_sink_name;
            r->done = true;
        },
        &result);
    if (!operation || !waitFor([&] { return result.done; }, operation)) return std::nullopt;
    return result.name;
}

std::optional<std::vector<PulseAudioClient::Sink>> PulseAudioClient::sinks() {
    struct Result {
        bool done = false;
        bool error = false;
        std::vector<Sink> sinks;
    } result;
    pa_operation* operation = pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* r = static_cast<Result*>(userdata);
            // The callback runs once per sink and then once with eol set; a negative eol marks a
            // failed listing, and info is read only while eol is zero.
            if (eol) {
                r->error = eol < 0;
                r->done = true;
                return;
            }
            Sink sink;
            sink.name = info->name ? info->name : "";
            sink.description = info->description ? info->description : "";
            sink.monitorSourceName = info->monitor_source_name ? info->monitor_source_name : "";
            sink.mute = info->mute != 0;
            sink.volume = averageVolume(info->volume);
            sink.channels = info->volume.channels;
            r->sinks.push_back(std::move(sink));
        },
        &result);
    if (!operation || !waitFor([&] { return result.done; }, operation) || result.error) return std::nullopt;
    return std::move(result.sinks);
}

std::optional<std::vector<PulseAudioClient::Source>> PulseAudioClient::sources() {
    struct Result {
        bool done = false;
        bool error = false;
        std::vector<Source> sources;
    } result;
    pa_operation* operation = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* r = static_cast<Result*>(userdata);
            if (eol) {
                r->error = eol < 0;
                r->done = true;
                return;
            }
            Source source;
            source.name = info->name ? info->name : "";
            source.description = info->description ? info->description : "";
            // monitorOfSink is set only for sources that monitor a sink.
            if (info->monitor_of_sink != PA_INVALID_INDEX && info->monitor_of_sink_name)
                source.monitorOfSink = info->monitor_of_sink_name;
            source.mute = info->mute != 0;
            source.volume = averageVolume(info->volume);
            source.channels = info->volume.channels;
            r->sources.push_back(std::move(source));
        },
        &result);
    if (!operation || !waitFor([&] { return result.done; }, operation) || result.error) return std::nullopt;
    return std::move(result.sources);
}

bool PulseAudioClient::setDefaultSink(const std::string& name) {
    return runSuccessOperation([&](void* userdata) {
        return pa_context_set_default_sink(context_, name.c_str(), successCallback, userdata);
    });
}

std::optional<uint32_t> PulseAudioClient::loadModule(const std::string& name, const std::string& arguments) {
    struct Result {
        bool done = false;
        uint32_t index = PA_INVALID_INDEX;
    } result;
    pa_operation* operation = pa_context_load_module(
        context_, name.c_str(), arguments.c_str(),
        [](pa_context*, uint32_t index, void* userdata) {
            auto* r = static_cast<Result*>(userdata);
            r->index = index;
            r->done = true;
        },
        &result);
    if (!operation || !waitFor([&] { return result.done; }, operation)) return std::nullopt;
    // The server answers a failed load with PA_INVALID_INDEX.
    if (result.index == PA_INVALID_INDEX) {
        fail("cannot load " + name);
        return std::nullopt;
    }
    return result.index;
}

bool PulseAudioClient::setSinkMute(const std::string& name, bool mute) {
    return runSuccessOperation([&](void* userdata) {
        return pa_context_set_sink_mute_by_name(context_, name.c_str(), mute, successCallback, userdata);
    });
}

bool PulseAudioClient::setSourceMute(const std::string& name, bool mute) {
    return runSuccessOperation([&](void* userdata) {
        return pa_context_set_source_mute_by_name(context_, name.c_str(), mute, successCallback, userdata);
    });
}

bool PulseAudioClient::setSinkVolume(const std::string& name, double volume, uint8_t channels) {
    // cv is captured by reference and lives until runSuccessOperation returns.
    const pa_cvolume cv = makeVolume(volume, channels);
    return runSuccessOperation([&](void* userdata) {
        return pa_context_set_sink_volume_by_name(context_, name.c_str(), &cv, successCallback, userdata);
    });
}

bool PulseAudioClient::setSourceVolume(const std::string& name, double volume, uint8_t channels) {
    const pa_cvolume cv = makeVolume(volume, channels);
    return runSuccessOperation([&](void* userdata) {
        return pa_context_set_source_volume_by_name(context_, name.c_str(), &cv, successCallback, userdata);
    });
}

}  // namespace orv::platform
