/*
 * Drives the screen-mirroring tab. It fills a source popup with displays and qualifying windows,
 * and keeps the start/stop button, progress bar and the audio and fill-screen checkboxes in step
 * with the mirroring engine. A start request is walked through receiver checks (allow prompts, PIN
 * pairing, player install and launch, audio driver) before the hooks are asked to start. Callbacks
 * that may outlive the tab hold only a weak pointer to a shared token, and they do nothing once
 * the destructor has reset it. Asynchronous receiver answers are also tagged with startAttempt_,
 * so answers belonging to a cancelled or superseded attempt are dropped.
 */
#include "app/ui/MirroringScreenVC.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/DMRManager.h"
#include "app/ui/MainViewController.h"
#include "app/ui/MirroringSourcePopup.h"
#include "app/ui/StatusTime.h"
#include "platform/UserDefaults.h"
#include "ui_MirroringScreenVC.h"

namespace orv {

namespace {

// Alert completions receive codes counted from this value: the first button gives kFirstButton and
// the second gives kFirstButton + 1.
constexpr int kFirstButton = EmbeddedAlert::kFirstButtonReturn;
// The item data role that holds each popup entry's display ID or window number; setSource reads it
// back from here.
constexpr int kTagRole = Qt::UserRole + 1;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// An absent string never contains anything, so it gives false.
bool contains(const std::optional<std::string>& text, const char* needle) {
    return text && text->find(needle) != std::string::npos;
}

bool is2015Or2016(const std::optional<std::string>& productCap) {
    return contains(productCap, "Y2015") || contains(productCap, "Y2016");
}

// High-quality scaling onto a transparent square of `side` points.
QIcon scaledIcon(const QImage& image, int side) {
    // Source composition copies the image's alpha rather than blending it over the transparent
    // fill. The image is stretched to side by side, so a non-square icon loses its aspect ratio.
    QImage scaled(side, side, QImage::Format_ARGB32_Premultiplied);
    scaled.fill(Qt::transparent);
    QPainter painter(&scaled);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRect(0, 0, side, side), image);
    painter.end();
    return QIcon(QPixmap::fromImage(scaled));
}

// A method label used only to tag log messages.
constexpr const char* kStartOrStop = "-[MirroringScreenVC startOrStopMirroring:]";

}  // namespace

// A null hooks pointer is replaced by the base MainViewHooks and its do-nothing defaults, so the
// rest of the code never checks hooks_ for null.
MirroringScreenVC::MirroringScreenVC(std::shared_ptr<MainViewHooks> hooks, platform::RunLoop& mainLoop,
                                     platform::NotificationCenter* center, Orvanelle_DevicesAndMedia& media,
                                     platform::UserDefaults& settings,
                                     std::weak_ptr<MainViewController> mainView)
    : hooks_(hooks ? std::move(hooks) : std::make_shared<MainViewHooks>()),
      mainLoop_(mainLoop),
      center_(center),
      media_(media),
      settings_(settings),
      mainView_(std::move(mainView)),
      view_(std::make_unique<QWidget>()),
      form_(std::make_unique<Ui::MirroringScreenVC>()),
      token_(std::make_shared<MirroringScreenVC*>(this)) {
    form_->setupUi(view_.get());
    view_->setObjectName("MirroringScreenVC");
    // The bar starts hidden; startProgressIndicator later swaps it in for the button.
    form_->progressIndicator->hide();
    // The indicator takes the button's place: the same height keeps the tab from jumping.
    form_->progressIndicator->setFixedHeight(form_->startStopButton->sizeHint().height());
    // Callbacks copy this weak pointer to token_, which holds this. Once the destructor resets
    // token_, lock() fails and the callback returns without touching the tab.
    auto weak = std::weak_ptr<MirroringScreenVC*>(token_);
    // Wraps a member function into a slot that ignores the signal's arguments and calls the member
    // only while the tab still exists.
    auto run = [weak](auto method) {
        return [weak, method](auto&&...) {
            if (auto self = weak.lock()) ((*self)->*method)();
        };
    };
    // No display-change callback under X11 here: opening the list reads the displays again.
    form_->sourcePopup->setWillOpen([weak] {
        if (auto self = weak.lock()) {
            (*self)->detectAvailableDisplays();
            (*self)->refreshMirroringSourcePopup();
        }
    });
    // The connections use view_ as their context, so Qt drops them when the view is destroyed.
    // activated fires only when the user chooses an item, never during the programmatic rebuilds.
    QObject::connect(form_->sourcePopup, qOverload<int>(&QComboBox::activated), view_.get(),
                     run(&MirroringScreenVC::setSource));
    // `clicked` and not `toggled`: only the user's press is an action, never our own update.
    QObject::connect(form_->enableAudioCheckbox, &QCheckBox::clicked, view_.get(), run(&MirroringScreenVC::enableAudio));
    QObject::connect(form_->startStopButton, &QPushButton::clicked, view_.get(),
                     run(&MirroringScreenVC::startOrStopMirroring));
    // The new checked state is passed on, so the stored setting follows the click itself.
    QObject::connect(form_->scaleDisplayCheckbox, &QCheckBox::clicked, view_.get(), [weak](bool checked) {
        if (auto self = weak.lock()) (*self)->scaleDisplayDidChange(checked);
    });
}

// Subscriptions and timers are dropped first so nothing new gets queued. Resetting token_ in the
// body then expires every weak copy before any member is destroyed, and work already posted finds
// nothing to call.
MirroringScreenVC::~MirroringScreenVC() {
    disableNotifications();
    for (auto& timer : timers_) timer.cancel();
    token_.reset();
}

MirroringSourcePopup* MirroringScreenVC::sourcePopup() const { return form_->sourcePopup; }
QCheckBox* MirroringScreenVC::enableAudioCheckbox() const { return form_->enableAudioCheckbox; }
QCheckBox* MirroringScreenVC::scaleDisplayCheckbox() const { return form_->scaleDisplayCheckbox; }
QPushButton* MirroringScreenVC::startStopButton() const { return form_->startStopButton; }
QProgressBar* MirroringScreenVC::progressIndicator() const { return form_->progressIndicator; }

// Defers the work to a later turn of the main loop; it is dropped if the tab is gone by then.
void MirroringScreenVC::post(std::function<void(MirroringScreenVC&)> work) {
    mainLoop_.post([weak = std::weak_ptr<MirroringScreenVC*>(token_), work = std::move(work)] {
        if (auto self = weak.lock()) work(**self);
    });
}

void MirroringScreenVC::afterDelay(std::chrono::milliseconds delay, std::function<void(MirroringScreenVC&)> work) {
    // Pruning spent handles first keeps timers_ from growing with every delay. The destructor
    // cancels whichever handles remain.
    std::erase_if(timers_, [](const platform::TimerHandle& t) { return !t.isValid(); });
    timers_.push_back(mainLoop_.scheduleAfter(delay, [weak = std::weak_ptr<MirroringScreenVC*>(token_), work] {
        if (auto self = weak.lock()) work(**self);
    }));
}

