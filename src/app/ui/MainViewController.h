#pragma once

#include <QCoreApplication>
#include <QRect>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVLCommon/OVLNotifications.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/MirroringEngineNotifications.h"
#include "app/engine/StatusItemView.h"
#include "app/ui/EmbeddedAlert.h"
#include "app/ui/MainViewHooks.h"
#include "app/ui/TabViewSubviewController.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/RunLoop.h"

class QComboBox;
class QFrame;
class QLineEdit;
class QMenu;
class QWidget;

namespace Ui {
class MainView;
class LaunchWindow;
}  // namespace Ui

namespace orv {

class AboutViewController;
class AppDelegate;
class BulletinVC;
class CrossSellAndroidVC;
class CrossSellIOSVC;
class DMRManager;
class DiagnosticViewController;
class OVLLogger;
class OVLRendererDevice;
class Orvanelle_DevicesAndMedia;
class PlayFileServices;
enum class OVLConnectionPermissionState : int32_t;

namespace platform {
class HttpClient;
class UserDefaults;
}

// What the popover works with besides the main loop and the SDK's devices-and-media object
// (which outlives it). Null members leave that part inert, but for the settings.
struct MainViewCollaborators {
    std::shared_ptr<MainViewHooks> hooks = nullptr;
    // What the file tab plays through.
    std::shared_ptr<PlayFileServices> playFileServices = nullptr;
    // The status item, the update link and the quit command.
    std::weak_ptr<AppDelegate> appDelegate = {};
    // What the news bulletin is fetched through.
    std::shared_ptr<platform::HttpClient> http = nullptr;
    // Where the engine's, the SDK's and the drop well's notifications are heard.
    platform::NotificationCenter* center = nullptr;
    // What the diagnostics panel reads and uploads through; without it or the centre there
    // is no panel.
    OVLLogger* logger = nullptr;
    // Required: the settings main() hands the roots, which the popover and its panels read and
    // write, so the engine's next session reads the choices made here. They outlive it.
    platform::UserDefaults* settings = nullptr;
};

// The content of the popover under the tray icon: the receiver chooser, the two tabs, the
// status line and the one slot that shows the main area, the receiver-search help, an
// embedded alert or a side panel. It also owns the launch window shown once after start.
class MainViewController : public StatusItemView, public std::enable_shared_from_this<MainViewController> {
    Q_DECLARE_TR_FUNCTIONS(MainViewController)

public:
    using Device = std::shared_ptr<OVLRendererDevice>;
    using AlertCompletion = EmbeddedAlert::Completion;
    using AlertStyle = EmbeddedAlert::Style;

    static constexpr const char* kMirroringEngineErrorNotification = orv::kMirroringEngineErrorNotification;
    static constexpr const char* kRendererUnauthorizedDeviceNotification = RendererUnauthorizedDeviceNotification;
    static constexpr const char* kErrorCodeKey = "ErrorCode";
    static constexpr const char* kDeviceFriendlyNameKey = "DeviceFriendlyName";
    static constexpr const char* kLastUsedMainWindowTabKey = AppDelegate::kLastUsedMainWindowTabKey;
    static constexpr const char* kOtherTVsHeading = "Other TVs we found";
    static constexpr const char* kNoDeviceName = "<no device>";
    // Addresses of the maker's pages; an empty setting leaves the link out.
    static constexpr const char* kFAQPageURLKey = "FAQPageURL";
    static constexpr const char* kScreenCaptureTutorialURLKey = "ScreenCaptureTutorialURL";
    static constexpr const char* kStatusItemImage = ":/images/MenubarIcon.png";
    static constexpr const char* kStatusItemImageActive = ":/images/MenubarIcon-Active.png";
    // The launch window's right edge lies this far right of the tray icon's left edge.
    static constexpr int kLaunchWindowIconOffset = 56;

    using Collaborators = MainViewCollaborators;
    // Made and loaded (viewDidLoad) in one step.
    static std::shared_ptr<MainViewController> create(platform::RunLoop& mainLoop, Orvanelle_DevicesAndMedia& media,
                                                      Collaborators collaborators = {});
    MainViewController(platform::RunLoop& mainLoop, Orvanelle_DevicesAndMedia& media, Collaborators collaborators);
    ~MainViewController() override;

    // Builds the popover from its form and starts following the engine, the receiver
    // manager, the SDK's playback state and the application delegate.
    void viewDidLoad();
    void viewWillAppear();

    // ---- popover and launch window ----
    void showLaunchWindow() override;
    void showPopover() override;
    void closePopover();
    bool isPopoverShown() const;
    void toggleMainWindowPopover() override;
    // Without a tray the popover is an ordinary window, shown at start.
    void setShowsAsWindow(bool window);
    void setStatusItemGeometryProvider(std::function<QRect()> provider) override {
        statusItemGeometry_ = std::move(provider);
    }
    QWidget* popover() const;
    QWidget* launchWindow() const { return launchWindow_.get(); }
    QMenu* appMenu() const override { return appMenu_.get(); }
    static QPoint launchWindowOrigin(const QRect& statusItem, const QSize& window, const QRect& screen);
    static QPoint popoverOrigin(const QRect& statusItem, const QSize& popover, const QRect& screen);

