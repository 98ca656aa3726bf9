#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLModel/OVLRendererDevice.h"
#include "app/ui/PlayFileServices.h"
#include "fakes/CallLog.h"
#include "platform/Observable.h"

namespace orv::fakes {

// A gate a background call waits at until the test opens it.
class Gate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Also returns once `giveUp` holds, checked every few milliseconds.
    template <class F>
    void pass(F giveUp) {
        std::unique_lock lock(mutex_);
        reached_ = true;
        while (!open_ && !giveUp()) changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
    bool reached() const {
        std::lock_guard lock(mutex_);
        return reached_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool reached_ = false;
};

// The SDK's play front and the media converter as the file tab sees them. The converter part
// behaves like MediaConverter where the tab depends on it: a copy clears the abort flag when it
// starts, reports progress, stops at an abort, and here leaves its output behind whatever the
// outcome, so that the tab's own clean-up shows.
class FakePlayFileServices final : public PlayFileServices {
public:
    explicit FakePlayFileServices(std::filesystem::path folder) : folder_(std::move(folder)) {}

    CallLog log;
    // Probe answers by path; unknown paths are not media.
    std::map<std::string, MediaConverter::CheckResult> probes;
    std::optional<MediaThumbnail> thumbnailAnswer;
    bool remuxSucceeds = true;
    Gate probeGate;
    Gate remuxGate;  // waited at after the first progress report
    std::atomic<int> thumbnails{0};
    std::atomic<bool> noFolder{false};

    static MediaConverter::CheckResult video(int64_t seconds, bool audio = true) {
        MediaConverter::CheckResult r;
        r.isVideoFile = true;
        r.isSupported = true;
        r.duration = seconds * 1000000;
        r.hasAudioStream = audio;
        return r;
    }

    void playMedia(const std::string& url, const Device& device, const std::string& location,
                   double duration) override {
        log.add(fmt::format("play {} on {} from {} ({} s)", url, name(device), location, duration));
    }
    void pauseMedia(const Device& device) override { log.add("pause " + name(device)); }
    void stopMedia(const Device& device) override { log.add("stop " + name(device)); }
    void seekMedia(const Device& device, double position) override {
        log.add(fmt::format("seek on {} to {:.1f}", name(device), position));
    }

    MediaConverter::CheckResult checkFile(const std::string& path) override {
        probeGate.pass([] { return false; });
        log.add("probe " + std::filesystem::path(path).filename().string());
        auto it = probes.find(path);
        return it == probes.end() ? MediaConverter::CheckResult{} : it->second;
    }

    bool remuxFileAtPath(const std::string& inputPath, const std::string& outputPath) override {
        converting_ = true;
        abort_ = false;
        log.add("remux " + std::filesystem::path(inputPath).filename().string());
        std::ofstream(outputPath) << "partial copy";
        progress_.set(0.25);
        remuxGate.pass([this] { return abort_.load(); });
        bool ok = remuxSucceeds && !abort_.load();
        if (ok) progress_.set(1.0);
        converting_ = false;
        return ok;
    }
    bool isConvertingMedia() override { return converting_.load(); }
    bool abortOperation() override { return abort_.load(); }
    void setAbortOperation(bool abort) override { abort_ = abort; }
    std::shared_ptr<void> observeConversionProgress(std::function<void(double)> onProgress) override {
        using Subscription = platform::Observable<double>::Subscription;
        return std::make_shared<Subscription>(progress_.subscribe(std::move(onProgress)));
    }

    std::optional<MediaThumbnail> thumbnail(const std::string&, int, int) override {
        ++thumbnails;
        return thumbnailAnswer;
    }
    std::optional<std::filesystem::path> mediaFolder() override {
        if (noFolder) return std::nullopt;
        return folder_;
    }
    void trackUsageEvent(const std::string& action) override { log.add("event " + action); }

private:
    static std::string name(const Device& device) {
        return device ? device->friendlyName().value_or("?") : std::string("nobody");
    }

    std::filesystem::path folder_;
    std::atomic<bool> converting_{false};
    std::atomic<bool> abort_{false};
    platform::Observable<double> progress_{0.0};
};

}  // namespace orv::fakes