// Builds a completion for receiver-manager calls. The result is captured by value, and the work
// runs later on the main loop only if the tab still exists.
std::function<void(bool)> MirroringScreenVC::onMainWithResult(std::function<void(MirroringScreenVC&, bool)> work) {
    return [loop = &mainLoop_, weak = std::weak_ptr<MirroringScreenVC*>(token_), work = std::move(work)](bool result) {
        // The completion may come on any thread: only the main loop touches the tab.
        loop->post([weak, work, result] {
            if (auto self = weak.lock()) work(**self, result);
        });
    };
}

// ---- appearance ---------------------------------------------------------------------------

void MirroringScreenVC::viewWillAppear() {
    // The audio setting passes through setIsAudioEnabled so the checkbox and the stored value
    // agree. No session change follows here, because the value read back equals the stored one
    // unless the field already differed.
    setIsAudioEnabled(settings_.boolForKey(kEnableAudioKey));
    form_->scaleDisplayCheckbox->setChecked(settings_.boolForKey(kFillTvScreenKey));
    // Displays are read before refresh so the popup is built from the current list.
    detectAvailableDisplays();
    refresh();
    // Subscribing last means no report reaches the tab before its controls are filled.
    enableNotifications();
}

void MirroringScreenVC::viewDidDisappear() {
    disableNotifications();
    // Clearing the lists makes the next appearance read the displays again instead of showing
    // stale ones.
    displays_.clear();
    displayNames_.clear();
}

void MirroringScreenVC::enableNotifications() {
    // The flag stops a repeated call from stacking duplicate subscriptions, which would otherwise
    // post twice for every change.
    if (notificationsEnabled_) return;
    notificationsEnabled_ = true;
    auto weak = std::weak_ptr<MirroringScreenVC*>(token_);
    auto& loop = mainLoop_;
    transportStateSubscription_ =
        media_.transportStateObservable().subscribe([weak, &loop](int32_t state) {
            auto self = weak.lock();
            if (!self) return;
            OVLLogMessage(*self, fmt::format("sdkInstance.transportState {}", uint32_t(state)));
            loop.post([weak] {
                if (auto me = weak.lock()) (*me)->handleTVStateChange();
            });
        });
    // The duration ticks every second as well: the controls follow only the state.
    engineObservation_ = hooks_->observeMirroringEngine([weak, &loop] {
        loop.post([weak] {
            // engineStateMayHaveChanged drops any report whose state equals the one already shown.
            if (auto me = weak.lock()) (*me)->engineStateMayHaveChanged();
        });
    });
    // Without a notification centre the refusal alert is never shown, while the two observers
    // above still work.
    if (!center_) return;
    deniedObserver_ = center_->addObserver(
        MainViewController::kRendererUnauthorizedDeviceNotification, nullptr,
        [weak, &loop](const platform::Notification& n) {
            // The notification is copied into the task, so its userInfo lasts until the main loop
            // runs it.
            loop.post([weak, n] {
                if (auto me = weak.lock()) (*me)->showUserDeniedAlertInfo(n);
            });
        });
}

void MirroringScreenVC::disableNotifications() {
    // Dropping the holders ends each observation. It is also called when nothing is subscribed,
    // for example from the destructor.
    notificationsEnabled_ = false;
    transportStateSubscription_.reset();
    engineObservation_.reset();
    deniedObserver_.reset();
}

void MirroringScreenVC::engineStateMayHaveChanged() {
    // Duration ticks arrive every second with an unchanged state and stop here. A reset
    // shownEngineState_ compares unequal to any state, so the next report always refreshes.
    const MirroringEngineState state = hooks_->mirroringEngineState();
    if (shownEngineState_ == state) return;
    refresh();
}

// ---- sources ----------------------------------------------------------------------------------

void MirroringScreenVC::refresh() {
    // Rebuilds the popup and then the controls. With no audio driver installed, audio is forced
    // off, which also clears the stored setting.
    refreshMirroringSourcePopup();
    refreshScreenMirroringControls();
    if (!hooks_->isAudioDriverInstalled()) setIsAudioEnabled(false);
}

void MirroringScreenVC::detectAvailableDisplays() {
    // When X cannot be read (nullopt), the previous lists are kept untouched. An empty list clears
    // them and leaves the captured source as it is.
    const auto list = hooks_->activeDisplays();
    if (!list) return;
    displays_.clear();
    displayNames_.clear();
    if (list->empty()) return;
    for (const auto& display : *list) {
        displays_.push_back(display.displayID);
        displayNames_.push_back(display.productName);
    }
    const uint32_t captured = hooks_->capturedDisplayID();
    const bool listed = std::find(displays_.begin(), displays_.end(), captured) != displays_.end();
    // A window source keeps its display unset. Otherwise a captured display that is no longer
    // listed moves to the first one; for example, captured 0 with displays [5, 7] becomes 5.
    if (hooks_->capturedWindowNumber() == -1 && !listed) setCapturedDisplayID(displays_.front());
    OVLLogMessage(this, fmt::format("{} found {} display(s)", "-[MirroringScreenVC detectAvailableDisplays]",
                                    displays_.size()));
}

QString MirroringScreenVC::displayNameFromDisplayID(uint32_t displayID) const {
    // Walks both lists only as far as the shorter one. An unknown ID or an empty name gives the
    // translated fallback.
    for (size_t i = 0; i < displays_.size() && i < displayNames_.size(); ++i)
        if (displays_[i] == displayID && !displayNames_[i].empty()) return qs(displayNames_[i]);
    return tr("Unknown display");
}

