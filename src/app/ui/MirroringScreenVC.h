#pragma once

#include <QCoreApplication>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/MirroringEngineState.h"
#include "app/engine/MirroringSettingsKeys.h"
#include "app/ui/MainViewHooks.h"
#include "app/ui/TabViewSubviewController.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/RunLoop.h"

class QCheckBox;
class QProgressBar;
class QPushButton;
class QWidget;

namespace Ui {
class MirroringScreenVC;
}

namespace orv {

class MainViewController;
class MirroringSourcePopup;
class OVLRendererDevice;
class Orvanelle_DevicesAndMedia;

namespace platform {
class UserDefaults;
}

// The screen-mirroring tab: what to mirror (a display or a window), with or without sound,
// the start and stop of mirroring on the chosen receiver with the receiver's checks before
// it, controls that follow the engine, and the reactions to what the receiver reports.
// Everything runs on the main loop; completions from elsewhere come back to it first.
class MirroringScreenVC : public TabViewSubviewController {
    Q_DECLARE_TR_FUNCTIONS(MirroringScreenVC)

public:
    using Device = std::shared_ptr<OVLRendererDevice>;

    static constexpr const char* kEnableAudioKey = orv::kEnableAudioKey;
    static constexpr const char* kFillTvScreenKey = orv::kFillTvScreenKey;
    static constexpr const char* kMonitorImage = ":/images/monitor.png";
    static constexpr const char* kWindowAppImage = ":/images/window-app.png";
    static constexpr int kMinimumWindowSide = 100;
    static constexpr int kWindowIconSide = 15;
    static constexpr double kWindowSourceAccelerationMargin = 3.0;
    static constexpr std::chrono::milliseconds kReceiverStopRecheckDelay{4000};
    static constexpr std::chrono::milliseconds kAllowConnectionCheckDelay{2000};
    static constexpr std::chrono::milliseconds kNativeAppConnectionCheckDelay{1500};

    // `media` outlives the tab, and so do `settings`, where the sound and fill choices are kept
    // for the engine's next session. A null `center`: no refusal of a receiver is heard.
    MirroringScreenVC(std::shared_ptr<MainViewHooks> hooks, platform::RunLoop& mainLoop,
                      platform::NotificationCenter* center, Orvanelle_DevicesAndMedia& media,
                      platform::UserDefaults& settings, std::weak_ptr<MainViewController> mainView);
    ~MirroringScreenVC() override;

    Kind kind() const override { return Kind::MirroringScreen; }
    QWidget* view() override { return view_.get(); }
    std::optional<std::string> appStatusDescription() override;
    bool handlesUnauthorizedDeviceAlert() const override { return notificationsEnabled_; }
    void viewWillAppear() override;
    void viewDidDisappear() override;
    void pairingPinWasRefused() override;

    // ---- sources, controls, start and stop ----
    void refresh();
    void detectAvailableDisplays();
    void refreshMirroringSourcePopup();
    void refreshScreenMirroringControls();
    void startProgressIndicator();
    void setSource();
    void startOrStopMirroring();
    QString displayNameFromDisplayID(uint32_t displayID) const;
    const std::vector<uint32_t>& displays() const { return displays_; }

    // ---- sound ----
    bool isAudioEnabled() const { return isAudioEnabled_; }
    void setIsAudioEnabled(bool enabled);
    void enableAudio();
    void checkAudioAndStartMirroringOnDevice(const Device& device);
    // There is no microphone permission on Linux: the sound server lets any program of the
    // user record the null sink's monitor, so access counts as granted.
    bool isAudioDeviceAccessAuthorized() const { return true; }
    void showEnableAudioHelp();

    // ---- what the receiver reports ----
    void handleTVStateChange();
    void showUserDeniedAlertInfo(const platform::Notification& notification);
    void showAlert(const std::optional<std::string>& friendlyName);
    std::string getMenuPathForDifferentYearSamsungTV() const;
    bool mirroringStarted() const { return mirroringStarted_; }
    bool isConnectionDenied() const { return isConnectionDenied_; }
    bool showedDeniedAlertOnce() const { return showedDeniedAlertOnce_; }

