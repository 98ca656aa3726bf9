#include "app/ui/MainViewController.h"

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "OVLCommon/OVLLogger.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/SoftwareUpdater.h"
#include "ui_LaunchWindow.h"
#include "ui_MainView.h"

// The resources live in a static library: they are registered only when asked for.
static void initApplicationResources() { Q_INIT_RESOURCE(resources); }

namespace orv {

namespace {

QPoint keptOnScreen(QPoint origin, const QSize& size, const QRect& screen) {
    if (screen.isEmpty()) return origin;
    origin.setX(std::clamp(origin.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width())));
    origin.setY(std::clamp(origin.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height())));
    return origin;
}

}  // namespace

std::shared_ptr<MainViewController> MainViewController::create(platform::RunLoop& mainLoop,
                                                               std::shared_ptr<MainViewHooks> hooks) {
    auto controller = std::make_shared<MainViewController>(mainLoop, std::move(hooks));
    controller->viewDidLoad();
    return controller;
}

MainViewController::MainViewController(platform::RunLoop& mainLoop, std::shared_ptr<MainViewHooks> hooks)
    : mainLoop_(mainLoop), hooks_(hooks ? std::move(hooks) : std::make_shared<MainViewHooks>()) {
    initApplicationResources();
}

MainViewController::~MainViewController() {
    errorObserver_.reset();
    launchWindow_.reset();
    popover_.reset();
}

void MainViewController::viewDidLoad() {
    // The popover closes only when told to (tray icon, closePopover), never on its own.
    popover_ = std::make_unique<QFrame>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    mainView_ = std::make_unique<Ui::MainView>();
    mainView_->setupUi(popover_.get());
    popover_->setWindowTitle(QString::fromStdString(AppDelegate::applicationName()));
    mainView_->appNameField->setText(QString::fromStdString(AppDelegate::applicationName()));

    appMenu_ = std::make_unique<QMenu>();
    std::weak_ptr<MainViewController> weak = weak_from_this();
    appMenu_->addAction(tr("Check for Updates…"), [weak] {
        if (auto self = weak.lock()) self->checkForUpdates();
    });
    appMenu_->addSeparator();
    appMenu_->addAction(tr("Quit %1").arg(QString::fromStdString(AppDelegate::applicationName())), [weak] {
        if (auto self = weak.lock()) self->quitApplication();
    });
    mainView_->appMenuButton->setMenu(appMenu_.get());

    errorObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        kMirroringEngineErrorNotification, nullptr, [weak](const platform::Notification& n) {
            if (auto self = weak.lock()) self->onMirroringEngineError(n);
        });
}

QWidget* MainViewController::popover() const { return popover_.get(); }

bool MainViewController::isPopoverShown() const { return popover_ && popover_->isVisible(); }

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
    launchWindow_->setWindowTitle(QString::fromStdString(AppDelegate::applicationName()));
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
    if (!popover_ || popover_->isVisible()) return;
    popover_->adjustSize();
    QRect screen;
    const QRect item = statusItemRect(&screen);
    popover_->move(popoverOrigin(item, popover_->size(), screen));
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
}

void MainViewController::closePopover() {
    if (isPopoverShown()) popover_->hide();
}

void MainViewController::toggleMainWindowPopover() {
    if (isPopoverShown()) {
        closePopover();
        return;
    }
    showPopover();
    hooks_->updateAudioDriversList();
}

void MainViewController::stopActivitiesWithCompletionBlock(std::function<void()> completion) {
    bool completionTaken = false;
    if (!hooks_->isMirroringEngineIdle()) {
        hooks_->stopMirroringWithCompletionBlock(completion);
        completionTaken = true;
    }
    if (hooks_->isPlayingFile()) {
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
    mainLoop_.post([weak = weak_from_this(), handler] {
        if (auto self = weak.lock()) ((*self).*handler)();
    });
}

void MainViewController::checkForUpdates() {
    closePopover();
    if (auto app = AppDelegate::sharedDelegate()) {
        if (auto updater = app->updater()) updater->checkForUpdates();
    }
}

void MainViewController::quitApplication() {
    if (auto app = AppDelegate::sharedDelegate()) app->quit();
}

}  // namespace orv