void MirroringScreenVC::refreshMirroringSourcePopup() {
    MirroringSourcePopup* popup = form_->sourcePopup;
    // The popup's signals stay blocked during the rebuild, so the clear and setCurrentIndex calls
    // below notify no listener.
    const QSignalBlocker block(popup);
    popup->clear();
    bool selected = false;
    const uint32_t capturedDisplay = hooks_->capturedDisplayID();
    const int64_t capturedWindow = hooks_->capturedWindowNumber();
    // When the monitor image file is missing, displays get entries with text only.
    const bool hasMonitorImage = QFile::exists(kMonitorImage);
    for (size_t i = 0; i < displays_.size(); ++i) {
        const int index = int(i);
        if (hasMonitorImage) {
            popup->insertItem(index, QIcon(kMonitorImage), displayNameFromDisplayID(displays_[i]));
        } else {
            popup->insertItem(index, displayNameFromDisplayID(displays_[i]));
        }
        // The display ID is stored as the item's tag under kTagRole.
        popup->setItemData(index, QVariant::fromValue<qlonglong>(displays_[i]), kTagRole);
        if (displays_[i] == capturedDisplay) {
            popup->setCurrentIndex(index);
            selected = true;
        }
    }
    // Displays occupy indexes 0 to n-1 and the separator sits at n. setSource uses this index to
    // tell display entries from window entries.
    separatorIndex_ = int(displays_.size());
    popup->insertSeparator(separatorIndex_);

    const QIcon fallbackIcon(kWindowAppImage);
    for (const auto& window : hooks_->windowList()) {
        // Only layer-0 windows that are at least kMinimumWindowSide on both sides and have an
        // owner name, an owner PID and a title are offered.
        if (window.layer != 0 || window.width < kMinimumWindowSide || window.height < kMinimumWindowSide ||
            window.ownerName.empty() || !window.ownerPID || window.title.empty())
            continue;
        // Each window is inserted right after the separator, so windows appear in reverse order.
        // With windows A then B, the popup reads displays, separator, B, A.
        const int index = separatorIndex_ + 1;
        // Windows without an icon use the fallback image; the others are scaled to
        // kWindowIconSide.
        const QIcon icon = window.icon.isNull() ? fallbackIcon : scaledIcon(window.icon, kWindowIconSide);
        popup->insertItem(index, icon, QString("%1 - %2").arg(qs(window.ownerName), qs(window.title)));
        popup->setItemData(index, QVariant::fromValue<qlonglong>(window.windowNumber), kTagRole);
        if (window.windowNumber == capturedWindow) {
            popup->setCurrentIndex(index);
            selected = true;
        }
    }
    // When the captured source is not in the rebuilt list, the popup shows nothing and the source
    // falls back to the first display, or to 0 when there are none. The setters post another
    // rebuild only if a value changed, so this settles: the next pass finds that display selected,
    // or changes nothing.
    if (!selected) {
        popup->setCurrentIndex(-1);
        setCapturedWindowNumber(-1);
        setCapturedDisplayID(displays_.empty() ? 0 : displays_.front());
    }
}

void MirroringScreenVC::setSource() {
    // The previous window is read before anything changes, to know which way the margin must move.
    const int64_t previousWindow = hooks_->capturedWindowNumber();
    // Capture stops before the switch; only a new display source restarts it below.
    if (hooks_->hasCaptureEngine()) hooks_->stopScreenCapture();
    MirroringSourcePopup* popup = form_->sourcePopup;
    const int itemIndex = popup->currentIndex();
    // No selection, the separator itself, or a negative separator index resets the source to
    // display 0 with no window, and capture stays stopped.
    if (itemIndex < 0 || separatorIndex_ < 0 || itemIndex == separatorIndex_) {
        OVLLogMessage(this, fmt::format("WARNING: item = {}, itemIndex = {}, separatorIndex = {} in {}",
                                        itemIndex < 0 ? "(null)" : popup->itemText(itemIndex).toStdString(),
                                        itemIndex, separatorIndex_, "-[MirroringScreenVC setSource:]"));
        setCapturedDisplayID(0);
        setCapturedWindowNumber(-1);
        return;
    }
    const qlonglong tag = popup->itemData(itemIndex, kTagRole).toLongLong();
    bool marginChanged = false;
    // Entries before the separator are displays and the rest are windows; the tag read above holds
    // the display ID or the window number.
    if (itemIndex < separatorIndex_) {
        setCapturedDisplayID(uint32_t(tag));
        setCapturedWindowNumber(-1);
        OVLLogMessage(this, fmt::format("Mirroring source changed to the display with ID {}", uint32_t(tag)));
        if (hooks_->hasCaptureEngine()) hooks_->startScreenCapture();
        // Moving from a window to a display while mirroring takes kWindowSourceAccelerationMargin
        // off again. This undoes the increase made when the window was chosen, so a round trip
        // adds nothing overall.
        if (previousWindow != -1 && hooks_->hasSampleProcessor() && hooks_->isMirroring()) {
            OVLLogMessage(this, "Mirroring source changed from an app window to a display; decrease acceleration margin");
            hooks_->increaseAccelerationMarginBy(-kWindowSourceAccelerationMargin);
            marginChanged = true;
        }
    } else {
        setCapturedWindowNumber(tag);
        setCapturedDisplayID(0);
        OVLLogMessage(this, fmt::format("Mirroring source changed to the window number {}", tag));
        // Only a switch away from a display adds the margin, so choosing one window after another
        // does not add it twice.
        if (previousWindow == -1 && hooks_->hasSampleProcessor() && hooks_->isMirroring()) {
            OVLLogMessage(this, "Mirroring source changed from a display to an app window; increase acceleration margin");
            hooks_->increaseAccelerationMarginBy(kWindowSourceAccelerationMargin);
            marginChanged = true;
        }
    }
    // The LG receiver app takes a new margin only with a new stream.
    if (marginChanged && OVLReceiverKinds::kind(receivers().currentDeviceAlias()).receiverApp ==
                             OVLReceiverKinds::ReceiverApp::LG)
        hooks_->restartMirroringOrStartIfIdle(false);
}

// The engine's source is watched as a value: every change rebuilds the list, later.
void MirroringScreenVC::setCapturedDisplayID(uint32_t displayID) {
    // An unchanged ID returns early. This skips a needless resolution check and also ends the
    // repeated popup rebuilds.
    if (hooks_->capturedDisplayID() == displayID) return;
    hooks_->setCapturedDisplayID(displayID);
    // The resolution check runs after the hooks hold the new ID, because it asks for the target
    // height of the captured display.
    capturedDisplayIDDidChange();
    // The rebuild is posted rather than run directly, because this setter is called from inside
    // refreshMirroringSourcePopup and setSource while the popup is being edited.
    post([](MirroringScreenVC& me) { me.refreshMirroringSourcePopup(); });
}

void MirroringScreenVC::setCapturedWindowNumber(int64_t windowNumber) {
    // Same early return and posted rebuild as for displays, but a window change triggers no
    // resolution check.
    if (hooks_->capturedWindowNumber() == windowNumber) return;
    hooks_->setCapturedWindowNumber(windowNumber);
    post([](MirroringScreenVC& me) { me.refreshMirroringSourcePopup(); });
}

void MirroringScreenVC::capturedDisplayIDDidChange() {
    // While the engine is idle there is no stream to compare against.
    if (hooks_->mirroringEngineState() == MirroringEngineState::Idle) return;
    const int64_t height = hooks_->defineTargetStreamResolution();
    // Without a sample processor, current is 0, so no restart can follow.
    const int current = hooks_->hasSampleProcessor() ? hooks_->currentVideoHeight() : 0;
    // Only a smaller target forces a restart, for example 720 against a current 1080. A larger
    // target keeps the running resolution.
    if (height < current) {
        OVLLogMessage(this, fmt::format("Mirrored display has changed to a smaller one {}, restart stream with a lower "
                                        "resolution",
                                        hooks_->capturedDisplayID()));
        hooks_->restartMirroringOrStartIfIdle(false);
    }
}

