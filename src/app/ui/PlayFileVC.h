#pragma once

#include <QCoreApplication>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/PlayFileServices.h"
#include "app/ui/TabViewSubviewController.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/RunLoop.h"

class QWidget;

namespace Ui {
class PlayFileVC;
}

namespace orv {

class DMRManager;
class OVLRendererDevice;
class Orvanelle_DevicesAndMedia;

namespace platform {
class SerialQueue;
}

// The file-playback tab. The user picks or drops a movie file; the tab probes it against the
// current receiver, copies it into MP4 in the HTTP server's media folder when the receiver
// cannot take it as it is, and plays, pauses, seeks and stops it through the SDK facade,
// following the facade's published transport state.
//
// Everything runs on the main loop except the probe and the copy, which run one after the
// other on the tab's own background queue and report back to the main loop.
class PlayFileVC : public TabViewSubviewController {
    Q_DECLARE_TR_FUNCTIONS(PlayFileVC)

public:
    using Device = std::shared_ptr<OVLRendererDevice>;
    using Completion = std::function<void()>;
    // Shows the receiver app's installation guidance in the popover.
    using InstallationPrompt = std::function<void(const Device&)>;
    // Runs the open panel modally; answers the chosen file's path.
    using OpenPanel = std::function<std::optional<std::string>()>;

    static constexpr std::chrono::milliseconds kStartPlaybackDelay{100};
    static constexpr std::chrono::seconds kControlsRefreshDelay{10};
    // Cast receivers need this long after a stop before they take the next file.
    static constexpr std::chrono::seconds kCastNextFileDelay{4};
    static constexpr std::chrono::seconds kSeekDebounce{1};
    // A receiver that never reports the stop must not keep the shell waiting for ever.
    static constexpr std::chrono::seconds kStopConfirmationTimeout{5};
    static constexpr const char* kPlayImage = ":/images/button-play.png";
    static constexpr const char* kPauseImage = ":/images/button-pause.png";

    // `media` and `receivers` outlive the tab.
    // A null `center`: no dropped file is heard of.
    PlayFileVC(platform::RunLoop& mainLoop, platform::NotificationCenter* center, Orvanelle_DevicesAndMedia& media,
               DMRManager& receivers, std::shared_ptr<PlayFileServices> services,
               InstallationPrompt installationPrompt = nullptr);
    ~PlayFileVC() override;

    // ---- asked by the shell ----
    Kind kind() const override { return Kind::PlayFile; }
    QWidget* view() override { return view_.get(); }
    std::optional<std::string> appStatusDescription() override;
    // Made when the tab is selected, the tab observes until it goes: a stop it waits for
    // must be heard also while the popover is closed.
    void viewWillAppear() override;
    bool isPlayingFile() const override { return isPlayingFile_.get(); }
    platform::Observable<bool>& isPlayingFileObservable() { return isPlayingFile_; }
    // Every completion given runs once, when the receiver reports the stop or at the latest
    // after kStopConfirmationTimeout; at once when no file plays.
    void stopPlayingFileWithCompletionBlock(Completion completion) override;
    void deleteTemporaryMediaFiles() override;
    void reportMediaFilePlaybackErrorWithMessage(const std::string& message) override;

    // ---- the user's actions ----
    void showOpenMediaFilePanel();
    void setTrackPosition();
    void playOrPauseFile();
    void stopPlayingFile();
    // A file URL ("file://...") or an absolute path.
    void playFileAt(const std::string& fileURL);

    void setOpenPanel(OpenPanel panel) { openPanel_ = std::move(panel); }

    // ---- state, for the shell and tests ----
    std::optional<std::string> mediaFilePath() const { return mediaFilePath_; }
    std::optional<std::string> dlnaFilePath() const { return dlnaFilePath_; }
    double mediaFileDuration() const { return mediaFileDuration_; }
    const std::vector<std::string>& temporaryRemuxedFiles() const { return temporaryRemuxedFiles_; }
    bool isSeekPending() const { return trackPositionSeekTimer_.isValid(); }
    bool isPreparing() const { return preparing_; }

