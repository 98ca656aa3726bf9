#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/pipeline/MediaConverter.h"
#include "app/pipeline/MediaThumbnail.h"

namespace orv {

class OVLRendererDevice;

// What the file tab asks of the SDK's play front, the media converter and the application.
// SDKPlayFileServices is the application's; tests put fakes in its place.
class PlayFileServices {
public:
    using Device = std::shared_ptr<OVLRendererDevice>;

    virtual ~PlayFileServices() = default;

    // ---- the SDK's play front; `url` is a file URL that the SDK serves itself ----
    virtual void playMedia(const std::string& url, const Device& device, const std::string& location,
                           double duration) = 0;
    // A toggle: pauses or resumes.
    virtual void pauseMedia(const Device& device) = 0;
    virtual void stopMedia(const Device& device) = 0;
    virtual void seekMedia(const Device& device, double position) = 0;

    // ---- the converter; checkFile and remuxFileAtPath run on the caller's thread ----
    virtual MediaConverter::CheckResult checkFile(const std::string& path) = 0;
    virtual bool remuxFileAtPath(const std::string& inputPath, const std::string& outputPath) = 0;
    virtual bool isConvertingMedia() = 0;
    virtual bool abortOperation() = 0;
    virtual void setAbortOperation(bool abort) = 0;
    // `onProgress` runs on the converting thread with 0...1; it lasts as long as the holder.
    virtual std::shared_ptr<void> observeConversionProgress(std::function<void(double)> onProgress) = 0;

    // ---- the application ----
    // Runs on any thread.
    virtual std::optional<MediaThumbnail> thumbnail(const std::string& path, int maxWidth, int maxHeight) = 0;
    // The folder the HTTP server's copies are made in; empty when it cannot be made.
    virtual std::optional<std::filesystem::path> mediaFolder() = 0;
    virtual void trackUsageEvent(const std::string& action) = 0;
};

}  // namespace orv
