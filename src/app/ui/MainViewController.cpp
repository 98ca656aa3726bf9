#include "app/ui/MainViewController.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QSystemTrayIcon>
#include <QWidget>
#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/DMRManager.h"
#include "app/engine/SoftwareUpdater.h"
#include "app/ui/AboutViewController.h"
#include "app/ui/BulletinVC.h"
#include "app/ui/CrossSellAndroidVC.h"
#include "app/ui/CrossSellIOSVC.h"
#include "app/ui/DiagnosticViewController.h"
#include "app/ui/MirroringScreenVC.h"
#include "app/ui/PlayFileVC.h"
#include "platform/UserDefaults.h"
#include "ui_LaunchWindow.h"
#include "ui_MainView.h"

// The resources live in a static library: they are registered only when asked for.
static void initApplicationResources() { Q_INIT_RESOURCE(resources); }

namespace orv {

namespace {

platform::UserDefaults& requiredSettings(platform::UserDefaults* settings) {
    if (!settings)
        throw std::invalid_argument("MainViewController needs the settings main() hands the roots");
    return *settings;
}

QPoint keptOnScreen(QPoint origin, const QSize& size, const QRect& screen) {
    if (screen.isEmpty()) return origin;
    origin.setX(std::clamp(origin.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width())));
    origin.setY(std::clamp(origin.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height())));
    return origin;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString appName() { return qs(AppDelegate::applicationName()); }

bool contains(const std::optional<std::string>& text, const char* needle) {
    return text && text->find(needle) != std::string::npos;
}

std::string withoutLineFeeds(std::string text) {
    std::erase(text, '\n');
    return text;
}

bool isIn(const std::vector<MainViewController::Device>& list, const MainViewController::Device& device) {
    return device && std::find(list.begin(), list.end(), device) != list.end();
}

bool isSamsungToConnect(const MainViewController::Device& device) {
    return device && OVLReceiverKinds::kind(device->alias()).asksToAllowNewSender;
}

// The status of the SDK whose playback state the view follows.
OVLSDKStatus sdkStatus(const Orvanelle_DevicesAndMedia& media) {
    auto sdk = media.links().sdk.lock();
    return sdk ? sdk->status() : OVLSDKStatus::NotStarted;
}

}  // namespace

std::shared_ptr<MainViewController> MainViewController::create(platform::RunLoop& mainLoop,
                                                               Orvanelle_DevicesAndMedia& media,
                                                               Collaborators collaborators) {
    auto controller = std::make_shared<MainViewController>(mainLoop, media, std::move(collaborators));
    controller->viewDidLoad();
    return controller;
}

MainViewController::MainViewController(platform::RunLoop& mainLoop, Orvanelle_DevicesAndMedia& media,
                                       Collaborators collaborators)
    : mainLoop_(mainLoop),
      center_(collaborators.center),
      logger_(collaborators.logger),
      settings_(requiredSettings(collaborators.settings)),
      media_(media),
      hooks_(collaborators.hooks ? std::move(collaborators.hooks) : std::make_shared<MainViewHooks>()),
      app_(std::move(collaborators.appDelegate)),
      playFileServices_(std::move(collaborators.playFileServices)),
      http_(std::move(collaborators.http)) {
    initApplicationResources();
    urlOpener_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // Called only by this controller, which outlives the tabs it makes.
    tabFactory_ = [this](TabViewSubviewController::Kind kind) -> std::unique_ptr<TabViewSubviewController> {
        if (kind == TabViewSubviewController::Kind::MirroringScreen)
            return std::make_unique<MirroringScreenVC>(hooks_, mainLoop_, center_, media_, settings_,
                                                       weak_from_this());
        std::weak_ptr<MainViewController> weak = weak_from_this();
        return std::make_unique<PlayFileVC>(mainLoop_, center_, media_, hooks_->receiverManager(settings_), playFileServices_, [weak](const Device& device) {
            if (auto self = weak.lock()) self->showNativePlayerInstallationInstructionsForDevice(device);
        });
    };
}

MainViewController::~MainViewController() {
    disableKVO();
    disableCurrentDeviceObserver();
    errorObserver_.reset();
    deniedObserver_.reset();
    connectingMessageTimer_.cancel();
    playingFileSubscription_.reset();
    currentTabViewSubviewVC_.reset();
    aboutViewController_.reset();
    diagnosticViewController_.reset();
    crossSellIOSVC_.reset();
    crossSellAndroidVC_.reset();
    bulletinVC_.reset();
    launchWindow_.reset();
    popover_.reset();
}

