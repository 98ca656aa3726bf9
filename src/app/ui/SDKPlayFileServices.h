#pragma once

#include "app/ui/PlayFileServices.h"

namespace orv {

class AnalyticsTracker;
class Orvanelle_DevicesAndMedia;

// The file tab's services as the application has them: the SDK's devices-and-media object,
// the application's media converter, the HTTP server's media folder and the usage events.
class SDKPlayFileServices final : public PlayFileServices {
public:
    // The converter and the tracker outlive the services; without the media object (its root
    // gone) playback commands do nothing.
    SDKPlayFileServices(Orvanelle_DevicesAndMedia& media, MediaConverter& converter, AnalyticsTracker& analytics);

    void playMedia(const std::string& url, const Device& device, const std::string& location,
                   double duration) override;
    void pauseMedia(const Device& device) override;
    void stopMedia(const Device& device) override;
    void seekMedia(const Device& device, double position) override;

    MediaConverter::CheckResult checkFile(const std::string& path) override;
    bool remuxFileAtPath(const std::string& inputPath, const std::string& outputPath) override;
    bool isConvertingMedia() override;
    bool abortOperation() override;
    void setAbortOperation(bool abort) override;
    std::shared_ptr<void> observeConversionProgress(std::function<void(double)> onProgress) override;

    std::optional<MediaThumbnail> thumbnail(const std::string& path, int maxWidth, int maxHeight) override;
    std::optional<std::filesystem::path> mediaFolder() override;
    void trackUsageEvent(const std::string& action) override;

private:
    std::weak_ptr<Orvanelle_DevicesAndMedia> media_;
    MediaConverter& converter_;
    AnalyticsTracker& analytics_;
};

}  // namespace orv