void MirroringScreenVC::scaleDisplayDidChange(bool enabled) {
    // The setting is saved even when no session exists.
    settings_.setBool(kFillTvScreenKey, enabled);
    OVLLogMessage(this, fmt::format("\"Scale Display to Fit the TV Screen\" is {}", enabled ? "enabled" : "disabled"));
    hooks_->setFillScreen(enabled);
    // The session reads fill-screen only when capture starts, so a running capture is stopped and
    // started again to apply it now.
    if (hooks_->isMirroring() && hooks_->hasCaptureEngine() && hooks_->isCapturing()) {
        OVLLogMessage(this, "Restart screen capture");
        hooks_->stopScreenCapture();
        hooks_->startScreenCapture();
    }
}

// ---- controls and status ------------------------------------------------------------------

void MirroringScreenVC::refreshScreenMirroringControls() {
    // shownEngineState_ records what the controls display, so engineStateMayHaveChanged can skip
    // duplicate reports.
    const MirroringEngineState state = hooks_->mirroringEngineState();
    shownEngineState_ = state;
    // While the engine is starting or stopping, the controls stay locked behind the progress bar.
    if (state == MirroringEngineState::Starting || state == MirroringEngineState::Stopping) {
        startProgressIndicator();
        // startProgressIndicator has just cleared shownEngineState_. It is set again here so that
        // further Starting or Stopping reports do not rebuild the controls.
        shownEngineState_ = state;
        return;
    }
    // In a settled state the button text follows whether mirroring runs, and every control is
    // enabled again.
    form_->startStopButton->setText(state == MirroringEngineState::Mirroring ? tr("Stop Mirroring")
                                                                             : tr("Start Mirroring"));
    form_->startStopButton->show();
    form_->progressIndicator->hide();
    form_->enableAudioCheckbox->setEnabled(true);
    form_->scaleDisplayCheckbox->setEnabled(true);
    form_->sourcePopup->setEnabled(true);
}

void MirroringScreenVC::startProgressIndicator() {
    // Not a look of the engine's state: the next state report, even "idle", resets it.
    shownEngineState_.reset();
    form_->startStopButton->hide();
    form_->progressIndicator->show();
    form_->enableAudioCheckbox->setEnabled(false);
    form_->scaleDisplayCheckbox->setEnabled(false);
    form_->sourcePopup->setEnabled(false);
}

// Puts the controls back in line with the engine state; with the engine still idle, that means the
// Start button returns.
void MirroringScreenVC::endStartAttempt() { refreshScreenMirroringControls(); }

std::optional<std::string> MirroringScreenVC::appStatusDescription() {
    const MirroringEngineState state = hooks_->mirroringEngineState();
    const auto device = receivers().currentDevice();
    // There is no status line while idle or when there is no current receiver.
    if (state == MirroringEngineState::Idle || !device) return std::nullopt;
    const std::string name = device->friendlyName().value_or("");
    // An empty or absent friendly name leaves out the name part entirely.
    const QString namePart = name.empty() ? QString() : tr(": %1").arg(qs(name));
    QString word = tr("Mirroring");
    // Starting and Stopping replace the default word, and any other non-idle state reads
    // Mirroring. The time in parentheses is statusTime applied to the duration in seconds.
    if (state == MirroringEngineState::Starting) word = tr("Starting");
    if (state == MirroringEngineState::Stopping) word = tr("Stopping");
    return QString("%1 %2 (%3)").arg(word, namePart, statusTime(hooks_->mirroringDuration())).toStdString();
}

// ---- start and stop ----------------------------------------------------------------------------

void MirroringScreenVC::startOrStopMirroring() {
    // A press with no current receiver is only logged.
    auto& manager = receivers();
    const Device device = manager.currentDevice();
    if (!device) {
        OVLLogMessage(this, fmt::format("ERROR: {} called without a device", kStartOrStop));
        return;
    }
    const std::string name = device->friendlyName().value_or("");
    // Any non-idle state, including Starting and Stopping, turns the press into a stop, and no
    // completion is passed.
    if (hooks_->mirroringEngineState() != MirroringEngineState::Idle) {
        OVLLogMessage(this, fmt::format("User stops mirroring at {}", name));
        hooks_->trackUsageEvent("User stops mirroring");
        hooks_->stopMirroringWithCompletionBlock(nullptr);
        if (auto main = mainView_.lock()) main->requestMASReview();
        return;
    }
    if (hooks_->isWaylandSession()) {
        // Capture would fail later with a vague error: say why at once.
        OVLLogMessage(this, "ERROR: cannot mirror in a Wayland session; an X11 session is required");
        showAlertWithMessageText(
            tr("Screen mirroring needs an X11 session"),
            tr("This desktop runs a Wayland session, where %1 cannot capture the screen or its windows. Please log "
               "out, choose an X11 (Xorg) session on the login screen, and start mirroring again.")
                .arg(qs(AppDelegate::applicationName())),
            {tr("OK")}, nullptr);
        return;
    }
    // Rebuilding the popup first settles the captured source, falling back to the first display if
    // the chosen source has vanished.
    refreshMirroringSourcePopup();
    // Each start switches fill-screen off, in both the stored setting and the checkbox.
    if (settings_.boolForKey(kFillTvScreenKey)) {
        settings_.setBool(kFillTvScreenKey, false);
        form_->scaleDisplayCheckbox->setChecked(false);
    }
    // The progress bar stays until a check ends the attempt or the engine reports a new state.
    startProgressIndicator();
    OVLLogMessage(this, fmt::format("User starts mirroring {} to {}",
                                    hooks_->capturedWindowNumber() != -1 ? "an application window" : "a display",
                                    name));
    hooks_->trackUsageEvent("User starts mirroring");
    // Bumping the counter makes callbacks still pending from earlier attempts stale. The pairing
    // marker is cleared because no PIN belongs to this attempt yet.
    ++startAttempt_;
    pairingAttempt_.reset();
    checkPlayerAndStartMirroringOnDevice(device);
}

// The last check: a receiver about to be ready (an LG TV whose renderer is not known yet) is
// waited for by callback, so the main loop goes on meanwhile.
void MirroringScreenVC::startEngineOnDevice(const Device& device) {
    const std::weak_ptr<OVLRendererDevice> weakDevice = device;
    auto weak = std::weak_ptr<MirroringScreenVC*>(token_);
    // The callback runs wherever the manager calls it, without a hop to the main loop. Before
    // acting, it rechecks that the tab, the attempt and the device are still current.
    receivers().isDeviceReadyToMirror(device, [weak, weakDevice, attempt = startAttempt_](bool ready) {
        auto self = weak.lock();
        if (!self) return;
        MirroringScreenVC& me = **self;
        // An attempt the user left (or a newer one) is not continued by a late answer.
        if (attempt != me.startAttempt_) return;
        auto d = weakDevice.lock();
        // A ready receiver becomes the current device and the engine starts. The controls then
        // follow the engine's state reports, so endStartAttempt is not needed here.
        if (d && ready) {
            me.receivers().setCurrentDevice(d);
            me.hooks_->startMirroring();
            return;
        }
        // A device that has vanished ends the attempt without an alert.
        if (d) {
            OVLLogMessage(&me, "The receiver cannot play yet; the start attempt ends");
            me.showAlertWithMessageText(tr("%1 is not ready yet").arg(qs(d->friendlyName().value_or(""))),
                                        tr("It has just come back on the network and its media player has not "
                                           "answered yet. Wait a few seconds, then start again."),
                                        {tr("OK")}, nullptr);
        }
        me.endStartAttempt();
    });
}