    // ---- receiver checks before the start ----
    void checkPlayerAndStartMirroringOnDevice(const Device& device);
    void showAllowConnectionAlert();
    void closeAllowConnectionAlert();
    bool isShowingAllowConnectionAlert() const { return isShowingAllowConnectionAlert_; }
    bool showingConnectionRequest() const { return showingConnectionRequest_; }
    std::optional<std::string> samsungConnectProductCap() const { return samsungConnectProductCap_; }

    // ---- the controls, for the main view and tests ----
    MirroringSourcePopup* sourcePopup() const;
    QCheckBox* enableAudioCheckbox() const;
    QCheckBox* scaleDisplayCheckbox() const;
    QPushButton* startStopButton() const;
    QProgressBar* progressIndicator() const;
    int separatorIndex() const { return separatorIndex_; }

private:
    DMRManager& receivers() const { return hooks_->receiverManager(settings_); }
    void enableNotifications();
    void disableNotifications();
    void engineStateMayHaveChanged();
    void capturedDisplayIDDidChange();
    void setCapturedDisplayID(uint32_t displayID);
    void setCapturedWindowNumber(int64_t windowNumber);
    void scaleDisplayDidChange(bool enabled);
    // A start attempt that ends before the engine starts gives the controls back.
    void endStartAttempt();
    void startEngineOnDevice(const Device& device);
    bool isAudioDriverReady();
    void installedCheckDidFinish(const Device& device, bool installed);
    void showPinPrompt();
    // The user leaves the pairing: the attempt ends and its installed check no longer counts.
    void abandonPairing();
    void showInstallPrompt(const Device& device);
    void showAlertWithMessageText(const QString& messageText, const QString& informativeText,
                                  const QStringList& buttons, std::function<void(int)> completion);
    void closePopoverAfterRefresh();
    void openURL(const std::string& address);
    void post(std::function<void(MirroringScreenVC&)> work);
    void afterDelay(std::chrono::milliseconds delay, std::function<void(MirroringScreenVC&)> work);
    std::function<void(bool)> onMainWithResult(std::function<void(MirroringScreenVC&, bool)> work);

    std::shared_ptr<MainViewHooks> hooks_;
    platform::RunLoop& mainLoop_;
    platform::NotificationCenter* const center_;
    Orvanelle_DevicesAndMedia& media_;
    platform::UserDefaults& settings_;
    std::weak_ptr<MainViewController> mainView_;
    std::unique_ptr<QWidget> view_;
    std::unique_ptr<Ui::MirroringScreenVC> form_;
    // Weakly captured by everything that comes back later: it dies with the tab.
    std::shared_ptr<MirroringScreenVC*> token_;

    std::vector<uint32_t> displays_;
    std::vector<std::string> displayNames_;  // the monitors' own names, empty when unknown
    int separatorIndex_ = -1;
    bool isAudioEnabled_ = false;
    bool mirroringStarted_ = false;
    bool showingConnectionRequest_ = false;
    // Each press of the start button is a new attempt; answers for an older one are dropped.
    uint64_t startAttempt_ = 0;
    // The attempt whose installed check waits on the receiver's pairing, while it does.
    std::optional<uint64_t> pairingAttempt_;
    bool isShowingAllowConnectionAlert_ = false;
    bool showedDeniedAlertOnce_ = false;
    bool isConnectionDenied_ = false;
    std::optional<std::string> samsungConnectProductCap_;
    std::optional<std::string> samsungConnectFriendlyName_;

    bool notificationsEnabled_ = false;
    std::optional<MirroringEngineState> shownEngineState_;
    std::shared_ptr<void> engineObservation_;
    platform::Observable<int32_t>::Subscription transportStateSubscription_;
    platform::NotificationCenter::Subscription deniedObserver_;
    std::vector<platform::TimerHandle> timers_;
};

}  // namespace orv