void MainViewController::viewDidLoad() {
    // The popover closes only when told to (tray icon, closePopover), never on its own.
    popover_ = std::make_unique<QFrame>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    mainView_ = std::make_unique<Ui::MainView>();
    mainView_->setupUi(popover_.get());
    popover_->setWindowTitle(appName());
    mainView_->appNameField->setText(appName());
    mainView_->mainContentSubview->hide();
    mainView_->deviceDetectionHelpSubview->hide();

    std::weak_ptr<MainViewController> weak = weak_from_this();
    appMenu_ = std::make_unique<QMenu>();
    appMenu_->addAction(tr("About %1").arg(appName()), [weak] {
        if (auto self = weak.lock()) self->showAboutPanel();
    });
    appMenu_->addAction(tr("Submit Diagnostic Information…"), [weak] {
        if (auto self = weak.lock()) self->submitDiagnosticInformation();
    });
    QAction* iosApp = appMenu_->addAction(tr("%1 for iPhone and iPad…").arg(appName()), [weak] {
        if (auto self = weak.lock()) self->crossSellIOS();
    });
    QAction* androidApp = appMenu_->addAction(tr("%1 for Android…").arg(appName()), [weak] {
        if (auto self = weak.lock()) self->crossSellAndroid();
    });
    // The phone apps are offered only where their store pages are configured.
    QObject::connect(appMenu_.get(), &QMenu::aboutToShow, appMenu_.get(), [weak, iosApp, androidApp] {
        if (auto self = weak.lock()) {
            iosApp->setVisible(self->crossSellIOSVC()->hasLink());
            androidApp->setVisible(self->crossSellAndroidVC()->hasLink());
        }
    });
    appMenu_->addSeparator();
    QAction* checkForUpdates = appMenu_->addAction(tr("Check for Updates…"), [weak] {
        if (auto self = weak.lock()) self->checkForUpdates();
    });
    // An update check would offer to replace the application: only while nothing runs.
    QObject::connect(appMenu_.get(), &QMenu::aboutToShow, appMenu_.get(), [weak, checkForUpdates] {
        if (auto self = weak.lock()) checkForUpdates->setEnabled(self->isIdle());
    });
    appMenu_->addSeparator();
    appMenu_->addAction(tr("Quit %1").arg(appName()), [weak] {
        if (auto self = weak.lock()) self->quitApplication();
    });
    mainView_->appMenuButton->setMenu(appMenu_.get());
    QObject::connect(mainView_->updateAvailableButton, &QPushButton::clicked, popover_.get(), [weak] {
        if (auto self = weak.lock()) self->checkForUpdates();
    });

    const int64_t storedTab = settings_.integerForKey(kLastUsedMainWindowTabKey);
    mainView_->tabView->setCurrentIndex(storedTab == 1 ? 1 : 0);
    refreshTabView();
    QObject::connect(mainView_->tabView, &QTabWidget::currentChanged, popover_.get(), [weak](int index) {
        if (auto self = weak.lock()) self->selectTab(index);
    });
    QObject::connect(mainView_->devicePopup, qOverload<int>(&QComboBox::activated), popover_.get(), [weak](int index) {
        if (auto self = weak.lock()) self->targetDeviceDidChange(index);
    });
    QObject::connect(mainView_->otherDevicesPopup, qOverload<int>(&QComboBox::activated), popover_.get(),
                     [weak](int index) {
                         if (auto self = weak.lock()) self->otherDeviceClicked(index);
                     });

    enableKVO();
    if (center_) {
        errorObserver_ = center_->addObserver(
            kMirroringEngineErrorNotification, nullptr, [weak](const platform::Notification& n) {
                if (auto self = weak.lock()) self->onMirroringEngineError(n);
            });
        deniedObserver_ = center_->addObserver(
            kRendererUnauthorizedDeviceNotification, nullptr, [weak](const platform::Notification& n) {
                if (auto self = weak.lock()) self->showUserDeniedAlertInfo(n);
            });
        sdkStatusObserver_ = center_->addObserver(
            OrvanelleStatusChangedNotification, nullptr, [weak](const platform::Notification&) {
                if (auto self = weak.lock()) self->post([](MainViewController& me) { me.sdkStatusDidChange(); });
            });
    }
    refreshDevicesPopup();
    refreshOtherDevicesPopup();
    refreshAppStatus();
}

void MainViewController::viewWillAppear() {
    refreshAppStatus();
    refreshMainSubviewForcingSwitch(false);
    refreshTabView();
    if (currentTabViewSubviewVC_) currentTabViewSubviewVC_->viewWillAppear();
}