// ---- sound --------------------------------------------------------------------------------------

void MirroringScreenVC::setIsAudioEnabled(bool enabled) {
    // The stored value and the checkbox are always written; the previous value decides whether a
    // live session must change.
    const bool old = isAudioEnabled_;
    isAudioEnabled_ = enabled;
    settings_.setBool(kEnableAudioKey, enabled);
    // setChecked does not emit clicked, so enableAudio is not re-entered.
    form_->enableAudioCheckbox->setChecked(enabled);
    OVLLogMessage(this, fmt::format("{} the system audio", enabled ? "Enable" : "Disable"));
    // Audio in the session changes only when the value flipped and a mirroring session has both a
    // capture engine and a sample processor.
    if (enabled == old || !hooks_->hasCaptureEngine() || !hooks_->hasSampleProcessor() || !hooks_->isMirroring())
        return;
    // A running capture has its audio stopped, audio is started again only when enabling, and the
    // session's audio is restarted either way.
    if (hooks_->isCapturing()) hooks_->stopAudioCapture();
    if (enabled) hooks_->startAudioCapture();
    hooks_->restartAudio();
}

// The driver here is the "Orvanelle Audio" null sink: it counts when it exists or when it
// can be created now.
bool MirroringScreenVC::isAudioDriverReady() {
    // A valid driver answers at once. A driver that exists but is not valid is not replaced and
    // counts as not ready. When none exists, creation is tried and validity is checked again.
    if (hooks_->isValidAudioDriverInstalled()) return true;
    if (hooks_->isAudioDriverInstalled() || !hooks_->installAudioDriver()) return false;
    return hooks_->isValidAudioDriverInstalled();
}

void MirroringScreenVC::enableAudio() {
    // When clicked fires, the checkbox already shows the user's new state.
    const bool checked = form_->enableAudioCheckbox->isChecked();
    // Turning audio off needs no driver check, and a checked box while already enabled changes
    // nothing.
    if (isAudioEnabled_) {
        if (!checked) setIsAudioEnabled(false);
        return;
    }
    // An unchecked box while audio is already disabled means there is nothing to do.
    if (!checked) return;
    // Without a ready driver, the help alert is shown and the box is unticked, leaving
    // isAudioEnabled_ and the stored setting false.
    if (!isAudioDriverReady()) {
        showEnableAudioHelp();
        form_->enableAudioCheckbox->setChecked(false);
        return;
    }
    // The microphone permission of other systems has no counterpart here (see
    // isAudioDeviceAccessAuthorized): a ready driver is all sound needs.
    setIsAudioEnabled(true);
}

void MirroringScreenVC::checkAudioAndStartMirroringOnDevice(const Device& device) {
    // With sound off, no driver is needed.
    if (!isAudioEnabled_) {
        startEngineOnDevice(device);
        return;
    }
    // A missing driver ends the attempt instead of starting without sound.
    if (!isAudioDriverReady()) {
        showEnableAudioHelp();
        endStartAttempt();
        return;
    }
    startEngineOnDevice(device);
}

void MirroringScreenVC::showEnableAudioHelp() {
    // There is nothing to explain when a valid driver exists.
    if (hooks_->isValidAudioDriverInstalled()) return;
    const bool installed = hooks_->isAudioDriverInstalled();
    // The address is captured by value, so the alert's callback keeps it after this method
    // returns.
    const std::string address = hooks_->supportPageURLBestAudioDriver();
    auto weak = std::weak_ptr<MirroringScreenVC*>(token_);
    hooks_->trackUsageEvent("Show help on enabling audio");
    // With no driver at all, the user is offered its creation. A driver that exists but is not
    // valid gets the upgrade text with the support address instead.
    if (!installed) {
        // No installer here: the device is a null sink of the sound server, created on request.
        OVLLogMessage(this, "Prompt the user to install the audio driver (run the embedded installer)");
        showAlertWithMessageText(
            tr("Install the Audio Driver"),
            tr("The Orvanelle audio device is required to capture the computer's sound and send it to TV. It will be "
               "created now in the sound server (PulseAudio, or PipeWire's PulseAudio service), which must be "
               "running. After that, you can play the computer's sound on TV."),
            {tr("Install"), tr("Disable sound")}, [weak](int code) {
                auto self = weak.lock();
                if (!self) return;
                MirroringScreenVC& me = **self;
                // The first button creates the driver; a failure is only logged. Either way, the
                // main view is refreshed and its popover is closed.
                if (code == kFirstButton) {
                    OVLLogMessage(&me, "User runs the audio driver installer");
                    me.hooks_->trackUsageEvent("User runs the audio driver installer");
                    if (!me.hooks_->installAudioDriver())
                        OVLLogMessage(&me, "ERROR: the audio driver could not be created");
                    me.closePopoverAfterRefresh();
                } else {
                    OVLLogMessage(&me, "User rejects to run the audio driver installer");
                    me.hooks_->trackUsageEvent("User rejects to run the audio driver installer");
                    if (auto main = me.mainView_.lock()) main->refreshMainSubviewForcingSwitch(true);
                }
            });
        return;
    }
    OVLLogMessage(this, "Explain the user how to download and upgrade the audio driver");
    // Only the host of the support address appears in the message, so an empty or unparsable
    // address gives an empty host.
    const QString host = QUrl(qs(address)).host();
    showAlertWithMessageText(
        tr("Upgrade your Audio Driver"),
        QString("%1 %2 %3").arg(tr("We have significantly improved the Orvanelle Audio Driver! Please download it for "
                                   "free from"),
                                host, tr("and install the new driver on your Mac.")),
        {tr("Open the website"), tr("Copy the link to pasteboard"), tr("Cancel")}, [weak, address](int code) {
            auto self = weak.lock();
            if (!self) return;
            MirroringScreenVC& me = **self;
            // The codes map to the three buttons in order, and any other code, Cancel included,
            // falls to the last branch.
            if (code == kFirstButton) {
                OVLLogMessage(&me, fmt::format("User opens the audio driver download URL {}", address));
                me.hooks_->trackUsageEvent("User opens the audio driver download URL");
                me.openURL(address);
                me.closePopoverAfterRefresh();
            } else if (code == kFirstButton + 1) {
                // The clipboard is cleared before the text is set; a null clipboard skips the
                // copy.
                if (QClipboard* clipboard = QGuiApplication::clipboard()) {
                    clipboard->clear();
                    clipboard->setText(qs(address));
                }
                OVLLogMessage(&me, fmt::format("User copies the audio driver URL {} to the pasteboard", address));
                me.hooks_->trackUsageEvent("User copies the audio driver download URL");
                me.closePopoverAfterRefresh();
            } else {
                OVLLogMessage(&me, "User clicks Cancel");
                me.hooks_->trackUsageEvent("User cancels the audio driver installation");
                if (auto main = me.mainView_.lock()) main->refreshMainSubviewForcingSwitch(true);
            }
        });
}