    // Files served without a copy: by extension and receiver kind.
    static bool isFileExtensionSupported(const std::string& path, const std::string& alias);
    // "hh:mm:ss" without wrapping the hours, and the position field's whole text.
    static QString timeText(double seconds);
    static QString trackPositionText(double position, double duration);
    static QString fileURLForPath(const std::string& path);

private:
    DMRManager& receivers() const { return receivers_; }
    void viewDidLoad();
    void refreshFilePlaybackControls();
    void refreshFileTrackPositionField(double seconds);
    void showFilePlaybackControls(bool controls, bool stopButton);
    void showFileStreamingStatus(bool show, bool indeterminate);
    void setStatusText(const QString& text);
    void handleFilePlaybackControlsForTCLTV();
    void handleFilePlaybackControlsForToshibaTV(bool stopped);
    void checkPlayerAndStartFilePlayback(const std::string& path);
    void nativePlayerChecked(const Device& device, const std::string& path, bool installed);
    void configureAndStartFilePlayback(const std::string& path);
    void showThumbnail(uint64_t generation, const std::optional<MediaThumbnail>& thumbnail);
    void checkThenPlayMediaFile();
    void refuseMediaFile(uint64_t generation, const MediaConverter::CheckResult& result);
    void remuxWillStart(uint64_t generation);
    void remuxProgressed(uint64_t generation, double progress);
    void preparationEnded(uint64_t generation, bool success, bool aborted, std::optional<std::string> copy,
                          const std::string& path);
    void playMediaFile();
    void handleMediaFilePlaybackStop();
    void enableTrackPositionSeeking(bool enable);
    void seekFile(double position);
    void fireTrackPositionSeekTimerAfter(std::chrono::milliseconds delay, double position);
    void stopTrackPositionSeekTimer();
    void enableNotifications();
    void disableNotifications();
    // `handOff`: the number of the play handed to the SDK when the state was published.
    void transportStateChanged(int32_t state, uint64_t handOff);
    void playEndedWithoutPlaying();
    void trackPositionChanged();
    void onPlayFileNotification(const platform::Notification& notification);
    void setIsPlayingFile(bool playing) { isPlayingFile_.setAlways(playing); }
    void cancelPreparation();
    // Hands work to the main loop from any thread; it runs only while the tab still exists.
    struct MainHop {
        platform::RunLoop* loop;
        std::weak_ptr<int> alive;
        PlayFileVC* tab;
        void operator()(std::function<void(PlayFileVC&)> work) const;
    };
    MainHop mainHop() const { return MainHop{&mainLoop_, alive_, const_cast<PlayFileVC*>(this)}; }
    void onMain(std::function<void(PlayFileVC&)> work) { mainHop()(std::move(work)); }
    std::string currentAlias() const;

    platform::RunLoop& mainLoop_;
    platform::NotificationCenter* const center_;
    Orvanelle_DevicesAndMedia& media_;
    DMRManager& receivers_;
    std::shared_ptr<PlayFileServices> services_;
    InstallationPrompt installationPrompt_;
    OpenPanel openPanel_;
    std::unique_ptr<QWidget> view_;
    std::unique_ptr<Ui::PlayFileVC> ui_;
    // Dropped when the tab goes, so work queued for it finds it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<platform::SerialQueue> backgroundQueue_;

    // Main loop only.
    std::optional<std::string> mediaFilePath_;
    double mediaFileDuration_ = 0;
    platform::Observable<bool> isPlayingFile_{false};
    std::optional<std::string> dlnaFilePath_;
    std::vector<std::string> temporaryRemuxedFiles_;
    std::vector<Completion> stopPlaybackCompletionBlocks_;
    bool areNotificationsEnabled_ = false;
    bool updatingSlider_ = false;
    bool preparing_ = false;
    uint64_t generation_ = 0;
    // Counts the plays handed to the SDK; read where the facade publishes, so that a state
    // published before a hand-off is never taken for that play's.
    std::shared_ptr<std::atomic<uint64_t>> handOffs_ = std::make_shared<std::atomic<uint64_t>>(0);
    // Since the last hand-off: the receiver did something with the play, and it played.
    bool receiverTookUpPlay_ = false;
    bool filePlayed_ = false;
    // The pane shows a failure in red: a later stop report leaves it there.
    bool showsFailure_ = false;
    std::shared_ptr<std::atomic<bool>> preparationCancelled_;
    platform::TimerHandle trackPositionSeekTimer_;
    platform::TimerHandle startPlaybackTimer_;
    platform::TimerHandle controlsRefreshTimer_;
    platform::TimerHandle nextFileTimer_;
    platform::TimerHandle stopConfirmationTimer_;

    platform::NotificationCenter::Subscription playFileObserver_;
    platform::Observable<int32_t>::Subscription transportStateSubscription_;
    platform::Observable<double>::Subscription durationSubscription_;
    platform::Observable<double>::Subscription trackPositionSubscription_;
};

}  // namespace orv
