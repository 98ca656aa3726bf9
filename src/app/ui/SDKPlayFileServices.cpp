/*
 * Adapts the play-file services to the SDK facade, the media converter, the thumbnail maker, the
 * HTTP server's root folder and analytics. Transport calls reach the facade through a weak
 * reference and are skipped once it is gone; converter and analytics calls go straight to the
 * references given at construction, which must outlive this object.
 */
#include "app/ui/SDKPlayFileServices.h"

#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AppDelegate.h"

namespace orv {

SDKPlayFileServices::SDKPlayFileServices(Orvanelle_DevicesAndMedia& media, MediaConverter& converter,
                                         AnalyticsTracker& analytics)
    : media_(media.weak_from_this()), converter_(converter), analytics_(analytics) {}

void SDKPlayFileServices::playMedia(const std::string& url, const Device& device, const std::string& location,
                                    double duration) {
    // The locked pointer keeps the facade alive for the whole call.
    if (auto media = media_.lock()) media->actions().playMediaFromLocation(url, device, location, duration);
}

void SDKPlayFileServices::pauseMedia(const Device& device) {
    if (auto media = media_.lock()) media->actions().pauseMediaOnDevice(device);
}

void SDKPlayFileServices::stopMedia(const Device& device) {
    if (auto media = media_.lock()) media->actions().stopMediaOnDevice(device);
}

void SDKPlayFileServices::seekMedia(const Device& device, double position) {
    if (auto media = media_.lock()) media->actions().seekMedia(device, position);
}

MediaConverter::CheckResult SDKPlayFileServices::checkFile(const std::string& path) {
    return converter_.checkFile(path);
}

bool SDKPlayFileServices::remuxFileAtPath(const std::string& inputPath, const std::string& outputPath) {
    return converter_.remuxFileAtPath(inputPath, outputPath);
}

bool SDKPlayFileServices::isConvertingMedia() { return converter_.isConvertingMedia(); }

bool SDKPlayFileServices::abortOperation() { return converter_.abortOperation(); }

void SDKPlayFileServices::setAbortOperation(bool abort) { converter_.setAbortOperation(abort); }

std::shared_ptr<void> SDKPlayFileServices::observeConversionProgress(std::function<void(double)> onProgress) {
    using Subscription = platform::Observable<double>::Subscription;
    // Boxed in a type-erased shared_ptr so callers can hold the subscription without seeing its
    // type.
    return std::make_shared<Subscription>(converter_.currentProgressObservable().subscribe(
        [onProgress = std::move(onProgress)](double progress) { onProgress(progress); }));
}

std::optional<MediaThumbnail> SDKPlayFileServices::thumbnail(const std::string& path, int maxWidth, int maxHeight) {
    return MediaThumbnail::makeForFile(path, maxWidth, maxHeight);
}

// Returned as is, so it is empty whenever the application gives no server root.
std::optional<std::filesystem::path> SDKPlayFileServices::mediaFolder() { return AppDelegate::httpServerRootDirectory(); }

void SDKPlayFileServices::trackUsageEvent(const std::string& action) {
    AppDelegate::trackGoogleAnalyticsEventWithAction(analytics_, action, std::nullopt);
}

}  // namespace orv