void MirroringScreenVC::closePopoverAfterRefresh() {
    // Does nothing when the main view is gone.
    if (auto main = mainView_.lock()) {
        main->refreshMainSubviewForcingSwitch(true);
        main->closePopover();
    }
}

void MirroringScreenVC::openURL(const std::string& address) {
    // An empty address parses with an empty scheme, so the check below ignores it.
    const QUrl url(qs(address));
    // Only web pages leave the application.
    if (url.scheme() != "https" && url.scheme() != "http") return;
    if (auto main = mainView_.lock()) main->openURLExternally(url);
}

// ---- what the receiver reports ----------------------------------------------------------------

void MirroringScreenVC::handleTVStateChange() {
    const auto device = receivers().currentDevice();
    // No receiver means no alias here, never the manager's stand-in.
    const std::string alias = device ? device->alias().value_or("") : "";
    auto& media = media_;
    constexpr int32_t kStopped = static_cast<int32_t>(OVLDeviceTransportState::Stopped);
    constexpr int32_t kPlaying = static_cast<int32_t>(OVLDeviceTransportState::Playing);
    std::chrono::milliseconds delay{0};
    // For receiver kinds that report Stopped between pieces, mirroringStarted_ is cleared and the
    // check waits kReceiverStopRecheckDelay, so a brief stop followed by Playing is judged by the
    // later state.
    if (OVLReceiverKinds::kind(alias).reportsStopBetweenPieces && media.transportState() == kStopped) {
        mirroringStarted_ = false;
        delay = kReceiverStopRecheckDelay;
    }
    // The check reads the transport state when it runs, not the value that triggered it, and only
    // Playing goes on.
    auto check = [alias](MirroringScreenVC& me) {
        if (me.media_.transportState() != kPlaying) return;
        // For ReceiverApp::LG the popover closes only on the first Playing after mirroringStarted_
        // was cleared. Other kinds close it on every Playing report.
        if (OVLReceiverKinds::kind(alias).receiverApp == OVLReceiverKinds::ReceiverApp::LG && me.mirroringStarted_)
            return;
        me.mirroringStarted_ = true;
        if (auto main = me.mainView_.lock()) main->closePopover();
    };
    // Even with no delay, the check waits for the next turn of the main loop.
    if (delay.count() > 0) {
        afterDelay(delay, check);
    } else {
        post(check);
    }
}

void MirroringScreenVC::showUserDeniedAlertInfo(const platform::Notification& notification) {
    const platform::Value* code = notification.userInfo.find(MainViewController::kErrorCodeKey);
    // Only error code 401 leads to the alert; any other code, or a missing code, is ignored.
    if (!code || code->integerValue() != 401) return;
    auto main = mainView_.lock();
    // The main view answers the same report while the tab is hidden: one alert per refusal.
    if (showedDeniedAlertOnce_ || (main && main->showedDeniedAlertOnce())) {
        OVLLogMessage(this, "Denied notification already shown.Ignore!");
        return;
    }
    // Both flags are set so that neither the tab nor the main view repeats the alert;
    // showAllowConnectionAlert clears them again.
    showedDeniedAlertOnce_ = true;
    if (main) main->setShowedDeniedAlertOnce(true);
    // The name is used only when the userInfo entry is a string; otherwise it is logged and shown
    // as absent.
    std::optional<std::string> name;
    if (const platform::Value* v = notification.userInfo.find(MainViewController::kDeviceFriendlyNameKey);
        v && v->isString())
        name = v->stringValue();
    OVLLogMessage(this, fmt::format("Denied/ Closed connection on the device [{}]", name.value_or("(null)")));
    isConnectionDenied_ = true;
    showAlert(name);
    // Once the alert is queued, the receivers found so far are dropped and searched for again.
    hooks_->reloadDevices();
}

void MirroringScreenVC::showAlert(const std::optional<std::string>& friendlyName) {
    // The name is stored at once, while the alert itself waits for the next turn of the main loop.
    samsungConnectFriendlyName_ = friendlyName;
    post([friendlyName](MirroringScreenVC& me) {
        OVLLogMessage(&me, fmt::format("Showing Denied Alert for TV {}", friendlyName.value_or("(null)")));
        // An allow-connection alert still marked as shown is closed first; then the refusal alert,
        // carrying the menu path, is shown.
        me.closeAllowConnectionAlert();
        me.isConnectionDenied_ = true;
        me.showAlertWithMessageText(
            tr("Please give the permission on your TV!"),
            tr("* If you have denied the permission on your TV by mistake, you can easily fix it. Using your TV "
               "Remote, go to ‘Settings > %1’, select the device with “Denied” and select “Allow”.\n\n*  If you do "
               "not see any devices with “Denied”, click “Continue” in the app, start mirroring again, and make sure "
               "to allow the connection on your TV.\n\nNote: If the permission is denied, screen mirroring will not "
               "work!")
                .arg(qs(me.getMenuPathForDifferentYearSamsungTV())),
            {tr("Continue")}, nullptr);
    });
}

std::string MirroringScreenVC::getMenuPathForDifferentYearSamsungTV() const {
    // Without a remembered product capability, the menu path is empty and the alert carries an
    // empty path.
    if (!samsungConnectProductCap_) return {};
    const std::optional<std::string>& cap = samsungConnectProductCap_;
    // Year tags are checked in this order and the first match wins, so a capability holding both
    // Y2014 and Y2015 gets the Y2014 path. When no tag matches, the final path is used.
    if (contains(cap, "Y2012") || contains(cap, "Y2013"))
        return tr("Network > AllShare Settings > Content Sharing").toStdString();
    if (contains(cap, "Y2014")) return tr("Network > Multimedia Device Settings").toStdString();
    if (contains(cap, "Y2015")) return tr("Network > Multimedia Device Manager").toStdString();
    if (contains(cap, "Y2016"))
        return tr("Network > Expert Settings > Mobile Device Manager > Mobile Device List").toStdString();
    return tr("General > External Device Manager > Device Connection Manager > Device List").toStdString();
}

// ---- receiver checks before the start ----------------------------------------------------------