    // ---- the slot ----
    void refreshMainSubviewForcingSwitch(bool force);
    void showCurrentSubview(QWidget* view);
    QWidget* currentSubview() const { return currentSubview_; }
    QWidget* mainContentSubview() const;
    QWidget* deviceDetectionHelpSubview() const;

    // ---- side panels (application menu) ----
    void showAboutPanel();
    void submitDiagnosticInformation();
    void crossSellIOS();
    void crossSellAndroid();
    // Opens the support page when one is configured.
    void requestSupportOnFacebook();
    // Each made on first use and kept for the popover's life.
    AboutViewController* aboutViewController();
    DiagnosticViewController* diagnosticViewController();  // null without a logger or centre
    CrossSellIOSVC* crossSellIOSVC();
    CrossSellAndroidVC* crossSellAndroidVC();
    BulletinVC* bulletinVC();
    // Opens a web page (http or https only) in the browser.
    void openURL(const std::string& address);

    // ---- tabs and status ----
    void refreshTabView();
    void selectTab(int index);
    int selectedTab() const;
    TabViewSubviewController* currentTabViewSubviewVC() const { return currentTabViewSubviewVC_.get(); }
    using TabFactory = std::function<std::unique_ptr<TabViewSubviewController>(TabViewSubviewController::Kind)>;
    void setTabFactory(TabFactory factory) { tabFactory_ = std::move(factory); }
    // What the file tab plays through; takes effect for a tab made later.
    void setPlayFileServices(std::shared_ptr<PlayFileServices> services) { playFileServices_ = std::move(services); }
    void refreshAppStatus();
    QString appStatusText() const;
    // The tray image now chosen (kStatusItemImage or kStatusItemImageActive) and its tip.
    QString statusItemImage() const { return statusItemImage_; }
    QString statusItemToolTip() const { return statusItemToolTip_; }
    bool isUpdateLinkShown() const;
    bool isIdle() const;
    bool isPlayingFile() const;
    bool isAtScreenMirroringTab() const;
    // Calls the completion exactly once: at once when nothing runs, else when mirroring
    // (which then owns it) or file playback has stopped.
    void stopActivitiesWithCompletionBlock(std::function<void()> completion) override;
    void requestMASReview() override {}

    // ---- embedded alerts ----
    void showAlertWithMessageText(const QString& messageText, const QString& informativeText, AlertStyle style,
                                  const QStringList& buttonTitles, std::optional<std::string> suppressionFlag,
                                  AlertCompletion completion);
    void showPinAlertWithMessageText(const QString& messageText, const QString& informativeText, AlertStyle style,
                                     const QStringList& buttonTitles, std::optional<std::string> suppressionFlag,
                                     AlertCompletion completion);
    QLineEdit* pinTextField() const { return pinTextField_; }
    // The alert now embedded, kept until one of its buttons is pressed or another replaces it.
    const std::shared_ptr<EmbeddedAlert>& currentAlert() const { return currentAlert_; }
    bool isSentPin() const { return isSentPin_; }
    void setIsSentPin(bool sent) { isSentPin_ = sent; }

    // ---- receiver chooser ----
    void refreshDevicesPopup();
    void refreshOtherDevicesPopup();
    QComboBox* devicePopup() const;
    QComboBox* otherDevicesPopup() const;
    // The receiver of a pop-up item; null for separators, the heading and stale items.
    Device deviceAtIndex(QComboBox* popup, int index) const;
    static QString displayNameForDevice(const Device& device, const Device& differentFrom);
    void targetDeviceDidChange(int index);
    void otherDeviceClicked(int index);
    void openWebPageForDeviceAlias(const std::optional<std::string>& alias);
    // The settings key of the brand page for a receiver kind; empty for kinds without one.
    static std::string brandPageKeyForAlias(const std::string& alias);
    static std::string imageNameForDevice(const Device& device);
    std::string samsungConnectProductCap() const { return samsungConnectProductCap_; }
    void setSamsungConnectProductCap(std::string productCap) { samsungConnectProductCap_ = std::move(productCap); }
    // How http and https links leave the application; by default the desktop's opener.
    void setURLOpener(std::function<void(const QUrl&)> opener) { urlOpener_ = std::move(opener); }
    void openURLExternally(const QUrl& url) {
        if (urlOpener_) urlOpener_(url);
    }

