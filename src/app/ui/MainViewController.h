#pragma once

#include <QCoreApplication>
#include <QRect>
#include <functional>
#include <memory>

#include "app/engine/StatusItemView.h"
#include "app/ui/MainViewHooks.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

class QFrame;
class QMenu;
class QWidget;

namespace Ui {
class MainView;
class LaunchWindow;
}  // namespace Ui

namespace orv {

// The content of the popover under the tray icon, the launch window shown once after
// start, and the operations the application delegate and the engine call on them.
class MainViewController : public StatusItemView, public std::enable_shared_from_this<MainViewController> {
    Q_DECLARE_TR_FUNCTIONS(MainViewController)

public:
    static constexpr const char* kMirroringEngineErrorNotification = "MirroringEngineErrorNotification";
    static constexpr const char* kErrorCodeKey = "ErrorCode";
    // The launch window's right edge lies this far right of the tray icon's left edge.
    static constexpr int kLaunchWindowIconOffset = 56;

    // Made and loaded (viewDidLoad) in one step.
    static std::shared_ptr<MainViewController> create(platform::RunLoop& mainLoop,
                                                      std::shared_ptr<MainViewHooks> hooks = nullptr);
    MainViewController(platform::RunLoop& mainLoop, std::shared_ptr<MainViewHooks> hooks);
    ~MainViewController() override;

    // Builds the popover from its form and starts listening for engine errors.
    void viewDidLoad();

    void showLaunchWindow() override;
    void showPopover() override;
    void closePopover();
    bool isPopoverShown() const;
    void toggleMainWindowPopover() override;
    // Calls the completion exactly once: at once when nothing runs, else when mirroring
    // (which then owns it) or file playback has stopped.
    void stopActivitiesWithCompletionBlock(std::function<void()> completion) override;
    void requestMASReview() override {}
    void onMirroringEngineError(const platform::Notification& notification);

    // Where the tray icon is on screen; an empty rectangle when the tray does not say.
    void setStatusItemGeometryProvider(std::function<QRect()> provider) override {
        statusItemGeometry_ = std::move(provider);
    }
    QWidget* popover() const;
    QWidget* launchWindow() const { return launchWindow_.get(); }
    QMenu* appMenu() const override { return appMenu_.get(); }

    // Placement under the tray icon, kept on the screen's available area.
    static QPoint launchWindowOrigin(const QRect& statusItem, const QSize& window, const QRect& screen);
    static QPoint popoverOrigin(const QRect& statusItem, const QSize& popover, const QRect& screen);

protected:
    // The guidance for each engine error, run on the main loop.
    virtual void handleMirroringEngineError101And102() {}
    virtual void handleMirroringEngineError103() {}
    virtual void handleMirroringEngineError104() {}
    virtual void handleMirroringEngineError105() {}
    virtual void handleMirroringEngineError106() {}

private:
    // The tray icon's rectangle; without one, a point at the top-right corner of the
    // primary screen, where a panel's tray usually sits.
    QRect statusItemRect(QRect* screen) const;
    void checkForUpdates();
    void quitApplication();

    platform::RunLoop& mainLoop_;
    std::shared_ptr<MainViewHooks> hooks_;
    std::function<QRect()> statusItemGeometry_;
    std::unique_ptr<QFrame> popover_;
    std::unique_ptr<Ui::MainView> mainView_;
    std::unique_ptr<QWidget> launchWindow_;
    std::unique_ptr<Ui::LaunchWindow> launchWindowForm_;
    std::unique_ptr<QMenu> appMenu_;
    platform::ObserverToken errorObserver_;
};

}  // namespace orv