void MirroringScreenVC::checkPlayerAndStartMirroringOnDevice(const Device& device) {
    // A null device ends the attempt immediately.
    if (!device) {
        endStartAttempt();
        return;
    }
    auto& manager = receivers();
    const auto alias = device->alias();
    // For kinds that ask to allow a new sender, the product capability is remembered for the
    // refusal alert's menu path.
    if (OVLReceiverKinds::kind(alias).asksToAllowNewSender) samsungConnectProductCap_ = device->productCap();
    const std::weak_ptr<OVLRendererDevice> weakDevice = device;

    // First check: a receiver of such a kind that is not connected yet must approve this computer
    // on the TV before anything else.
    if (OVLReceiverKinds::kind(alias).asksToAllowNewSender && device->isConnected() == false) {
        OVLLogMessage(this, fmt::format("SamsungTV device.productCap is {} ", device->productCap().value_or("(null)")));
        // If the device is still not connected after kAllowConnectionCheckDelay, the
        // allow-connection alert is shown.
        afterDelay(kAllowConnectionCheckDelay, [weakDevice](MirroringScreenVC& me) {
            auto d = weakDevice.lock();
            if (d && d->isConnected() == false) me.showAllowConnectionAlert();
        });
        manager.isNativePlayerInstalledOnDevice(
            device, onMainWithResult([weakDevice](MirroringScreenVC& me, bool installed) {
                auto d = weakDevice.lock();
                if (!d) return;
                OVLLogMessage(&me, fmt::format("SamsungTV Native player is [{}]", installed ? "Installed" : "Not installed"));
                // Until the TV reports connected, the answer is only logged, and the user starts
                // again after approving.
                if (d->isConnected() != true) return;
                const auto productCap = d->productCap();
                OVLLogMessage(&me, fmt::format("SamsungTV Native player is alias [{}] productCap [{}]",
                                               d->alias().value_or("(null)"), productCap.value_or("(null)")));
                // ReceiverApp::Samsung receivers with a Y2015 or Y2016 capability need their
                // native app launched. The alert closes once the app connects, or is shown after
                // kNativeAppConnectionCheckDelay if it has not.
                if (OVLReceiverKinds::kind(d->alias()).receiverApp == OVLReceiverKinds::ReceiverApp::Samsung &&
                    is2015Or2016(productCap)) {
                    OVLLogMessage(&me, "SamsungTV Native player launchNativePlayerIfRequiredOnDevice called");
                    me.receivers().launchNativePlayerIfRequiredOnDevice(
                        d, me.onMainWithResult([weakDevice](MirroringScreenVC& me2, bool) {
                            auto d2 = weakDevice.lock();
                            if (d2 && d2->isNativeAppConnected() == true) me2.closeAllowConnectionAlert();
                        }));
                    me.afterDelay(kNativeAppConnectionCheckDelay, [weakDevice](MirroringScreenVC& me2) {
                        auto d2 = weakDevice.lock();
                        if (d2 && d2->isNativeAppConnected() == false) me2.showAllowConnectionAlert();
                    });
                    return;
                }
                // Otherwise the progress bar shows again and the whole check reruns with the
                // device, now connected, under the same startAttempt_ value, so this branch is
                // skipped.
                me.startProgressIndicator();
                me.checkPlayerAndStartMirroringOnDevice(d);
            }));
        // The attempt waits for the TV's own prompt; the controls go back meanwhile.
        endStartAttempt();
        return;
    }
    // Second check: a receiver of those years whose native app is not connected gets the allow
    // alert and a launch. The attempt then ends and the user presses Start again.
    if (OVLReceiverKinds::kind(alias).receiverApp == OVLReceiverKinds::ReceiverApp::Samsung &&
        is2015Or2016(device->productCap()) && device->isNativeAppConnected() == false) {
        showAllowConnectionAlert();
        manager.launchNativePlayerIfRequiredOnDevice(device, [](bool) {});
        endStartAttempt();
        return;
    }
    // Third check: a kind that approves senders over DLNA and is not connected ends the attempt
    // silently.
    if (OVLReceiverKinds::kind(alias).approvesSenderOverDLNA && device->isConnected() == false) {
        endStartAttempt();
        return;
    }
    // A receiver with no native player skips the player checks and goes straight to the audio
    // check, after the sent-PIN flag is cleared.
    if (!manager.doesNativePlayerExistForDevice(device)) {
        if (auto main = mainView_.lock()) main->setIsSentPin(false);
        checkAudioAndStartMirroringOnDevice(device);
        return;
    }
    // Otherwise the manager is asked whether the player is installed, and installedCheckDidFinish
    // continues on the main loop.
    manager.isNativePlayerInstalledOnDevice(
        device, onMainWithResult([weakDevice, attempt = startAttempt_](MirroringScreenVC& me, bool installed) {
            // An attempt the user left (or a newer one) is not continued by a late answer.
            if (attempt != me.startAttempt_) return;
            if (auto d = weakDevice.lock()) me.installedCheckDidFinish(d, installed);
        }));
    // This runs after the query is issued. If the manager's current device is connecting, the PIN
    // prompt shows, and pairingAttempt_ ties that prompt to this attempt.
    const Device current = manager.currentDevice();
    if (current && current->isConnecting() == true) {
        if (auto main = mainView_.lock()) main->enableCurrentDeviceObserver();
        showPinPrompt();
        showingConnectionRequest_ = true;
        pairingAttempt_ = startAttempt_;
    }
}

void MirroringScreenVC::pairingPinWasRefused() {
    if (pairingAttempt_ != startAttempt_) return;  // no start of ours waits on this pairing
    const Device current = receivers().currentDevice();
    if (current && current->isConnecting() == true) {
        // The TV still shows its PIN and the same registration takes the next one.
        OVLLogMessage(this, "The TV refused the pairing pin: asking for it again");
        if (auto main = mainView_.lock()) main->enableCurrentDeviceObserver();
        showPinPrompt();
        showingConnectionRequest_ = true;
        return;
    }
    // With no current device, or one no longer connecting, the attempt is dropped.
    abandonPairing();
}

void MirroringScreenVC::abandonPairing() {
    OVLLogMessage(this, "Pairing left without a connection; the start attempt ends");
    pairingAttempt_.reset();
    showingConnectionRequest_ = false;
    // Bumping startAttempt_ makes the pending installed-check answer stale, so it cannot start
    // mirroring after the user has left.
    ++startAttempt_;
    if (auto main = mainView_.lock()) main->refreshMainSubviewForcingSwitch(true);
    endStartAttempt();
}

