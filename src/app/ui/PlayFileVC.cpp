/*
 * The file tab: it takes a file from the open panel or a drop notification, probes it on a
 * background queue, plays it directly or makes an mp4 copy in the media folder, and then has the
 * services play it on the current receiver. Each preparation carries a number (generation_), and
 * results for any but the newest are dropped. Each play raises handOffs_, so the facade's
 * transport states can be told apart by the play they are about. Timers and hops check weak copies
 * of alive_ before touching the tab. Copies are recorded and removed when the file changes or the
 * tab goes.
 */
#include "app/ui/PlayFileVC.h"

#include <fmt/format.h>

#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMimeDatabase>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/DMRManager.h"
#include "app/ui/FileDropImageView.h"
#include "app/ui/StatusTime.h"
#include "platform/SerialQueue.h"
#include "ui_PlayFileVC.h"

// The button images live in the static library's resources, registered only when asked for.
static void initPlayFileResources() { Q_INIT_RESOURCE(resources); }

namespace orv {

namespace fs = std::filesystem;

namespace {

// The facade's transport states as plain integers, the form in which media_ reports them and the
// observable publishes them.
constexpr int32_t kPlaying = static_cast<int32_t>(OVLDeviceTransportState::Playing);
constexpr int32_t kPaused = static_cast<int32_t>(OVLDeviceTransportState::Paused);
constexpr int32_t kStopped = static_cast<int32_t>(OVLDeviceTransportState::Stopped);
constexpr int32_t kNoMediaPresent = static_cast<int32_t>(OVLDeviceTransportState::NoMediaPresent);
constexpr int32_t kUndefined = static_cast<int32_t>(OVLDeviceTransportState::Undefined);

// Applied to the status label for failures; setStatusText clears it with an empty style sheet.
const char kErrorStyle[] = "color: red;";

std::string friendlyNameOf(const std::shared_ptr<OVLRendererDevice>& device) {
    // A missing device or one without a friendly name gives an empty string.
    return device ? device->friendlyName().value_or("") : "";
}

std::string upper(std::string text) {
    // The cast to unsigned char keeps bytes above 127 from reaching std::toupper as negative
    // values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// The media files the desktop knows as video: the open panel's filter.
QStringList movieNameFilters() {
    // Gathers the glob patterns of every MIME type under video/ into one filter, with duplicates
    // between types dropped and the list sorted.
    QStringList patterns;
    for (const QMimeType& type : QMimeDatabase().allMimeTypes())
        if (type.name().startsWith("video/")) patterns << type.globPatterns();
    patterns.removeDuplicates();
    patterns.sort();
    return {PlayFileVC::tr("Movies (%1)").arg(patterns.join(' '))};
}

// Kept above the popover, which itself stays above other windows.
std::optional<std::string> runMovieOpenPanel(QWidget* parent) {
    QFileDialog panel(parent, PlayFileVC::tr("Open a movie file"));
    panel.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Qt's own dialog gives the panel a widget layout, which the qobject_cast below tests for
    // being a grid before the label is added on a new full-width row.
    panel.setOption(QFileDialog::DontUseNativeDialog, true);
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setAcceptMode(QFileDialog::AcceptOpen);
    panel.setNameFilters(movieNameFilters());
    panel.setLabelText(QFileDialog::Accept, PlayFileVC::tr("Open"));
    if (auto* grid = qobject_cast<QGridLayout*>(panel.layout())) {
        auto* message = new QLabel(PlayFileVC::tr("Please select a movie file to show on TV."), &panel);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    // A cancel, or an accept with nothing selected, gives no path; otherwise the first selected
    // file is returned as a local path.
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
    return panel.selectedFiles().first().toStdString();
}

uint32_t randomFileNumber() {
    // Seeded once and shared by every caller, including the background queue; the lock serialises
    // the calls, since mt19937 must not be used from several threads at once.
    static std::mt19937 generator{std::random_device{}()};
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return static_cast<uint32_t>(generator());
}

}  // namespace

// openPanel_ holds the file chooser as a function, so it can be replaced; by default it runs the
// real dialog over this view.
PlayFileVC::PlayFileVC(platform::RunLoop& mainLoop, platform::NotificationCenter* center,
                       Orvanelle_DevicesAndMedia& media, DMRManager& receivers,
                       std::shared_ptr<PlayFileServices> services, InstallationPrompt installationPrompt)
    : mainLoop_(mainLoop),
      center_(center),
      media_(media),
      receivers_(receivers),
      services_(std::move(services)),
      installationPrompt_(std::move(installationPrompt)),
      view_(std::make_unique<QWidget>()),
      ui_(std::make_unique<Ui::PlayFileVC>()),
      backgroundQueue_(std::make_unique<platform::SerialQueue>("PlayFileVCBackgroundQueue")) {
    // Registered before anything looks up the button images.
    initPlayFileResources();
    ui_->setupUi(view_.get());
    ui_->fileDropImageView->setCenter(center_);
    view_->setObjectName("PlayFileVC");
    openPanel_ = [this] { return runMovieOpenPanel(view_.get()); };
    // viewDidLoad wires the buttons and hides the controls; viewWillAppear then refreshes them and
    // subscribes, so the tab listens from the moment it exists.
    viewDidLoad();
    // The shell makes the tab when it is shown.
    viewWillAppear();
}

PlayFileVC::~PlayFileVC() {
    // The subscriptions go first, so the facade posts no new work for this tab; the running
    // preparation is then told to stop before the queue is joined.
    disableNotifications();
    cancelPreparation();
    // Joins the background work; with the preparation cancelled it ends at its next step.
    backgroundQueue_.reset();
    // With alive_ gone, every hop and timer callback that tests its weak copy finds it expired and
    // does nothing, including those already queued on the main loop.
    alive_.reset();
    trackPositionSeekTimer_.cancel();
    startPlaybackTimer_.cancel();
    controlsRefreshTimer_.cancel();
    nextFileTimer_.cancel();
    stopConfirmationTimer_.cancel();
    // The tab is made anew each time it is shown: its copies go with it.
    deleteTemporaryMediaFiles();
    // Whoever waits for the stop is told, but not from inside this destructor.
    for (auto& completion : stopPlaybackCompletionBlocks_)
        if (completion) mainLoop_.post(std::move(completion));
}

void PlayFileVC::MainHop::operator()(std::function<void(PlayFileVC&)> work) const {
    // tab is a raw pointer; the alive check is what keeps work from reaching a destroyed tab.
    loop->post([alive = alive, tab = tab, work = std::move(work)] {
        if (alive.lock()) work(*tab);
    });
}

std::string PlayFileVC::currentAlias() const {
    // The kind lookups below take this alias; it is empty without a device or an alias.
    const auto device = receivers().currentDevice();
    return device ? device->alias().value_or("") : "";
}

// ---- lifecycle ---------------------------------------------------------------------------

void PlayFileVC::viewDidLoad() {
    // Drops are allowed from the start; only the open panel switches them off, while it is up.
    ui_->fileDropImageView->setAllowDrop(true);
    QObject::connect(ui_->openMediaFileButton, &QPushButton::clicked, view_.get(), [this] { showOpenMediaFilePanel(); });
    QObject::connect(ui_->playPauseMediaFileButton, &QToolButton::clicked, view_.get(), [this] { playOrPauseFile(); });
    QObject::connect(ui_->stopButton, &QPushButton::clicked, view_.get(), [this] { stopPlayingFile(); });
    // updatingSlider_ marks the tab's own setValue calls, so that only the user's moves schedule a
    // seek.
    QObject::connect(ui_->trackPositionSlider, &QSlider::valueChanged, view_.get(), [this](int) {
        if (!updatingSlider_) setTrackPosition();
    });
    // Nothing is loaded yet: no controls, no status and no seeking.
    showFilePlaybackControls(false, false);
    showFileStreamingStatus(false, false);
    enableTrackPositionSeeking(false);
}

void PlayFileVC::viewWillAppear() {
    // Controls are refreshed from the facade's state before subscribing; enableNotifications
    // returns at once when already on, so repeated calls do not subscribe twice.
    refreshFilePlaybackControls();
    enableNotifications();
}

void PlayFileVC::enableNotifications() {
    if (areNotificationsEnabled_) return;
    areNotificationsEnabled_ = true;
    if (center_) {
        playFileObserver_ = center_->addObserver(
            FileDropImageView::kPlayFileVCPlayNotification, nullptr,
            [hop = mainHop()](const platform::Notification& n) {
                // A notification posted on the main loop is handled at once, still only while the
                // tab lives; one from another thread is hopped over.
                if (hop.loop->isCurrent()) {
                    if (hop.alive.lock()) hop.tab->onPlayFileNotification(n);
                    return;
                }
                hop([n](PlayFileVC& me) { me.onPlayFileNotification(n); });
            });
    }
    auto& media = media_;
    // Published from any thread: only the main loop touches the view.
    transportStateSubscription_ =
        media.transportStateObservable().subscribe([hop = mainHop(), handOffs = handOffs_](int32_t state) {
            // The hand-off count is read on the publishing thread when the state is published, not
            // when the hop runs, so a play started in between treats this state as about an older
            // play.
            const uint64_t handOff = handOffs->load();
            hop([state, handOff](PlayFileVC& me) { me.transportStateChanged(state, handOff); });
        });
    // Duration and position reports carry no value here: trackPositionChanged reads both afresh
    // from the facade on the main loop.
    durationSubscription_ = media.durationObservable().subscribe(
        [hop = mainHop()](double) { hop([](PlayFileVC& me) { me.trackPositionChanged(); }); });
    trackPositionSubscription_ = media.trackPositionObservable().subscribe(
        [hop = mainHop()](double) { hop([](PlayFileVC& me) { me.trackPositionChanged(); }); });
}

void PlayFileVC::disableNotifications() {
    if (!areNotificationsEnabled_) return;
    // Resetting the subscriptions ends them; the cleared flag lets enableNotifications subscribe
    // again later.
    areNotificationsEnabled_ = false;
    playFileObserver_.reset();
    transportStateSubscription_.reset();
    durationSubscription_.reset();
    trackPositionSubscription_.reset();
}

void PlayFileVC::onPlayFileNotification(const platform::Notification& notification) {
    // Only a string under the file URL key is taken; a missing entry or one of another type is
    // ignored.
    const platform::Value* url = notification.userInfo.find(FileDropImageView::kFileURLKey);
    if (url && url->type() == platform::Value::Type::String) playFileAt(url->stringValue());
}

// ---- the shell's questions ---------------------------------------------------------------

std::optional<std::string> PlayFileVC::appStatusDescription() {
    // Empty unless a file plays. Example: paused on a receiver named "Den" gives "Paused file at
    // Den (time)"; without a friendly name the place is empty and two spaces remain.
    if (!isPlayingFile()) return std::nullopt;
    const std::string name = friendlyNameOf(receivers().currentDevice());
    const QString place = name.empty() ? QString() : tr("at %1").arg(QString::fromStdString(name));
    auto& media = media_;
    const QString state = media.transportState() == kPaused ? tr("Paused file") : tr("Playing file");
    return QString("%1 %2 (%3)").arg(state, place, statusTime(media.trackPosition())).toStdString();
}

void PlayFileVC::stopPlayingFileWithCompletionBlock(Completion completion) {
    // A stop already on its way takes the completion along instead of running it early.
    const bool stopping = stopConfirmationTimer_.isValid();
    // Not playing and no stop pending: the completion runs at once.
    if (!isPlayingFile() && !stopping) {
        if (completion) completion();
        return;
    }
    // Completions wait in order until handleMediaFilePlaybackStop runs them all.
    if (completion) stopPlaybackCompletionBlocks_.push_back(std::move(completion));
    if (stopping) return;
    // If the receiver never reports the stop, the timeout handles it anyway, so waiting
    // completions are not stranded.
    stopConfirmationTimer_ = mainLoop_.scheduleAfter(kStopConfirmationTimeout, [alive = std::weak_ptr<int>(alive_), this] {
        if (!alive.lock()) return;
        OVLLogMessage(this, "WARNING: the receiver did not report the stop of the file, go on without it");
        handleMediaFilePlaybackStop();
    });
    // When the facade already reports Stopped, this runs handleMediaFilePlaybackStop, which
    // cancels the timeout just armed.
    stopPlayingFile();
}

void PlayFileVC::deleteTemporaryMediaFiles() {
    for (const auto& path : temporaryRemuxedFiles_) {
        std::error_code ec;
        // symlink_status keeps a link from being followed, so a dangling link is still removed;
        // errors go into ec.
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        if (fs::remove(path, ec)) OVLLogMessage(this, fmt::format("Deleted the temporary file \"{}\"", path));
    }
    // The list is emptied even for paths that could not be removed, so they are not tried again.
    temporaryRemuxedFiles_.clear();
}

void PlayFileVC::reportMediaFilePlaybackErrorWithMessage(const std::string& message) {
    showFileStreamingStatus(false, false);
    showFilePlaybackControls(false, false);
    ui_->mediaPlaybackStatusLabel->setStyleSheet(kErrorStyle);
    ui_->mediaPlaybackStatusLabel->setText(QString::fromStdString(message));
    ui_->mediaPlaybackStatusLabel->show();
    // While showsFailure_ is set, handleMediaFilePlaybackStop leaves the pane alone; only
    // setStatusText clears it.
    showsFailure_ = true;
}

// ---- view states -------------------------------------------------------------------------

void PlayFileVC::showFilePlaybackControls(bool controls, bool stopButton) {
    ui_->playPauseMediaFileButton->setVisible(controls);
    ui_->trackPositionSlider->setVisible(controls);
    ui_->trackPositionField->setVisible(controls);
    // The stop button has its own switch: some receivers get it alone, and it stands alone during
    // a copy.
    ui_->stopButton->setVisible(stopButton);
}

void PlayFileVC::showFileStreamingStatus(bool show, bool indeterminate) {
    QProgressBar* progress = ui_->mediaPlaybackProgressIndicator;
    if (show) {
        // A zero range is Qt's busy indicator.
        if (indeterminate) progress->setRange(0, 0);
        else progress->setRange(0, 100);
    }
    progress->setVisible(show);
    // The status label shares the indicator's visibility, and the information label is hidden each
    // time.
    ui_->mediaPlaybackStatusLabel->setVisible(show);
    ui_->mediaInformationLabel->hide();
}

void PlayFileVC::setStatusText(const QString& text) {
    // Any new status text ends the failure state and its red style.
    showsFailure_ = false;
    ui_->mediaPlaybackStatusLabel->setStyleSheet(QString());
    ui_->mediaPlaybackStatusLabel->setText(text);
}

void PlayFileVC::handleFilePlaybackControlsForTCLTV() {
    // For receivers whose file controls are remote-only: no buttons at all, only the hint.
    showFileStreamingStatus(false, false);
    showFilePlaybackControls(false, false);
    ui_->mediaInformationLabel->setText(tr("Use your Remote Control to Stop the video playback"));
    ui_->mediaInformationLabel->show();
}

void PlayFileVC::handleFilePlaybackControlsForToshibaTV(bool stopped) {
    showFileStreamingStatus(false, false);
    // For stop-only receivers: once stopped, play and the position are shown without seeking;
    // while playing, stop and the position are shown without play/pause.
    if (stopped) {
        showFilePlaybackControls(true, false);
        enableTrackPositionSeeking(false);
        ui_->playPauseMediaFileButton->setToolTip(tr("Play media"));
    } else {
        showFilePlaybackControls(true, true);
        ui_->playPauseMediaFileButton->hide();
    }
}

void PlayFileVC::refreshFilePlaybackControls() {
    const int32_t state = media_.transportState();
    // Playing shows the pause image and any other state the play image, and only when the resource
    // exists.
    const char* image = state == kPlaying ? kPauseImage : kPlayImage;
    if (QFile::exists(image)) ui_->playPauseMediaFileButton->setIcon(QIcon(image));
    if (state != kPlaying && state != kPaused) {
        // Outside Playing and Paused the slider and field go back to zero; updatingSlider_ keeps
        // that reset from being taken as the user's seek.
        updatingSlider_ = true;
        ui_->trackPositionSlider->setValue(0);
        updatingSlider_ = false;
        refreshFileTrackPositionField(0);
    }
}

QString PlayFileVC::timeText(double seconds) {
    // Negative, infinite or NaN input shows as zero. Example: 3725.9 s gives 3725, so "01:02:05";
    // hours are not wrapped, so 360,000 s shows "100:00:00".
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const int64_t whole = static_cast<int64_t>(seconds);
    return QString::asprintf("%02lld:%02d:%02d", static_cast<long long>(whole / 3600), int((whole / 60) % 60),
                             int(whole % 60));
}

QString PlayFileVC::trackPositionText(double position, double duration) {
    // With a known duration both are shown, e.g. "00:01:00 / 00:10:00"; with only a position the
    // duration is a placeholder; with neither the field is empty.
    if (duration > 0) return timeText(position) + " / " + timeText(duration);
    if (position > 0) return timeText(position) + "/-:-:-";
    return {};
}

void PlayFileVC::refreshFileTrackPositionField(double seconds) {
    ui_->trackPositionField->setText(trackPositionText(seconds, media_.duration()));
}

void PlayFileVC::enableTrackPositionSeeking(bool enable) {
    // Receivers that seek files by remote only never get the slider, whatever enable says.
    ui_->trackPositionSlider->setEnabled(enable && !OVLReceiverKinds::kind(currentAlias()).seeksFilesByRemoteOnly);
}

// ---- choosing a file ---------------------------------------------------------------------

void PlayFileVC::showOpenMediaFilePanel() {
    // Drops are refused while the modal panel is up and allowed again when it closes, whether or
    // not a file was chosen; an empty openPanel_ chooses nothing.
    ui_->fileDropImageView->setAllowDrop(false);
    std::optional<std::string> chosen = openPanel_ ? openPanel_() : std::nullopt;
    ui_->fileDropImageView->setAllowDrop(true);
    if (chosen) playFileAt(*chosen);
}

QString PlayFileVC::fileURLForPath(const std::string& path) {
    // A percent-encoded file URL of the local path, e.g. a space becomes %20; this is the form
    // handed to the SDK.
    return QString::fromUtf8(QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded());
}

void PlayFileVC::playFileAt(const std::string& fileURL) {
    std::string path = fileURL;
    // A file: URL is decoded to a local path; anything else is taken as a path as is.
    if (fileURL.rfind("file:", 0) == 0) path = QUrl::fromEncoded(QByteArray::fromStdString(fileURL)).toLocalFile().toStdString();
    // Only a facade state of Stopped starts the new file at once; any other state, including
    // NoMediaPresent and Undefined, stops the current play first and starts from the completion.
    if (media_.transportState() == kStopped) {
        checkPlayerAndStartFilePlayback(path);
        return;
    }
    stopPlayingFileWithCompletionBlock([alive = std::weak_ptr<int>(alive_), this, path] {
        if (!alive.lock()) return;
        // Receivers of the pausing-between-files kind wait kCastNextFileDelay after the stop
        // before the check and play.
        if (OVLReceiverKinds::kind(receivers().currentDeviceAlias()).pausesBetweenFiles) {
            nextFileTimer_ = mainLoop_.scheduleAfter(kCastNextFileDelay, [alive = std::weak_ptr<int>(alive_), this, path] {
                if (alive.lock()) checkPlayerAndStartFilePlayback(path);
            });
            return;
        }
        checkPlayerAndStartFilePlayback(path);
    });
}

void PlayFileVC::checkPlayerAndStartFilePlayback(const std::string& path) {
    auto& manager = receivers();
    const auto device = manager.currentDevice();
    // No native player for the receiver, or none needed: play at once. Otherwise the installed
    // check's answer continues in nativePlayerChecked.
    if (!manager.doesNativePlayerExistForDevice(device) || !manager.isNativePlayerRequiredForDevice(device)) {
        OVLLogMessage(this, "No native player or it is not required, start file playback");
        configureAndStartFilePlayback(path);
        return;
    }
    OVLLogMessage(this, "The native player is required, check it");
    // The answers may come on any thread; the tab reads them on the main loop.
    manager.isNativePlayerInstalledOnDevice(device, [hop = mainHop(), device, path](bool installed) {
        hop([device, path, installed](PlayFileVC& me) { me.nativePlayerChecked(device, path, installed); });
    });
}

void PlayFileVC::nativePlayerChecked(const Device& device, const std::string& path, bool installed) {
    auto& manager = receivers();
    // Three outcomes: not installed shows the installation prompt, if set, and plays nothing;
    // installed and ready plays; installed but not ready launches first.
    if (!installed) {
        OVLLogMessage(this, "The native player is NOT installed, prompt the user");
        if (installationPrompt_) installationPrompt_(device);
        return;
    }
    if (manager.isNativePlayerReadyOnDevice(device)) {
        OVLLogMessage(this, "The native player is installed and ready, start file playback");
        configureAndStartFilePlayback(path);
        return;
    }
    OVLLogMessage(this, "The native player is installed but NOT ready, launch it");
    manager.launchNativePlayerIfRequiredOnDevice(device, [hop = mainHop(), path](bool launched) {
        hop([path, launched](PlayFileVC& me) {
            // A failed launch is only logged; the pane is left as it was.
            if (!launched) {
                OVLLogMessage(&me, "ERROR: Failed to launch the native player");
                return;
            }
            OVLLogMessage(&me, "The native player has been launched, start file playback");
            me.configureAndStartFilePlayback(path);
        });
    });
}

void PlayFileVC::configureAndStartFilePlayback(const std::string& path) {
    // The same file already prepared is played again without a new probe or copy, later on the
    // main loop rather than inside this call.
    if (dlnaFilePath_ && mediaFilePath_ && *mediaFilePath_ == path) {
        onMain([](PlayFileVC& me) { me.playMediaFile(); });
        return;
    }
    // Otherwise the running preparation is cancelled, earlier copies are removed and both paths
    // are cleared before the new one is set.
    cancelPreparation();
    deleteTemporaryMediaFiles();
    dlnaFilePath_.reset();
    mediaFilePath_.reset();
    // An empty path leaves mediaFilePath_ unset, which clears the pane below and starts nothing.
    if (!path.empty()) mediaFilePath_ = path;
    showFilePlaybackControls(false, false);
    if (!mediaFilePath_) {
        showFileStreamingStatus(false, false);
        return;
    }
    setStatusText(tr("Preparing the media file…"));
    showFileStreamingStatus(true, true);
    ui_->fileNameField->setText(QString::fromStdString(fs::path(path).filename().string()));
    checkThenPlayMediaFile();
}

void PlayFileVC::cancelPreparation() {
    // Two stop signals: the flag the background work tests between its steps, and the converter's
    // own abort while a conversion runs.
    if (preparationCancelled_) preparationCancelled_->store(true);
    if (preparing_ && services_ && services_->isConvertingMedia()) services_->setAbortOperation(true);
}

void PlayFileVC::showThumbnail(uint64_t generation, const std::optional<MediaThumbnail>& thumbnail) {
    // Thumbnails of an older preparation, or of a file already refused, are dropped.
    if (generation != generation_ || !mediaFilePath_) return;
    FileDropImageView* well = ui_->fileDropImageView;
    if (thumbnail) {
        // Rows are read as tightly packed RGBA, then copied, since this QImage only borrows the
        // thumbnail's buffer.
        const QImage image(thumbnail->pixels().data(), thumbnail->width(), thumbnail->height(), thumbnail->width() * 4,
                           QImage::Format_RGBA8888);
        well->setPixmap(QPixmap::fromImage(image.copy()));
        return;
    }
    // Without a thumbnail: the theme icon for the file's MIME type, then its generic icon, then a
    // generic video icon, at most 96 by 96.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(*mediaFilePath_));
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull()) icon = QIcon::fromTheme("video-x-generic");
    if (!icon.isNull()) well->setPixmap(icon.pixmap(well->maximumSize().boundedTo(QSize(96, 96))));
}

// The probe and the copy run on the background queue; what they find goes back to the main
// loop tagged with the preparation's number, and a later preparation makes it stale.
void PlayFileVC::checkThenPlayMediaFile() {
    if (!mediaFilePath_ || !services_) return;
    // Every result below is posted with this number, and the main-loop handlers ignore any number
    // but the newest.
    const uint64_t generation = ++generation_;
    // A fresh flag for each preparation, so cancelling an older one marks only the flag that older
    // work holds.
    preparationCancelled_ = std::make_shared<std::atomic<bool>>(false);
    preparing_ = true;
    // The well's size is read here on the main loop; the background gets only the numbers.
    const QSize well = ui_->fileDropImageView->maximumSize();
    backgroundQueue_->post([this, onMain = mainHop(), services = services_,
                            cancelled = preparationCancelled_, path = *mediaFilePath_, generation,
                            width = well.width(), height = well.height()] {
        // Only onMain and the values captured here are used: the tab may go meanwhile.
        auto thumbnail = services->thumbnail(path, width, height);
        onMain([generation, thumbnail](PlayFileVC& me) { me.showThumbnail(generation, thumbnail); });
        // A cancel during the thumbnail ends the preparation as aborted, with no copy.
        if (cancelled->load()) {
            onMain([generation, path](PlayFileVC& me) { me.preparationEnded(generation, false, true, std::nullopt, path); });
            return;
        }

        const MediaConverter::CheckResult result = services->checkFile(path);
        // result.duration divided by 1,000,000 gives the seconds handed to playMedia later.
        const double seconds = double(result.duration / 1000000);
        OVLLogMessage(this, fmt::format("This video file duration: {:f} ffmpeg->duration : {}", seconds, result.duration));
        // Not a video or not supported: refused, with nothing copied.
        if (!result.isVideoFile || !result.isSupported) {
            onMain([generation, result](PlayFileVC& me) { me.refuseMediaFile(generation, result); });
            return;
        }
        onMain([generation, seconds](PlayFileVC& me) {
            // Kept only while this is still the newest preparation.
            if (generation == me.generation_) me.mediaFileDuration_ = seconds;
        });
        // A file with no audio stream is always copied, whatever its container; one with audio
        // plays directly when the receiver takes its extension.
        const bool forced = !result.hasAudioStream;
        OVLLogMessage(this, forced ? fmt::format("The video file is supported, has no audio. Force remuxing to inject "
                                                 "silent audio, and play: {}", path)
                                   : fmt::format("The video file is supported, has audio. Remux if necessary and "
                                                 "play: {}", path));

        if (!forced && isFileExtensionSupported(path, receivers().currentDeviceAlias())) {
            OVLLogMessage(this, fmt::format("Playing the file directly, without remuxing: \"{}\"", path));
            onMain([generation, path, cancelled](PlayFileVC& me) {
                me.preparationEnded(generation, !cancelled->load(), cancelled->load(), std::nullopt, path);
            });
            return;
        }

        const auto folder = services->mediaFolder();
        // No folder counts as a failure that is not an abort, so the pane reports the file as
        // unsupported.
        if (!folder) {
            OVLLogMessage(this, "ERROR: there is no folder for the media file copy");
            onMain([generation, path](PlayFileVC& me) { me.preparationEnded(generation, false, false, std::nullopt, path); });
            return;
        }
        // The copy is named media<random>.mp4 in the media folder.
        const std::string target = (*folder / fmt::format("media{}.mp4", randomFileNumber())).string();
        OVLLogMessage(this, fmt::format("Remuxing the file \"{}\" to \"{}\"", path, target));
        // The pane switches to a determinate bar before the copy starts.
        onMain([generation](PlayFileVC& me) { me.remuxWillStart(generation); });
        // A stop before the copy began is honoured here: starting a copy clears the
        // converter's own abort flag.
        bool success = false;
        if (!cancelled->load()) {
            // Each progress report also carries a cancel made during the copy to the converter;
            // the observation ends when it leaves this scope after the copy.
            auto observation = services->observeConversionProgress([onMain, services, cancelled, generation](double p) {
                if (cancelled->load() && !services->abortOperation()) services->setAbortOperation(true);
                onMain([generation, p](PlayFileVC& me) { me.remuxProgressed(generation, p); });
            });
            const auto start = std::chrono::steady_clock::now();
            success = services->remuxFileAtPath(path, target);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            OVLLogMessage(this, fmt::format("Media file conversion took {:.2f} sec (\"{}\" to \"{}\")", took, path,
                                            fileURLForPath(target).toStdString()));
        }
        // Either abort signal counts; preparationEnded plays a copy only when it succeeded and was
        // not aborted.
        const bool aborted = services->abortOperation() || cancelled->load();
        onMain([generation, success, aborted, target, path](PlayFileVC& me) {
            me.preparationEnded(generation, success && !aborted, aborted, target, path);
        });
    });
}

void PlayFileVC::refuseMediaFile(uint64_t generation, const MediaConverter::CheckResult& result) {
    // Stale refusals are dropped. With the path forgotten, a late thumbnail is ignored and the
    // same path is probed again next time; the 4K and missing-audio cases are only logged.
    if (generation != generation_) return;
    preparing_ = false;
    OVLLogMessage(this, fmt::format("Refuse the unsupported video file: {}", mediaFilePath_.value_or("")));
    mediaFilePath_.reset();
    if (result.is4KContent && !receivers().doesCurrentDeviceSupport4KResolution())
        OVLLogMessage(this, "This 4K video file, TV does not support either 4K playback or not support video framerate");
    if (result.isVideoFile && !result.hasAudioStream) OVLLogMessage(this, "This video file don't have audio stream!");
    reportMediaFilePlaybackErrorWithMessage(tr("Sorry, this file is not supported").toStdString());
}

void PlayFileVC::remuxWillStart(uint64_t generation) {
    // Stale starts are dropped.
    if (generation != generation_) return;
    QProgressBar* progress = ui_->mediaPlaybackProgressIndicator;
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->show();
    // Stop stays at hand: it abandons the copy.
    showFilePlaybackControls(false, true);
    setStatusText(tr("Preparing the media file…"));
    ui_->mediaPlaybackStatusLabel->show();
}

void PlayFileVC::remuxProgressed(uint64_t generation, double progress) {
    if (generation != generation_) return;
    // Progress 0...1 becomes a clamped percentage, e.g. 0.456 gives 46.
    ui_->mediaPlaybackProgressIndicator->setValue(int(std::lround(std::clamp(progress, 0.0, 1.0) * 100)));
}

void PlayFileVC::preparationEnded(uint64_t generation, bool success, bool aborted, std::optional<std::string> copy,
                                  const std::string& path) {
    if (generation != generation_) {
        // A later file took over; its preparation cleans up its own copies, not this one's.
        std::error_code ec;
        // The stale copy is removed at once and never recorded.
        if (copy) fs::remove(*copy, ec);
        return;
    }
    preparing_ = false;
    // Recorded also on success, so the copy is removed when the file changes or the tab goes.
    if (copy) temporaryRemuxedFiles_.push_back(*copy);
    if (success) {
        // The copy plays when there is one; otherwise the original file does.
        dlnaFilePath_ = copy ? *copy : path;
        playMediaFile();
        return;
    }
    // A copy that failed or was abandoned is never played: it goes at once.
    deleteTemporaryMediaFiles();
    dlnaFilePath_.reset();
    // An abort clears the pane without a message; any other failure shows the error.
    if (aborted) {
        showFileStreamingStatus(false, false);
        showFilePlaybackControls(false, false);
        return;
    }
    OVLLogMessage(this, "ERROR: failed to copy or remux the media file!");
    reportMediaFilePlaybackErrorWithMessage(tr("Sorry, this file is not supported").toStdString());
}

bool PlayFileVC::isFileExtensionSupported(const std::string& path, const std::string& alias) {
    // The extension without its dot, upper-cased: "clip.mkv" gives "MKV", and no extension gives
    // an empty string.
    const std::string extension = upper(fs::path(path).extension().string().substr(
        fs::path(path).extension().empty() ? 0 : 1));
    OVLLogMessage(nullptr, fmt::format("Device Alias : [{}]", alias));
    OVLLogMessage(nullptr, fmt::format("File extension : [{}]", extension));
    using PlainFiles = OVLReceiverKinds::PlainFiles;
    const PlainFiles plain = OVLReceiverKinds::plainFiles(alias);
    static const std::vector<std::string> kCommonContainers = {"3GP", "FLV", "AVI", "M2V", "M4V", "MKV",
                                                          "MOV", "TS",  "VOB", "WEBM", "WMV", "MPG"};
    static const std::vector<std::string> kLGContainers = {"DIVX", "RMVB", "TP"};
    // MP4 suits every receiver; the common containers suit all but MP4Only; the three extra ones
    // suit only CommonAndLG; anything else is copied to mp4.
    if (extension == "MP4") return true;
    if (std::find(kCommonContainers.begin(), kCommonContainers.end(), extension) != kCommonContainers.end())
        return plain != PlainFiles::MP4Only;
    if (std::find(kLGContainers.begin(), kLGContainers.end(), extension) != kLGContainers.end()) return plain == PlainFiles::CommonAndLG;
    return false;
}

// ---- playing -----------------------------------------------------------------------------

void PlayFileVC::playMediaFile() {
    if (!dlnaFilePath_) return;
    // Stop is offered unless the receiver's file controls are remote-only.
    showFilePlaybackControls(false, OVLReceiverKinds::kind(currentAlias()).fileControls !=
                                        OVLReceiverKinds::FileControls::RemoteOnly);
    setStatusText(tr("Starting playback on TV…"));
    showFileStreamingStatus(true, true);
    // The play waits kStartPlaybackDelay; a second call in that time restarts the wait, so only
    // one play goes out.
    startPlaybackTimer_.cancel();
    startPlaybackTimer_ = mainLoop_.scheduleAfter(kStartPlaybackDelay, [alive = std::weak_ptr<int>(alive_), this] {
        // stopPlayingFile cancels this timer; the dlnaFilePath_ test also covers a preparation
        // that cleared it meanwhile.
        if (!alive.lock() || !dlnaFilePath_) return;
        const auto device = receivers().currentDevice();
        const std::string url = fileURLForPath(*dlnaFilePath_).toStdString();
        OVLLogMessage(this, fmt::format("Playing the file \"{}\" on the device {}…", url, friendlyNameOf(device)));
        const std::string location = fs::path(*dlnaFilePath_).parent_path().string();
        // What the facade publishes from here on is about this play, also while it is handed over.
        handOffs_->fetch_add(1);
        // Both flags belong to this play; transportStateChanged sets them only from states about
        // this hand-off.
        receiverTookUpPlay_ = false;
        filePlayed_ = false;
        // mediaFileDuration_ is the probe's value for the newest preparation; location is the
        // folder of the file being played.
        if (services_) services_->playMedia(url, device, location, mediaFileDuration_);
        setIsPlayingFile(true);
        controlsRefreshTimer_.cancel();
        // A single further refresh of the controls after kControlsRefreshDelay.
        controlsRefreshTimer_ = mainLoop_.scheduleAfter(kControlsRefreshDelay, [alive = std::weak_ptr<int>(alive_), this] {
            if (alive.lock()) refreshFilePlaybackControls();
        });
    });
}

void PlayFileVC::playOrPauseFile() {
    // Without a current receiver nothing happens.
    const auto device = receivers().currentDevice();
    if (!device) return;
    const int32_t state = media_.transportState();
    const std::string name = friendlyNameOf(device);
    // Playing pauses and Paused resumes, both through the same pauseMedia toggle; any other state
    // plays the prepared file again.
    if (state == kPlaying) {
        OVLLogMessage(this, fmt::format("User pauses file playback on {}", name));
        if (services_) services_->trackUsageEvent("User pauses file playback");
        if (services_) services_->pauseMedia(device);
        enableTrackPositionSeeking(false);
    } else if (state == kPaused) {
        OVLLogMessage(this, fmt::format("User resumes file playback on {}", name));
        if (services_) services_->trackUsageEvent("User resumes file playback");
        if (services_) services_->pauseMedia(device);
    } else {
        OVLLogMessage(this, fmt::format("User starts playing file \"{}\" on {}", mediaFilePath_.value_or(""), name));
        if (services_) services_->trackUsageEvent("User starts playing file");
        playMediaFile();
    }
    refreshFilePlaybackControls();
}

void PlayFileVC::stopPlayingFile() {
    // The stop goes to the receiver only when one is current.
    if (const auto device = receivers().currentDevice()) {
        OVLLogMessage(this, fmt::format("Stop file playback on {}", friendlyNameOf(device)));
        if (services_) services_->trackUsageEvent("User stops playing file");
        if (services_) services_->stopMedia(device);
    }
    // Without a receiver nothing plays either: the shell must not wait for this tab.
    setIsPlayingFile(false);
    // A play request still waiting must not start the file after the stop.
    startPlaybackTimer_.cancel();
    // A preparation under way is cancelled too, in the converter and for the background steps.
    if (preparing_) {
        if (services_ && services_->isConvertingMedia()) services_->setAbortOperation(true);
        if (preparationCancelled_) preparationCancelled_->store(true);
    }
    // When the facade already reports Stopped, the stop is handled now rather than waiting for a
    // state change.
    if (media_.transportState() == kStopped) handleMediaFilePlaybackStop();
}

// Always deferred through onMain, so a caller never sees completions run inside its own call. The
// stop timeout ends, the controls are set for the receiver kind unless a failure is shown, and
// every waiting completion runs once.
void PlayFileVC::handleMediaFilePlaybackStop() {
    onMain([](PlayFileVC& me) {
        me.stopConfirmationTimer_.cancel();
        if (me.showsFailure_) {
            // The failure stays in view; a stop reported after it changes nothing there.
        } else if (OVLReceiverKinds::kind(me.currentAlias()).fileControls ==
                   OVLReceiverKinds::FileControls::StopOnly) {
            me.handleFilePlaybackControlsForToshibaTV(true);
        } else {
            me.showFileStreamingStatus(false, false);
            me.showFilePlaybackControls(true, false);
            me.enableTrackPositionSeeking(false);
        }
        // Moved out before running, so a completion that asks for another stop queues on a fresh
        // list rather than the one being walked.
        auto waiting = std::move(me.stopPlaybackCompletionBlocks_);
        me.stopPlaybackCompletionBlocks_.clear();
        for (auto& completion : waiting)
            if (completion) completion();
    });
}

void PlayFileVC::transportStateChanged(int32_t state, uint64_t handOff) {
    refreshFilePlaybackControls();
    // Only a state published after the latest play's hand-off counts toward that play's flags.
    const bool aboutThisPlay = handOff == handOffs_->load();
    // Any state but Stopped, NoMediaPresent and Undefined shows the receiver took up the play;
    // Playing or Paused shows it played.
    if (aboutThisPlay && state != kStopped && state != kNoMediaPresent && state != kUndefined)
        receiverTookUpPlay_ = true;
    if (aboutThisPlay && (state == kPlaying || state == kPaused)) filePlayed_ = true;
    if (state == kPlaying) {
        switch (OVLReceiverKinds::kind(currentAlias()).fileControls) {
            case OVLReceiverKinds::FileControls::RemoteOnly:
                handleFilePlaybackControlsForTCLTV();
                break;
            case OVLReceiverKinds::FileControls::StopOnly:
                handleFilePlaybackControlsForToshibaTV(false);
                break;
            case OVLReceiverKinds::FileControls::Full:
                showFileStreamingStatus(false, false);
                showFilePlaybackControls(true, true);
                enableTrackPositionSeeking(true);
                break;
        }
    } else if (state == kStopped) {
        // A Stopped before the receiver did anything with the play is its first word (a TV that
        // only loaded the URI), not an end; a Cast receiver says it only when its session ended.
        const auto device = receivers().currentDevice();
        // Example: a TV reports Stopped right after loading: nothing taken up and not a Cast
        // receiver, so it is ignored. Another state and then Stopped without Playing ends in
        // playEndedWithoutPlaying.
        const bool ended = receiverTookUpPlay_ || (device && device->mrType() == OVLRendererKind::Chromecast);
        if (aboutThisPlay && isPlayingFile() && !filePlayed_) {
            if (ended) playEndedWithoutPlaying();
            return;
        }
        // A Stopped after the file played, about an earlier play, or while nothing plays is an
        // ordinary stop.
        handleMediaFilePlaybackStop();
    } else if (state == kPaused) {
        enableTrackPositionSeeking(false);
    }
}

// Nothing plays: the shell goes back to idle and the pane says so.
void PlayFileVC::playEndedWithoutPlaying() {
    OVLLogMessage(this, fmt::format("ERROR: the file stopped on {} without having played",
                                    friendlyNameOf(receivers().currentDevice())));
    // The error is shown before the stop handling, so showsFailure_ keeps the message in view
    // while waiting completions still run.
    setIsPlayingFile(false);
    controlsRefreshTimer_.cancel();
    enableTrackPositionSeeking(false);
    reportMediaFilePlaybackErrorWithMessage(tr("Sorry, cannot play the file").toStdString());
    handleMediaFilePlaybackStop();
}

// ---- position and seeking ----------------------------------------------------------------

void PlayFileVC::setTrackPosition() {
    // The slider runs 0...100: value 25 on a 200 s file gives 50 s. The field shows the target at
    // once; the seek waits kSeekDebounce, restarted by every further move.
    const double position =
        media_.duration() * ui_->trackPositionSlider->value() / 100.0;
    refreshFileTrackPositionField(position);
    fireTrackPositionSeekTimerAfter(kSeekDebounce, position);
}

void PlayFileVC::fireTrackPositionSeekTimerAfter(std::chrono::milliseconds delay, double position) {
    stopTrackPositionSeekTimer();
    trackPositionSeekTimer_ = mainLoop_.scheduleAfter(delay, [alive = std::weak_ptr<int>(alive_), this, position] {
        if (alive.lock()) seekFile(position);
    });
}

void PlayFileVC::seekFile(double position) {
    OVLLogMessage(this, fmt::format("User seeks file to {:.2f} sec (out of {:.2f} sec)", position,
                                    media_.duration()));
    // The seek is sent only while a file is prepared; clearing the timer afterwards lets
    // trackPositionChanged move the slider again.
    if (dlnaFilePath_ && services_)
        services_->seekMedia(receivers().currentDevice(), position);
    stopTrackPositionSeekTimer();
}

void PlayFileVC::stopTrackPositionSeekTimer() {
    if (trackPositionSeekTimer_.isValid()) trackPositionSeekTimer_.cancel();
    // An empty handle is what the callers take as no seek waiting.
    trackPositionSeekTimer_ = {};
}

void PlayFileVC::trackPositionChanged() {
    auto& media = media_;
    const double duration = media.duration();
    // A seek still waiting keeps the slider where the user put it.
    if (trackPositionSeekTimer_.isValid() || duration <= 0) return;
    const double position = media.trackPosition();
    updatingSlider_ = true;
    // Example: 30 s of 120 s gives 0.25, so the slider goes to 25; an unknown or zero duration
    // leaves the slider and field as they were.
    ui_->trackPositionSlider->setValue(int(std::lround(std::clamp(position / duration, 0.0, 1.0) * 100)));
    updatingSlider_ = false;
    refreshFileTrackPositionField(position);
}

}  // namespace orv