void MainViewController::post(std::function<void(MainViewController&)> work) {
    mainLoop_.post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// ---- observation -------------------------------------------------------------------

void MainViewController::enableKVO() {
    std::weak_ptr<MainViewController> weak = weak_from_this();
    auto& manager = receivers();
    supportedDevicesSubscription_ = manager.supportedDevicesObservable().subscribe([weak](const auto&) {
        if (auto self = weak.lock()) self->supportedDevicesDidChange();
    });
    if (center_) {
        currentDeviceObserver_ = center_->addObserver(
            OVLCurrentDeviceChangedNotification, nullptr, [weak](const platform::Notification&) {
                if (auto self = weak.lock())
                    self->post([](MainViewController& me) { me.refreshMainSubviewForcingSwitch(false); });
            });
    }
    mirroringEngineObservation_ = hooks_->observeMirroringEngine([weak] {
        if (auto self = weak.lock()) self->post([](MainViewController& me) { me.refreshAppStatus(); });
    });
    auto& media = media_;
    // The Samsung prompt's state lives on the main loop, whatever thread publishes.
    transportStateSubscription_ = media.transportStateObservable().subscribe([weak](int32_t) {
        if (auto self = weak.lock()) self->post([](MainViewController& me) { me.playbackStateDidChange(); });
    });
    trackPositionSubscription_ = media.trackPositionObservable().subscribe([weak](double) {
        if (auto self = weak.lock()) self->post([](MainViewController& me) { me.playbackStateDidChange(); });
    });
    if (auto app = app_.lock()) {
        updateAvailableSubscription_ = app->isUpdateAvailable().subscribe([weak](bool) {
            if (auto self = weak.lock()) self->post([](MainViewController& me) { me.refreshAppStatus(); });
        });
    }
}

void MainViewController::disableKVO() {
    supportedDevicesSubscription_.reset();
    currentDeviceObserver_.reset();
    mirroringEngineObservation_.reset();
    transportStateSubscription_.reset();
    trackPositionSubscription_.reset();
    updateAvailableSubscription_.reset();
}

void MainViewController::supportedDevicesDidChange() {
    OVLLogMessage(this, "Supported device list has changed, refresh the target device popup");
    auto& manager = receivers();
    const auto list = manager.supportedDevices();
    if (!manager.currentDevice() && !list.empty()) {
        const Device first = list.front();
        manager.setCurrentDevice(first);
        if (isSamsungToConnect(first)) {
            const std::string productCap = first->productCap().value_or("");
            post([productCap](MainViewController& me) { me.samsungConnectProductCap_ = productCap; });
        }
    }
    post([](MainViewController& me) {
        me.refreshDevicesPopup();
        me.refreshOtherDevicesPopup();
    });
}

// ---- popover and launch window ---------------------------------------------------

QWidget* MainViewController::popover() const { return popover_.get(); }

bool MainViewController::isPopoverShown() const { return popover_ && popover_->isVisible(); }

void MainViewController::setShowsAsWindow(bool window) {
    showsAsWindow_ = window;
    if (!popover_) return;
    const bool visible = popover_->isVisible();
    popover_->setWindowFlags(window ? Qt::Window : Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    if (visible) popover_->show();
}

QRect MainViewController::statusItemRect(QRect* screenArea) const {
    QRect item = statusItemGeometry_ ? statusItemGeometry_() : QRect();
    QScreen* screen = item.isEmpty() ? QGuiApplication::primaryScreen() : QGuiApplication::screenAt(item.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    if (screenArea) *screenArea = available;
    if (item.isEmpty() && !available.isEmpty()) {
        item = QRect(available.right() + 1 - kLaunchWindowIconOffset, available.top(), 0, 0);
    }
    return item;
}

QPoint MainViewController::launchWindowOrigin(const QRect& statusItem, const QSize& window, const QRect& screen) {
    const QPoint origin(statusItem.x() - window.width() + kLaunchWindowIconOffset, statusItem.y() + statusItem.height());
    return keptOnScreen(origin, window, screen);
}

QPoint MainViewController::popoverOrigin(const QRect& statusItem, const QSize& popover, const QRect& screen) {
    const QPoint origin(statusItem.x() + statusItem.width() / 2 - popover.width() / 2,
                        statusItem.y() + statusItem.height());
    return keptOnScreen(origin, popover, screen);
}

void MainViewController::showLaunchWindow() {
    if (isPopoverShown()) return;
    launchWindow_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    launchWindowForm_ = std::make_unique<Ui::LaunchWindow>();
    launchWindowForm_->setupUi(launchWindow_.get());
    launchWindow_->setWindowTitle(appName());
    launchWindow_->adjustSize();
    QRect screen;
    const QRect item = statusItemRect(&screen);
    launchWindow_->move(launchWindowOrigin(item, launchWindow_->size(), screen));
    launchWindow_->show();
}

void MainViewController::showPopover() {
    if (launchWindow_ && launchWindow_->isVisible()) {
        launchWindow_->hide();
        launchWindow_.reset();
        launchWindowForm_.reset();
    }
    if (!popover_) return;
    if (popover_->isVisible()) {
        // Asked again (a second launch): bring it to the front.
        popover_->raise();
        popover_->activateWindow();
        return;
    }
    viewWillAppear();
    popover_->adjustSize();
    QRect screen;
    const QRect item = statusItemRect(&screen);
    if (!showsAsWindow_) popover_->move(popoverOrigin(item, popover_->size(), screen));
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
}

void MainViewController::closePopover() {
    if (!isPopoverShown()) return;
    popover_->hide();
    if (currentTabViewSubviewVC_) currentTabViewSubviewVC_->viewDidDisappear();
}

void MainViewController::toggleMainWindowPopover() {
    if (isPopoverShown()) {
        closePopover();
        return;
    }
    showPopover();
    hooks_->updateAudioDriversList();
    // Only over the main area or the search help: never over an alert, a panel or a session.
    const bool mainAreaShown = currentSubview_ == mainContentSubview() || currentSubview_ == deviceDetectionHelpSubview();
    if (hooks_->isMirroringEngineIdle() && !hooks_->isPlayingFile() && mainAreaShown)
        bulletinVC()->showBulletinIfRequired();
}

// ---- side panels -------------------------------------------------------------------

AboutViewController* MainViewController::aboutViewController() {
    if (!aboutViewController_) aboutViewController_ = std::make_unique<AboutViewController>(weak_from_this());
    return aboutViewController_.get();
}

DiagnosticViewController* MainViewController::diagnosticViewController() {
    if (!diagnosticViewController_ && center_ && logger_)
        diagnosticViewController_ = std::make_shared<DiagnosticViewController>(weak_from_this(), mainLoop_,
                                                                               *center_, *logger_, settings_);
    return diagnosticViewController_.get();
}

CrossSellIOSVC* MainViewController::crossSellIOSVC() {
    if (!crossSellIOSVC_) crossSellIOSVC_ = std::make_unique<CrossSellIOSVC>(weak_from_this(), settings_);
    return crossSellIOSVC_.get();
}

CrossSellAndroidVC* MainViewController::crossSellAndroidVC() {
    if (!crossSellAndroidVC_)
        crossSellAndroidVC_ = std::make_unique<CrossSellAndroidVC>(weak_from_this(), settings_);
    return crossSellAndroidVC_.get();
}

BulletinVC* MainViewController::bulletinVC() {
    if (!bulletinVC_) {
        auto environment = BulletinVC::systemEnvironment();
        environment.http = http_;
        bulletinVC_ =
            std::make_shared<BulletinVC>(weak_from_this(), mainLoop_, settings_, std::move(environment));
    }
    return bulletinVC_.get();
}

void MainViewController::showAboutPanel() { aboutViewController()->showAboutView(); }

void MainViewController::submitDiagnosticInformation() {
    if (auto* panel = diagnosticViewController()) panel->showDiagnosticView();
}

void MainViewController::crossSellIOS() { crossSellIOSVC()->showView(); }

void MainViewController::crossSellAndroid() { crossSellAndroidVC()->showView(); }

void MainViewController::requestSupportOnFacebook() { openURL(AppDelegate::applicationFacebookPageLink()); }

// ---- the slot ------------------------------------------------------------------------

QWidget* MainViewController::mainContentSubview() const { return mainView_->mainContentSubview; }

QWidget* MainViewController::deviceDetectionHelpSubview() const { return mainView_->deviceDetectionHelpSubview; }

void MainViewController::refreshMainSubviewForcingSwitch(bool force) {
    QWidget* main = mainContentSubview();
    QWidget* help = deviceDetectionHelpSubview();
    if (receivers().currentDevice()) {
        if (!currentSubview_ || currentSubview_ == help || force) showCurrentSubview(main);
        return;
    }
    if (!currentSubview_ || currentSubview_ == main || force) {
        // Every time the help comes up, a new search for receivers starts.
        hooks_->reloadDevices();
        showCurrentSubview(help);
    }
}

void MainViewController::showCurrentSubview(QWidget* view) {
    if (!view || view == currentSubview_) return;
    QLayout* slot = mainView_->currentSubviewContainer->layout();
    if (currentSubview_) {
        slot->removeWidget(currentSubview_);
        currentSubview_->hide();
    }
    slot->addWidget(view);
    view->show();
    currentSubview_ = view;
    mainView_->currentSubviewContainer->updateGeometry();
    if (isPopoverShown()) {
        popover_->adjustSize();
        if (!showsAsWindow_) {
            QRect screen;
            const QRect item = statusItemRect(&screen);
            popover_->move(popoverOrigin(item, popover_->size(), screen));
        }
    }
}

// ---- tabs and status -------------------------------------------------------------------

int MainViewController::selectedTab() const { return mainView_->tabView->currentIndex(); }

void MainViewController::refreshTabView() {
    const int index = selectedTab();
    const auto kind = index == 0 ? TabViewSubviewController::Kind::MirroringScreen
                                 : TabViewSubviewController::Kind::PlayFile;
    if (currentTabViewSubviewVC_ && currentTabViewSubviewVC_->kind() == kind) return;
    if (currentTabViewSubviewVC_) currentTabViewSubviewVC_->viewDidDisappear();
    playingFileSubscription_.reset();
    currentTabViewSubviewVC_.reset();
    if (!tabFactory_) return;
    currentTabViewSubviewVC_ = tabFactory_(kind);
    if (auto* file = dynamic_cast<PlayFileVC*>(currentTabViewSubviewVC_.get())) {
        playingFileSubscription_ = file->isPlayingFileObservable().subscribe([weak = weak_from_this()](bool) {
            if (auto self = weak.lock()) self->post([](MainViewController& me) { me.refreshAppStatus(); });
        });
    }
    QWidget* page = mainView_->tabView->widget(index);
    if (currentTabViewSubviewVC_ && page && page->layout() && currentTabViewSubviewVC_->view())
        page->layout()->addWidget(currentTabViewSubviewVC_->view());
    if (currentTabViewSubviewVC_ && isPopoverShown()) currentTabViewSubviewVC_->viewWillAppear();
}

void MainViewController::selectTab(int index) {
    QTabWidget* tabs = mainView_->tabView;
    if (index < 0 || index >= tabs->count()) return;
    const int shown = currentTabViewSubviewVC_
                          ? (currentTabViewSubviewVC_->kind() == TabViewSubviewController::Kind::MirroringScreen ? 0 : 1)
                          : -1;
    if (index == shown) {
        if (tabs->currentIndex() != index) tabs->setCurrentIndex(index);
        return;
    }
    if (!isIdle() && (!hooks_->isMirroringEngineIdle() || isPlayingFile())) {
        // Whatever runs stops first; the switch follows when it has.
        {
            const QSignalBlocker block(tabs);
            tabs->setCurrentIndex(shown < 0 ? 0 : shown);
        }
        stopActivitiesWithCompletionBlock([weak = weak_from_this(), index] {
            if (auto self = weak.lock()) self->post([index](MainViewController& me) { me.selectTab(index); });
        });
        return;
    }
    if (tabs->currentIndex() != index) {
        const QSignalBlocker block(tabs);
        tabs->setCurrentIndex(index);
    }
    refreshTabView();
    settings_.setInteger(kLastUsedMainWindowTabKey, index);
}

TabViewSubviewController* MainViewController::playFileTab() const {
    return currentTabViewSubviewVC_ && currentTabViewSubviewVC_->kind() == TabViewSubviewController::Kind::PlayFile
               ? currentTabViewSubviewVC_.get()
               : nullptr;
}

bool MainViewController::isPlayingFile() const {
    const TabViewSubviewController* tab = playFileTab();
    return (tab && tab->isPlayingFile()) || hooks_->isPlayingFile();
}

bool MainViewController::isAtScreenMirroringTab() const {
    return currentTabViewSubviewVC_ && currentTabViewSubviewVC_->kind() == TabViewSubviewController::Kind::MirroringScreen;
}

bool MainViewController::isIdle() const {
    if (hooks_->mirroringEngineState() != MirroringEngineState::Idle || isPlayingFile()) return false;
    const auto state = static_cast<OVLDeviceTransportState>(media_.transportState());
    return state != OVLDeviceTransportState::Playing && state != OVLDeviceTransportState::Paused &&
           state != OVLDeviceTransportState::Transitioning && state != OVLDeviceTransportState::Buffering;
}

QString MainViewController::appStatusText() const { return mainView_->appStatusField->text(); }

bool MainViewController::isUpdateLinkShown() const { return !mainView_->updateAvailableButton->isHidden(); }

void MainViewController::refreshAppStatus() {
    std::optional<std::string> description;
    QString text;
    if (isIdle() && sdkStatus(media_) == OVLSDKStatus::NoStreamingServer) {
        text = tr("Cannot stream: no free network port");
    } else if (isIdle()) {
        text = tr("Currently idle");
    } else if (currentTabViewSubviewVC_) {
        description = currentTabViewSubviewVC_->appStatusDescription();
        if (description) text = qs(*description);
    }
    mainView_->appStatusField->setText(text);
    statusItemImage_ = description ? kStatusItemImageActive : kStatusItemImage;
    statusItemToolTip_ = appName() + ": " + text;
    auto app = app_.lock();
    if (QSystemTrayIcon* item = app ? app->statusItem() : nullptr) {
        if (QFile::exists(statusItemImage_)) item->setIcon(QIcon(statusItemImage_));
        item->setToolTip(statusItemToolTip_);
    }
    mainView_->updateAvailableButton->setVisible(app && app->isUpdateAvailable().get());
}

void MainViewController::stopActivitiesWithCompletionBlock(std::function<void()> completion) {
    bool completionTaken = false;
    if (!hooks_->isMirroringEngineIdle()) {
        hooks_->stopMirroringWithCompletionBlock(completion);
        completionTaken = true;
    }
    if (TabViewSubviewController* tab = playFileTab(); tab && tab->isPlayingFile()) {
        std::weak_ptr<MainViewController> weak = weak_from_this();
        std::function<void()> after = completionTaken ? std::function<void()>() : completion;
        tab->stopPlayingFileWithCompletionBlock([weak, after] {
            if (auto self = weak.lock())
                if (auto* shown = self->playFileTab()) shown->deleteTemporaryMediaFiles();
            if (after) after();
        });
        completionTaken = true;
    } else if (hooks_->isPlayingFile()) {
        std::weak_ptr<MainViewHooks> weakHooks = hooks_;
        std::function<void()> after = completionTaken ? std::function<void()>() : completion;
        hooks_->stopPlayingFileWithCompletionBlock([weakHooks, after] {
            if (auto hooks = weakHooks.lock()) hooks->deleteTemporaryMediaFiles();
            if (after) after();
        });
        completionTaken = true;
    }
    if (!completionTaken && completion) completion();
}

void MainViewController::checkForUpdates() {
    closePopover();
    if (auto app = app_.lock()) {
        if (auto updater = app->updater()) updater->checkForUpdates();
    }
}

void MainViewController::quitApplication() {
    if (auto app = app_.lock()) app->quit();
}

// ---- embedded alerts -----------------------------------------------------------------

void MainViewController::presentAlert(const std::shared_ptr<EmbeddedAlert>& alert,
                                      std::optional<std::string> suppressionFlag, AlertCompletion completion) {
    std::weak_ptr<MainViewController> weak = weak_from_this();
    // A pressed button lets the alert go once it has reported, unless a newer one took its place.
    auto release = [weak, pressed = alert.get()] {
        auto self = weak.lock();
        if (self && self->currentAlert_.get() == pressed) self->currentAlert_.reset();
    };
    std::function<void()> returnToMainArea = [weak] {
        if (auto self = weak.lock()) self->refreshMainSubviewForcingSwitch(true);
    };
    if (completion) {
        completion = [completion = std::move(completion), release](int returnCode) {
            completion(returnCode);
            release();
        };
    } else {
        returnToMainArea = [back = std::move(returnToMainArea), release] {
            back();
            release();
        };
    }
    const bool presented = alert->runEmbedded(
        suppressionFlag, std::move(completion),
        [weak](QWidget* view) {
            if (auto self = weak.lock()) {
                self->showPopover();
                self->showCurrentSubview(view);
            }
        },
        std::move(returnToMainArea), settings_);
    if (presented) currentAlert_ = alert;
}

void MainViewController::showAlertWithMessageText(const QString& messageText, const QString& informativeText,
                                                  AlertStyle style, const QStringList& buttonTitles,
                                                  std::optional<std::string> suppressionFlag,
                                                  AlertCompletion completion) {
    // Always later, also on the main loop: the caller finishes before the alert shows.
    post([=](MainViewController& me) {
        me.presentAlert(EmbeddedAlert::create(style, messageText, informativeText, buttonTitles), suppressionFlag,
                        completion);
    });
}

void MainViewController::showPinAlertWithMessageText(const QString& messageText, const QString& informativeText,
                                                     AlertStyle style, const QStringList& buttonTitles,
                                                     std::optional<std::string> suppressionFlag,
                                                     AlertCompletion completion) {
    post([=](MainViewController& me) {
        auto alert = EmbeddedAlert::create(style, messageText, informativeText, buttonTitles);
        auto* field = new QLineEdit();
        field->setPlaceholderText(tr("Enter Pin"));
        field->setFixedSize(200, 24);
        alert->setAccessoryView(field);
        QPushButton* first = alert->buttons().front();
        first->setEnabled(false);
        QObject::connect(field, &QLineEdit::textChanged, first,
                         [first](const QString& text) { first->setEnabled(!text.isEmpty()); });
        me.pinAlert_ = alert;
        me.pinTextField_ = field;
        me.presentAlert(alert, suppressionFlag, completion);
    });
}

// ---- receiver chooser ----------------------------------------------------------------

QComboBox* MainViewController::devicePopup() const { return mainView_->devicePopup; }

QComboBox* MainViewController::otherDevicesPopup() const { return mainView_->otherDevicesPopup; }

MainViewController::Device MainViewController::deviceAtIndex(QComboBox* popup, int index) const {
    const auto& items = popup == mainView_->devicePopup ? devicePopupItems_ : otherDevicesPopupItems_;
    if (index < 0 || size_t(index) >= items.size()) return nullptr;
    return items[size_t(index)];
}

std::string MainViewController::imageNameForDevice(const Device& device) {
    if (!device) return {};
    std::string name = device->mrType() == OVLRendererKind::Chromecast ? "Cast" : "tv";
    if (contains(device->alias(), "ANDROID")) name = "Android";
    if (contains(device->alias(), "Native")) name = "baseline_receiver";
    return name;
}

QString MainViewController::displayNameForDevice(const Device& device, const Device& differentFrom) {
    if (!device) return {};
    // Line feeds are dropped here too, so a split-up title still shows on one line.
    const QString name = qs(withoutLineFeeds(device->friendlyName().value_or("")));
    const auto kind = device->mrType();
    if (differentFrom && kind == OVLRendererKind::Chromecast && differentFrom->mrType() != OVLRendererKind::Chromecast)
        return name + " (Google Cast)";
    if (differentFrom && kind == OVLRendererKind::UPnPRenderer &&
        differentFrom->mrType() != OVLRendererKind::UPnPRenderer)
        return name + " (DLNA)";
    const std::string uuid = device->uuid().value_or("");
    const std::string tail = uuid.size() < 5 ? uuid : uuid.substr(uuid.size() - 4);
    return name + " (" + qs(tail) + ")";
}

int MainViewController::insertDevices(const std::vector<Device>& devices, QComboBox* popup, std::vector<Device>& items,
                                      int index, std::vector<QString>& sameNameDevices) {
    const Device current = receivers().currentDevice();
    for (const auto& device : devices) {
        if (!device) continue;
        const QIcon image(QString(":/images/%1.png").arg(qs(imageNameForDevice(device))));
        const auto friendlyName = device->friendlyName();
        if (!friendlyName || friendlyName->empty()) continue;
        QString title = qs(withoutLineFeeds(*friendlyName));
        const int earlier = popup->findText(title, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (earlier >= 0 && deviceAtIndex(popup, earlier)) {
            sameNameDevices.push_back(title);
            const Device other = items[size_t(earlier)];
            const QString otherTitle = displayNameForDevice(other, device);
            popup->setItemText(earlier, otherTitle);
            title = displayNameForDevice(device, other);
            OVLLogMessage(this, fmt::format("Same device name, rename to \"{}\" and \"{}\"", otherTitle.toStdString(),
                                            title.toStdString()));
        } else if (std::find(sameNameDevices.begin(), sameNameDevices.end(), title) != sameNameDevices.end() ||
                   earlier >= 0) {
            title = displayNameForDevice(device, nullptr);
            OVLLogMessage(this, fmt::format("Same device name, rename to \"{}\"", title.toStdString()));
        }
        popup->insertItem(index, image.isNull() ? QIcon() : image, title);
        items.insert(items.begin() + index, device);
        if (device == current) popup->setCurrentIndex(index);
        ++index;
    }
    return index;
}

void MainViewController::insertHeading(QComboBox* popup, std::vector<Device>& items, int index, bool enabled) {
    popup->insertItem(index, kOtherTVsHeading);
    items.insert(items.begin() + index, nullptr);
    if (!enabled) {
        if (auto* model = qobject_cast<QStandardItemModel*>(popup->model())) {
            if (QStandardItem* item = model->item(index)) item->setEnabled(false);
        }
    }
}

void MainViewController::refreshDevicesPopup() {
    QComboBox* popup = mainView_->devicePopup;
    const QSignalBlocker block(popup);
    popup->clear();
    devicePopupItems_.clear();
    std::vector<QString> sameNameDevices;
    auto& manager = receivers();
    const int n = insertDevices(manager.supportedDevices(), popup, devicePopupItems_, 0, sameNameDevices);
    const auto others = manager.otherSupportedAliasDevices();
    if (n > 0 && !others.empty()) {
        popup->insertSeparator(n);
        devicePopupItems_.insert(devicePopupItems_.begin() + n, nullptr);
        insertHeading(popup, devicePopupItems_, n + 1, false);
        insertDevices(others, popup, devicePopupItems_, n + 2, sameNameDevices);
    }
    const Device current = manager.currentDevice();
    const auto it = std::find(devicePopupItems_.begin(), devicePopupItems_.end(), current);
    if (current && it != devicePopupItems_.end()) popup->setCurrentIndex(int(it - devicePopupItems_.begin()));
}

void MainViewController::refreshOtherDevicesPopup() {
    QComboBox* popup = mainView_->otherDevicesPopup;
    const QSignalBlocker block(popup);
    popup->clear();
    otherDevicesPopupItems_.clear();
    const auto others = receivers().otherSupportedAliasDevices();
    if (others.empty()) {
        popup->hide();
        return;
    }
    popup->show();
    insertHeading(popup, otherDevicesPopupItems_, 0, true);
    std::vector<QString> sameNameDevices;
    insertDevices(others, popup, otherDevicesPopupItems_, 1, sameNameDevices);
    popup->setCurrentIndex(0);
}

void MainViewController::targetDeviceDidChange(int index) {
    const Device device = deviceAtIndex(mainView_->devicePopup, index);
    auto& manager = receivers();
    if (isIn(manager.supportedDevices(), device) && device != manager.currentDevice()) {
        std::weak_ptr<MainViewController> weak = weak_from_this();
        stopActivitiesWithCompletionBlock([weak, device] {
            auto self = weak.lock();
            if (!self) return;
            self->post([device](MainViewController& me) {
                me.receivers().setCurrentDevice(device);
                if (isSamsungToConnect(device)) me.samsungConnectProductCap_ = device->productCap().value_or("");
                me.refreshDevicesPopup();
            });
        });
        return;
    }
    if (isIn(manager.otherSupportedAliasDevices(), device)) openWebPageForDeviceAlias(device->alias());
    refreshDevicesPopup();
}

void MainViewController::otherDeviceClicked(int index) {
    const Device device = deviceAtIndex(mainView_->otherDevicesPopup, index);
    if (isIn(receivers().otherSupportedAliasDevices(), device))
        openWebPageForDeviceAlias(device->alias());
    refreshOtherDevicesPopup();
}

std::string MainViewController::brandPageKeyForAlias(const std::string& alias) {
    const char* brand = OVLReceiverKinds::kind(alias).brand;
    return brand ? std::string("BrandPageURL.") + brand : std::string();
}

void MainViewController::openWebPageForDeviceAlias(const std::optional<std::string>& alias) {
    if (!alias) return;
    const std::string key = brandPageKeyForAlias(*alias);
    if (!key.empty()) openURLFromSetting(key.c_str());
}

std::string MainViewController::settingString(const char* key) const {
    return settings_.stringForKey(key).value_or("");
}

void MainViewController::openURLFromSetting(const char* key) { openURL(settingString(key)); }

void MainViewController::openURL(const std::string& address) {
    // Only web pages leave the application: no local files, no other handlers.
    const QUrl url(qs(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return;
    if (url.scheme() != "http" && url.scheme() != "https") return;
    if (urlOpener_) urlOpener_(url);
}

// ---- engine errors -----------------------------------------------------------------

void MainViewController::onMirroringEngineError(const platform::Notification& notification) {
    if (notification.name != kMirroringEngineErrorNotification) return;
    const platform::Value* code = notification.userInfo.find(kErrorCodeKey);
    if (!code || code->isNull()) {
        OVLLogMessage(this, "WARNING: MirroringEngine error without any code");
        return;
    }
    void (MainViewController::*handler)() = nullptr;
    switch (code->integerValue()) {
        case 101:
        case 102: handler = &MainViewController::handleMirroringEngineError101And102; break;
        case 103: handler = &MainViewController::handleMirroringEngineError103; break;
        case 104: handler = &MainViewController::handleMirroringEngineError104; break;
        case 105: handler = &MainViewController::handleMirroringEngineError105; break;
        case 106: handler = &MainViewController::handleMirroringEngineError106; break;
        default: return;
    }
    post([handler](MainViewController& me) { (me.*handler)(); });
}

QString MainViewController::failedPlaybackMessage() const {
    const Device device = receivers().currentDevice();
    const std::string name = device ? device->friendlyName().value_or("") : kNoDeviceName;
    return tr("Failed playback at %1.").arg(qs(name));
}

QString MainViewController::withFAQ(const QString& text) const {
    const std::string faq = settingString(kFAQPageURLKey);
    if (faq.empty()) return text;
    return text + "\n\n" + tr("If you need additional assistance, please check the FAQ on our website:\n%1").arg(qs(faq));
}

void MainViewController::handleMirroringEngineError101And102() {
    showAlertWithMessageText(
        failedPlaybackMessage(),
        withFAQ(tr("Please try again. If mirroring still does not work, please restart your Mac, TV, and the network "
                   "router.")),
        AlertStyle::Critical, {tr("OK")}, std::nullopt, nullptr);
}

void MainViewController::handleMirroringEngineError103() {
    showAlertWithMessageText(
        failedPlaybackMessage(),
        tr("It looks like the TV cannot reach the application. Please make sure the TV is connected to the same local "
           "IP network as the computer, connect both to the same router.\n\nPlease close any open dialogues or menus "
           "on the TV.\n\nDo NOT start the Screen Mirroring app on your TV and do NOT change the source to Screen "
           "Mirroring.\n\nPlease also check your firewall settings. Go to System Preferences… -> Security & Privacy "
           "-> Firewall tab. Click the lock and enter your password to enable changes. Then click the button Firewall "
           "Options… Make sure %1 is allowed to receive incoming network connections: if it is present in the "
           "applications list, \"Allow incoming connections\" must be chosen for it; if it is not present in the "
           "list, add it or check the option \"Automatically allow signed software to receive incoming "
           "connections\". Quit the application and launch it again.\n\nSometimes it helps to restart the computer, "
           "the TV, and the network router.")
            .arg(appName()),
        AlertStyle::Critical, {tr("OK")}, std::nullopt, nullptr);
}

void MainViewController::handleMirroringEngineError104() {
    showAlertWithMessageText(
        failedPlaybackMessage(),
        withFAQ(tr("The connection between your Mac and your TV failed. Please check the following:\n\n  1. Make sure "
                   "there is sufficient bandwidth on your local network. Preferably connect the TV to your router "
                   "with a LAN Cable. Alternatively, use an \"AC\" Wi-Fi router. With a wireless connection, make "
                   "sure that your Mac, TV, and router are all located in the same room.\n\n  2. Restart your Mac, "
                   "router and TV.")),
        AlertStyle::Critical, {tr("OK")}, std::nullopt, nullptr);
}

void MainViewController::handleMirroringEngineError105() {
    if (!isPlayingFile()) return;
    const std::string message = tr("Sorry, cannot play the file").toStdString();
    if (TabViewSubviewController* tab = playFileTab(); tab && tab->isPlayingFile()) {
        std::weak_ptr<MainViewController> weak = weak_from_this();
        tab->stopPlayingFileWithCompletionBlock([weak, message] {
            if (auto self = weak.lock())
                if (auto* shown = self->playFileTab()) shown->reportMediaFilePlaybackErrorWithMessage(message);
        });
        return;
    }
    std::weak_ptr<MainViewHooks> weakHooks = hooks_;
    hooks_->stopPlayingFileWithCompletionBlock([weakHooks, message] {
        if (auto hooks = weakHooks.lock()) hooks->reportMediaFilePlaybackErrorWithMessage(message);
    });
}

void MainViewController::handleMirroringEngineError106() {
    // No permission list guards screen capture under X11: the advice is always shown.
    OVLLogMessage(this, "MirroringEngine ERROR with code 106 on MacOS 10.15 or later. Show the Screen Recording "
                        "permission request.");
    QStringList buttons{tr("Open System Preferences")};
    const bool hasTutorial = !settingString(kScreenCaptureTutorialURLKey).empty();
    if (hasTutorial) buttons << tr("Watch Tutorial");
    std::weak_ptr<MainViewController> weak = weak_from_this();
    showAlertWithMessageText(
        tr("Allow %1 to share your screen to TV").arg(appName()),
        tr("Please open System Preferences, click \"Screen Recording\" on the left, and select checkbox next to "
           "\"%1\". Then quit the app, and run it again.")
            .arg(appName()),
        AlertStyle::Informational, buttons, std::nullopt, [weak](int code) {
            auto self = weak.lock();
            if (!self) return;
            if (code == EmbeddedAlert::kFirstButtonReturn + 1) self->openURLFromSetting(kScreenCaptureTutorialURLKey);
            self->refreshMainSubviewForcingSwitch(true);
            self->closePopover();
        });
}

// ---- receiver-app installation ------------------------------------------------------

void MainViewController::showNativePlayerInstallationInstructionsForDevice(const Device& device) {
    if (!device) return;
    const std::string alias = device->alias().value_or("");
    OVLLogMessage(this, fmt::format("Show native player installation instructions for device \"{}\" (type \"{}\")",
                                    device->friendlyName().value_or(""), alias));
    auto& manager = receivers();
    if (!manager.currentDevice()) {
        OVLLogMessage(this, "Current Device is nil could mean device might be Out-Of-Network/Power-off");
        return;
    }
    const OVLReceiverKinds::Kind& kind = OVLReceiverKinds::kind(alias);
    const bool samsung2018 =
        kind.playerInstalledByHandProductCap && contains(device->productCap(), kind.playerInstalledByHandProductCap);
    if (!samsung2018) manager.requestNativePlayerInstallationOnDevice(device);

    QString message = tr("Please install our player app \"Orvanelle\" on your TV.");
    QString informative = tr("The installation page should be shown now on the TV.\nPlease complete the installation "
                             "using your remote control, then continue.");
    if (kind.playerInstallGuide == OVLReceiverKinds::PlayerInstallGuide::RokuChannel)
        message = tr("Please add the channel \"Velquist for Roku\" on your Roku device.");
    if (kind.playerInstallGuide == OVLReceiverKinds::PlayerInstallGuide::FireTVApp) {
        message = tr("Install the Orvanelle Receiver App on your FireTV device");
        informative = tr("1. On your Fire TV device, search for \"orvanelle\".\n\n2. Select the \"Orvanelle Mirroring "
                         "Receiver\" App and click on \"Download\".\n\n3. After installation, click on \"Open\".\n\n4. "
                         "Wait for a few seconds.");
    }
    if (samsung2018) {
        informative = tr("1. On your Samsung TV's Apps Store, search for \"Orvanelle\".\n\n2. Select the \"Orvanelle\" "
                         "App and click on \"Install\".\n\n3. After the installation is complete, run the app on your "
                         "TV.\n\n4. Click \"Continue\" below.");
    }
    showAlertWithMessageText(message, informative, AlertStyle::Informational, {tr("Continue")}, std::nullopt, nullptr);
}

// ---- refused connections ---------------------------------------------------------------

void MainViewController::sdkStatusDidChange() {
    const bool noServer = sdkStatus(media_) == OVLSDKStatus::NoStreamingServer;
    if (noServer && !noStreamingServerShown_)
        showAlertWithMessageText(tr("The streaming server could not start"),
                                 tr("Every network port it can use is taken by another application, so nothing can "
                                    "be played on a TV. Quit the application holding the ports, then start "
                                    "%1 again.")
                                     .arg(appName()),
                                 AlertStyle::Critical, {tr("OK")}, std::nullopt, nullptr);
    noStreamingServerShown_ = noServer;
    refreshAppStatus();
}

void MainViewController::showUserDeniedAlertInfo(const platform::Notification& notification) {
    const platform::Value* code = notification.userInfo.find(kErrorCodeKey);
    if (!code || code->integerValue() != 401) return;
    std::optional<std::string> name;
    if (const platform::Value* v = notification.userInfo.find(kDeviceFriendlyNameKey); v && v->isString())
        name = v->stringValue();
    post([name](MainViewController& me) {
        // One owner per report: a tab that answers it with its own alert keeps it.
        if (me.currentTabViewSubviewVC_ && me.currentTabViewSubviewVC_->handlesUnauthorizedDeviceAlert()) return;
        if (me.showedDeniedAlertOnce_) {
            OVLLogMessage(&me, "Denied notification already shown.Ignore!");
            return;
        }
        me.showedDeniedAlertOnce_ = true;
        OVLLogMessage(&me, fmt::format("Denied/ Closed connection on the device [{}]", name.value_or("(null)")));
        me.showAlert(name);
        me.hooks_->reloadDevices();
    });
}

std::string MainViewController::getMenuPathForDifferentYearSamsungTV() const {
    const std::string& cap = samsungConnectProductCap_;
    if (cap.empty()) return {};
    auto has = [&](const char* year) { return cap.find(year) != std::string::npos; };
    if (has("Y2012") || has("Y2013")) return tr("Network > AllShare Settings > Content Sharing").toStdString();
    if (has("Y2014")) return tr("Network > Multimedia Device Settings").toStdString();
    if (has("Y2015")) return tr("Network > Multimedia Device Manager").toStdString();
    if (has("Y2016")) return tr("Network > Expert Settings > Mobile Device Manager > Mobile Device List").toStdString();
    return tr("General > External Device Manager > Device Connection Manager > Device List").toStdString();
}

void MainViewController::showAlert(const std::optional<std::string>& friendlyName) {
    OVLLogMessage(this, fmt::format("Connection Denied Alert for TV {}", friendlyName.value_or("(null)")));
    showAlertWithMessageText(
        tr("Please give the permission on your TV!"),
        tr("* If you have denied the permission on your TV by mistake, you can easily fix it. Using your TV Remote, go "
           "to ‘Settings > %1’, select the device with “Denied” and select “Allow”.\n\n*  If you do not see any "
           "devices with “Denied”, click “Continue” in the app, start mirroring again, and make sure to allow the "
           "connection on your TV.\n\nNote: If the permission is denied, screen mirroring will not work!")
            .arg(qs(getMenuPathForDifferentYearSamsungTV())),
        AlertStyle::Informational, {tr("Continue")}, std::nullopt, nullptr);
}

// ---- the Samsung allow-connection prompt --------------------------------------------

std::chrono::milliseconds MainViewController::connectingMessageDelay(const std::optional<std::string>& productCap) {
    if (contains(productCap, "Y2015") || contains(productCap, "Y2017")) return std::chrono::milliseconds(7000);
    if (contains(productCap, "Y2013")) return std::chrono::milliseconds(24500);
    return std::chrono::milliseconds(4000);
}

void MainViewController::playbackStateDidChange() {
    const int state = media_.transportState();
    const Device device = receivers().currentDevice();
    // No receiver means no alias here, never the manager's stand-in alias.
    const bool samsung = device && OVLReceiverKinds::kind(device->alias()).approvesSenderOverDLNA;
    constexpr int kTransitioning = static_cast<int>(OVLDeviceTransportState::Transitioning);
    constexpr int kPlaying = static_cast<int>(OVLDeviceTransportState::Playing);
    constexpr int kStopped = static_cast<int>(OVLDeviceTransportState::Stopped);
    if (state == kTransitioning && samsung && !isInTransitioningState_) {
        OVLLogMessage(this, "sdkInstance.transportState == StateTransitioning");
        isInTransitioningState_ = true;
        toggleSwitch_ = 0;
        // One timer per wait: entering the waiting state replaces any earlier one.
        connectingMessageTimer_.cancel();
        hasConnectingMessageTimer_ = true;
        connectingMessageTimer_ = mainLoop_.scheduleAfter(
            connectingMessageDelay(device->productCap()), [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->toggleConnectingMessage();
            });
    }
    if ((state == kPlaying || state == kStopped) && samsung && prevTransportState_ != state)
        invalidateConnectionMessageTimer();
    if (samsung && prevTransportState_ != state) prevTransportState_ = state;
    refreshAppStatus();
}

void MainViewController::toggleConnectingMessage() {
    if (toggleSwitch_ != 0) {
        toggleSwitch_ = 0;
        return;
    }
    if (receivers().currentDevice()) {
        QString informative = tr("Please use the Samsung TV Remote Control to allow the connection from this app.");
        if (isContinueClicked_) {
            informative = tr("Please use the Samsung TV Remote Control to allow the connection from this app.\n\n"
                             "Connection to your TV is still not allowed. Please allow to continue.");
        }
        std::weak_ptr<MainViewController> weak = weak_from_this();
        showAlertWithMessageText(tr("Allow Connection with TV"), informative, AlertStyle::Informational,
                                 {tr("Continue")}, std::nullopt, [weak](int code) {
                                     auto self = weak.lock();
                                     if (!self || code != EmbeddedAlert::kFirstButtonReturn) return;
                                     if (self->isInTransitioningState_) {
                                         self->toggleSwitch_ = 0;
                                         self->isContinueClicked_ = true;
                                         self->toggleConnectingMessage();
                                     } else {
                                         self->refreshMainSubviewForcingSwitch(true);
                                     }
                                 });
    }
    toggleSwitch_ = 1;
}

void MainViewController::invalidateConnectionMessageTimer() {
    OVLLogMessage(this, "invalidateConnectionMessageTimer called");
    // A timer that already fired still counts: its alert may be up.
    if (hasConnectingMessageTimer_) {
        connectingMessageTimer_.cancel();
        connectingMessageTimer_ = {};
        hasConnectingMessageTimer_ = false;
        post([](MainViewController& me) { me.refreshMainSubviewForcingSwitch(true); });
    }
    isInTransitioningState_ = false;
    toggleSwitch_ = 1;
    isContinueClicked_ = false;
}

// ---- pairing PIN outcome -------------------------------------------------------------

void MainViewController::enableCurrentDeviceObserver() {
    const Device device = receivers().currentDevice();
    if (!device) return;
    std::weak_ptr<MainViewController> weak = weak_from_this();
    std::weak_ptr<OVLRendererDevice> weakDevice = device;
    // Replaces the earlier observation: one at a time, and it ends with the record.
    permissionStateSubscription_ = device->connectionPermissionStateObservable().subscribe(
        [weak, weakDevice](OVLConnectionPermissionState) {
            auto self = weak.lock();
            auto observed = weakDevice.lock();
            if (!self || !observed) return;
            self->post([observed](MainViewController& me) { me.connectionPermissionStateDidChange(observed); });
        });
}

void MainViewController::disableCurrentDeviceObserver() { permissionStateSubscription_.reset(); }

void MainViewController::connectionPermissionStateDidChange(const Device& device) {
    if (device != receivers().currentDevice()) return;
    OVLLogMessage(this, "Current device called");
    switch (device->connectionPermissionState()) {
        case OVLConnectionPermissionState::Denied:
            OVLLogMessage(this, "PermissionStateConnectionDenied");
            if (!isSentPin_) {
                refreshMainSubviewForcingSwitch(true);
                refreshTabView();
                refreshAppStatus();
            }
            break;
        case OVLConnectionPermissionState::WrongPIN:
            OVLLogMessage(this, "Show invalid pin error");
            // After "Continue" the tab that waits on this pairing asks again (or gives its
            // controls back): without that the start attempt would wait for good.
            showAlertWithMessageText(tr("Invalid Pin"),
                                     tr("Retry to connect to your TV with the valid pin that will be displayed on the TV."),
                                     AlertStyle::Warning, {tr("Continue")}, std::nullopt,
                                     [weak = weak_from_this()](int) {
                                         auto self = weak.lock();
                                         if (!self) return;
                                         self->refreshMainSubviewForcingSwitch(true);
                                         if (self->currentTabViewSubviewVC_)
                                             self->currentTabViewSubviewVC_->pairingPinWasRefused();
                                     });
            isSentPin_ = false;
            break;
        default:
            break;
    }
}

}  // namespace orv