void MirroringScreenVC::installedCheckDidFinish(const Device& device, bool installed) {
    // The installed answer ends any wait for pairing, so a later refusal of the PIN is ignored.
    pairingAttempt_.reset();
    auto& manager = receivers();
    // An installed player that is not ready is launched first. If the launch succeeds and the
    // device is still alive, the flow goes on to the audio check; anything else shows an alert and
    // ends the attempt.
    if (installed && !manager.isNativePlayerReadyOnDevice(device)) {
        OVLLogMessage(this, "Native player is installed but not ready, launch it");
        const std::weak_ptr<OVLRendererDevice> weakDevice = device;
        manager.launchNativePlayerIfRequiredOnDevice(
            device, onMainWithResult([weakDevice](MirroringScreenVC& me, bool launched) {
                auto d = weakDevice.lock();
                if (launched && d) {
                    OVLLogMessage(&me, "Native player has launched, start mirroring");
                    me.checkAudioAndStartMirroringOnDevice(d);
                    return;
                }
                OVLLogMessage(&me, fmt::format("ERROR: Native player is still not ready after launching it in {}",
                                               "-[MirroringScreenVC checkPlayerAndStartMirroringOnDevice:]"));
                // The start does not just fall back to idle: the user learns why.
                const QString name = qs(d ? d->friendlyName().value_or("") : std::string());
                me.showAlertWithMessageText(
                    tr("The player app on %1 is not ready").arg(name),
                    tr("It was started but did not answer. Open the Orvanelle Receiver App on the TV with its remote, "
                       "then start mirroring again."),
                    {tr("OK")}, nullptr);
                me.endStartAttempt();
            }));
        return;
    }
    auto main = mainView_.lock();
    // A connection prompt shown earlier is withdrawn, by refreshing the main view, once the device
    // no longer needs a connection.
    if (showingConnectionRequest_ && !manager.isConnectionRequiredForDevice(device)) {
        if (main) main->refreshMainSubviewForcingSwitch(true);
        showingConnectionRequest_ = false;
    }
    // Any allow-connection alert is closed before going on.
    closeAllowConnectionAlert();
    if (installed) {
        checkAudioAndStartMirroringOnDevice(device);
        return;
    }
    // A TV that did not answer may well have the app: asking to install it would mislead.
    if (OVLReceiverKinds::kind(device->alias()).playerInstallGuide == OVLReceiverKinds::PlayerInstallGuide::FireTVApp &&
        device->isConnected() == false) {
        OVLLogMessage(this, "The TV could not be reached to check its player app");
        showAlertWithMessageText(tr("%1 cannot be reached").arg(qs(device->friendlyName().value_or(""))),
                                 tr("It did not answer on the network. Make sure the TV is on and on the same "
                                    "network as this computer, then start mirroring again."),
                                 {tr("OK")}, nullptr);
        endStartAttempt();
        return;
    }
    // A player or connection the receiver requires leads to the install instructions and ends the
    // attempt. An optional player gets the install-or-skip prompt instead.
    if (manager.isNativePlayerRequiredForDevice(device) || manager.isConnectionRequiredForDevice(device)) {
        if (main) main->showNativePlayerInstallationInstructionsForDevice(device);
        endStartAttempt();
        return;
    }
    showInstallPrompt(device);
}

void MirroringScreenVC::showPinPrompt() {
    auto main = mainView_.lock();
    // Without the main view no prompt is shown, and pairingAttempt_ stays set until an installed
    // answer or a new attempt clears it.
    if (!main) return;
    std::weak_ptr<MainViewController> weakMain = main;
    auto weak = std::weak_ptr<MirroringScreenVC*>(token_);
    // "Cancel" is the way out for a user who cannot read the PIN or chose the wrong TV.
    main->showPinAlertWithMessageText(
        tr("Enter pairing pin"), tr("Please enter the pairing pin displayed on your TV and click 'Connect'"),
        EmbeddedAlert::Style::Informational, {tr("Connect"), tr("Cancel")}, std::nullopt,
        [weakMain, weak, hooks = hooks_, settings = &settings_](int code) {
            auto m = weakMain.lock();
            if (!m) return;
            // Any code other than Connect abandons the pairing, provided the tab still exists.
            if (code != kFirstButton) {
                if (auto self = weak.lock()) (*self)->abandonPairing();
                return;
            }
            m->setIsSentPin(true);
            QLineEdit* field = m->pinTextField();
            // When there is no text field, the PIN-sent flag is set but nothing is sent.
            if (!field) return;
            const std::string pin = field->text().toStdString();
            // The PIN itself stays out of the log.
            OVLLogMessage(m.get(), fmt::format("SendPinToDevice pairingPin : {}", std::string(pin.size(), '*')));
            auto& manager = hooks->receiverManager(*settings);
            // The PIN goes to the manager's current device, and the result is only logged here.
            manager.sendPinToDevice(manager.currentDevice(), pin, [](bool ok) {
                OVLLogMessage(nullptr, fmt::format("SendPinToDevice status : {}", ok ? "true" : "false"));
            });
        });
}

void MirroringScreenVC::showInstallPrompt(const Device& device) {
    const std::weak_ptr<OVLRendererDevice> weakDevice = device;
    auto weak = std::weak_ptr<MirroringScreenVC*>(token_);
    showAlertWithMessageText(tr("Install player on TV"),
                             tr("For the best experience, please install our free player app on your TV."),
                             {tr("Install player"), tr("Skip")}, [weak, weakDevice](int code) {
                                 auto self = weak.lock();
                                 auto d = weakDevice.lock();
                                 // If the tab or the device is gone, the choice does nothing.
                                 if (!self || !d) return;
                                 MirroringScreenVC& me = **self;
                                 auto main = me.mainView_.lock();
                                 // Install shows the instructions and ends this attempt.
                                 if (code == kFirstButton) {
                                     if (main) main->showNativePlayerInstallationInstructionsForDevice(d);
                                     me.endStartAttempt();
                                     return;
                                 }
                                 // Skip disables the native player for this device, refreshes the
                                 // main view, and continues the same start with the audio check.
                                 me.receivers().disableNativePlayerOnDevice(d);
                                 if (main) main->refreshMainSubviewForcingSwitch(true);
                                 me.checkAudioAndStartMirroringOnDevice(d);
                             });
}

void MirroringScreenVC::showAllowConnectionAlert() {
    showAlertWithMessageText(tr("Allow Connection with TV"),
                             tr("Please use the Samsung TV Remote Control to allow the connection from this app."),
                             {tr("Continue")}, nullptr);
    // The alert is marked as shown so that closeAllowConnectionAlert knows to refresh the main
    // view later.
    isShowingAllowConnectionAlert_ = true;
    // A refusal after a new allow request is shown again.
    showedDeniedAlertOnce_ = false;
    if (auto main = mainView_.lock()) main->setShowedDeniedAlertOnce(false);
}

void MirroringScreenVC::closeAllowConnectionAlert() {
    // Nothing happens unless this tab showed the allow-connection alert.
    if (!isShowingAllowConnectionAlert_) return;
    if (auto main = mainView_.lock()) main->refreshMainSubviewForcingSwitch(true);
    isShowingAllowConnectionAlert_ = false;
}

void MirroringScreenVC::showAlertWithMessageText(const QString& messageText, const QString& informativeText,
                                                 const QStringList& buttons, std::function<void(int)> completion) {
    // Without a main view nothing is shown and the completion never runs.
    if (auto main = mainView_.lock())
        main->showAlertWithMessageText(messageText, informativeText, EmbeddedAlert::Style::Informational, buttons,
                                       std::nullopt, std::move(completion));
}

}  // namespace orv