    // ---- engine errors and TV prompts ----
    void onMirroringEngineError(const platform::Notification& notification);
    void showNativePlayerInstallationInstructionsForDevice(const Device& device);
    void showUserDeniedAlertInfo(const platform::Notification& notification);
    // The SDK running without a streaming server: told once each time it happens.
    void sdkStatusDidChange();
    bool noStreamingServerShown_ = false;
    void showAlert(const std::optional<std::string>& friendlyName);
    std::string getMenuPathForDifferentYearSamsungTV() const;
    bool showedDeniedAlertOnce() const { return showedDeniedAlertOnce_; }
    void setShowedDeniedAlertOnce(bool shown) { showedDeniedAlertOnce_ = shown; }
    static std::chrono::milliseconds connectingMessageDelay(const std::optional<std::string>& productCap);
    void toggleConnectingMessage();
    void invalidateConnectionMessageTimer();
    void enableCurrentDeviceObserver();
    void disableCurrentDeviceObserver();

protected:
    // The guidance for each engine error, run on the main loop.
    virtual void handleMirroringEngineError101And102();
    virtual void handleMirroringEngineError103();
    virtual void handleMirroringEngineError104();
    virtual void handleMirroringEngineError105();
    virtual void handleMirroringEngineError106();

public:
    MainViewHooks& hooks() const { return *hooks_; }

private:
    DMRManager& receivers() const { return hooks_->receiverManager(settings_); }
    // The file tab while it is shown: it answers for file playback, the hooks otherwise.
    TabViewSubviewController* playFileTab() const;
    QRect statusItemRect(QRect* screen) const;
    void checkForUpdates();
    void quitApplication();
    void enableKVO();
    void disableKVO();
    void post(std::function<void(MainViewController&)> work);
    void supportedDevicesDidChange();
    void playbackStateDidChange();
    void connectionPermissionStateDidChange(const Device& device);
    int insertDevices(const std::vector<Device>& devices, QComboBox* popup, std::vector<Device>& items, int index,
                      std::vector<QString>& sameNameDevices);
    void insertHeading(QComboBox* popup, std::vector<Device>& items, int index, bool enabled);
    void openURLFromSetting(const char* key);
    std::string settingString(const char* key) const;
    QString failedPlaybackMessage() const;
    QString withFAQ(const QString& text) const;
    void presentAlert(const std::shared_ptr<EmbeddedAlert>& alert, std::optional<std::string> suppressionFlag,
                      AlertCompletion completion);

    platform::RunLoop& mainLoop_;
    platform::NotificationCenter* const center_;
    OVLLogger* const logger_;
    platform::UserDefaults& settings_;
    Orvanelle_DevicesAndMedia& media_;
    std::shared_ptr<MainViewHooks> hooks_;
    std::weak_ptr<AppDelegate> app_;
    std::function<QRect()> statusItemGeometry_;
    std::function<void(const QUrl&)> urlOpener_;
    TabFactory tabFactory_;
    std::shared_ptr<PlayFileServices> playFileServices_;
    std::shared_ptr<platform::HttpClient> http_;
    bool showsAsWindow_ = false;
    std::unique_ptr<QFrame> popover_;
    std::unique_ptr<Ui::MainView> mainView_;
    std::unique_ptr<QWidget> launchWindow_;
    std::unique_ptr<Ui::LaunchWindow> launchWindowForm_;
    std::unique_ptr<QMenu> appMenu_;
    // The panels' views live in the popover: the panels go before it.
    std::unique_ptr<AboutViewController> aboutViewController_;
    std::shared_ptr<DiagnosticViewController> diagnosticViewController_;
    std::unique_ptr<CrossSellIOSVC> crossSellIOSVC_;
    std::unique_ptr<CrossSellAndroidVC> crossSellAndroidVC_;
    std::shared_ptr<BulletinVC> bulletinVC_;

    // Main loop only.
    QWidget* currentSubview_ = nullptr;
    std::unique_ptr<TabViewSubviewController> currentTabViewSubviewVC_;
    QString statusItemImage_;
    QString statusItemToolTip_;
    std::vector<Device> devicePopupItems_;
    std::vector<Device> otherDevicesPopupItems_;
    QLineEdit* pinTextField_ = nullptr;
    std::shared_ptr<EmbeddedAlert> pinAlert_;
    std::shared_ptr<EmbeddedAlert> currentAlert_;
    bool isSentPin_ = false;
    std::string samsungConnectProductCap_;
    bool showedDeniedAlertOnce_ = false;
    platform::TimerHandle connectingMessageTimer_;
    bool hasConnectingMessageTimer_ = false;
    int toggleSwitch_ = 0;
    bool isInTransitioningState_ = false;
    bool isContinueClicked_ = false;
    int prevTransportState_ = 0;

    // Observations; each is replaced, never stacked.
    platform::NotificationCenter::Subscription errorObserver_;
    platform::NotificationCenter::Subscription deniedObserver_;
    platform::NotificationCenter::Subscription sdkStatusObserver_;
    platform::NotificationCenter::Subscription currentDeviceObserver_;
    platform::Observable<std::vector<Device>>::Subscription supportedDevicesSubscription_;
    platform::Observable<int32_t>::Subscription transportStateSubscription_;
    platform::Observable<double>::Subscription trackPositionSubscription_;
    platform::Observable<bool>::Subscription updateAvailableSubscription_;
    // The file tab's playing flag: the status line follows it while the tab is shown.
    platform::Observable<bool>::Subscription playingFileSubscription_;
    platform::Observable<OVLConnectionPermissionState>::Subscription permissionStateSubscription_;
    std::shared_ptr<void> mirroringEngineObservation_;
};

}  // namespace orv
