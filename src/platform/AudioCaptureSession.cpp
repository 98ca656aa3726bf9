/*
 * Connects a record stream to an AAC encoder. The stream's data callback copies each PCM block and
 * posts it to the output's queue, where the encoder turns it into samples for the output handler.
 * mutex_ guards only which input and output the session holds and the running flag. Calls into the
 * sound server happen outside the lock, so methods check the state again after relocking. The
 * output lives in a shared struct with an atomic enabled flag, and queued work holds a reference
 * to it. Removing the output therefore stops delivery without freeing what pending tasks still
 * use.
 */
#include "platform/AudioCaptureSession.h"

#include <atomic>
#include <vector>

#include "platform/AacEncoder.h"
#include "platform/PulseRecordStream.h"
#include "platform/RunLoop.h"

namespace orv::platform {

// Lives as long as queued sound still needs it.
struct AudioCaptureSession::Output {
    OutputSettings settings;
    RunLoop* queue = nullptr;
    SampleHandler onSample;
    DropHandler onDrop;
    std::unique_ptr<AacEncoder> encoder;  // used on `queue` only
    // Cleared on removal; the callbacks and queued tasks check it before encoding or reporting a
    // drop.
    std::atomic<bool> enabled{true};
};

AudioCaptureSession::AudioCaptureSession(Clock& clock, std::string server)
    : clock_(clock), server_(std::move(server)) {}

AudioCaptureSession::~AudioCaptureSession() {
    stopRunning();
    removeAllOutputs();
    removeAllInputs();
}

// The sound server is talked to with mutex_ released: it only guards which input and
// output the session has, so readers never wait for the server.
bool AudioCaptureSession::addInput(const std::string& sourceName) {
    // One input at most. The source is checked on a fresh connection before the lock is taken.
    if (sourceName.empty() || hasInput()) return false;
    std::shared_ptr<PulseRecordStream> stream = PulseRecordStream::connect(server_, clock_);
    if (!stream || !stream->sourceExists(sourceName)) return false;
    {
        std::lock_guard lock(mutex_);
        // Another input that came meanwhile wins; ours goes after the lock is released.
        if (input_) return false;
        input_ = std::move(stream);
        sourceName_ = sourceName;
    }
    return true;
}

bool AudioCaptureSession::addOutput(const OutputSettings& settings, RunLoop& queue, SampleHandler onSample,
                                    DropHandler onDrop) {
    std::lock_guard lock(mutex_);
    // Only AAC output is accepted, and only one output at a time.
    if (output_ || settings.formatID != kAudioFormatMPEG4AAC) return false;
    auto output = std::make_shared<Output>();
    output->settings = settings;
    output->queue = &queue;
    output->onSample = std::move(onSample);
    output->onDrop = std::move(onDrop);
    // The encoder's callback holds a raw pointer, which is enough because the encoder lives inside
    // the Output it points to.
    Output* raw = output.get();
    output->encoder = AacEncoder::create(settings.sampleRate, settings.channels, settings.bitRate,
                                         [raw](AudioSampleBuffer sample) {
                                             if (raw->enabled.load() && raw->onSample) raw->onSample(sample);
                                         });
    if (!output->encoder) return false;
    output_ = std::move(output);
    return true;
}

bool AudioCaptureSession::hasInput() const {
    std::lock_guard lock(mutex_);
    return input_ != nullptr;
}

bool AudioCaptureSession::hasOutput() const {
    std::lock_guard lock(mutex_);
    return output_ != nullptr;
}

bool AudioCaptureSession::startRunning() {
    std::shared_ptr<PulseRecordStream> input;
    std::shared_ptr<Output> out;
    std::string sourceName;
    {
        std::lock_guard lock(mutex_);
        if (running_) return true;
        input = input_;
        out = output_;
        sourceName = sourceName_;
    }
    if (input && out) {
        std::weak_ptr<Output> weakOutput = out;
        const int channels = out->settings.channels;
        // Runs on the stream's side. Copying the block lets it outlive this call while it waits on
        // the queue.
        auto onData = [weakOutput, channels](const int16_t* pcm, size_t frames, uint64_t captureTime) {
            auto output = weakOutput.lock();
            if (!output || !output->enabled.load()) return;
            std::vector<int16_t> copy(pcm, pcm + frames * size_t(channels));
            // The posted task holds the Output strongly. If the output is removed in between, the
            // encoder stays alive until the task runs and finds enabled false.
            output->queue->post([output, copy = std::move(copy), frames, captureTime] {
                if (output->enabled.load()) output->encoder->encode(copy.data(), frames, captureTime);
            });
        };
        auto onOverflow = [weakOutput] {
            auto output = weakOutput.lock();
            if (!output || !output->onDrop) return;
            output->queue->post([output] {
                if (output->enabled.load()) output->onDrop();
            });
        };
        if (!input->start(sourceName, out->settings.sampleRate, channels, onData, onOverflow)) return false;
    }
    bool replaced = false;
    {
        std::lock_guard lock(mutex_);
        // Compares the pointers taken before the unlocked start; any difference means an input or
        // output was added or removed meanwhile.
        replaced = input_ != input || output_ != out;
        if (!replaced) running_ = true;
    }
    // Removed while it started: nothing stops it any more but us.
    if (replaced) {
        if (input) input->stop();
        return false;
    }
    return true;
}

void AudioCaptureSession::stopRunning() {
    std::shared_ptr<PulseRecordStream> input;
    {
        std::lock_guard lock(mutex_);
        input = input_;
        // running_ is cleared under the lock, and the stream is then stopped outside it.
        running_ = false;
    }
    if (input) input->stop();
}

bool AudioCaptureSession::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void AudioCaptureSession::removeAllInputs() {
    std::shared_ptr<PulseRecordStream> input;
    {
        std::lock_guard lock(mutex_);
        input = std::move(input_);
        sourceName_.clear();
    }
    if (input) input->stop();
}

void AudioCaptureSession::removeAllOutputs() {
    std::shared_ptr<PulseRecordStream> input;
    {
        std::lock_guard lock(mutex_);
        input = input_;
        // Disabling before the reset keeps tasks still on the queue from encoding, even though
        // they keep the Output alive.
        if (output_) output_->enabled.store(false);
        output_.reset();
    }
    // The input stays added, but its stream is stopped.
    if (input) input->stop();
}

}  // namespace orv::platform
