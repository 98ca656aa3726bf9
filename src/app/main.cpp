#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include "OVLCommon/OVLLogger.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/ApplicationHooks.h"
#include "app/engine/ApplicationRoot.h"
#include "app/ui/MainViewController.h"
#include "app/ui/MirroringMainViewHooks.h"
#include "app/ui/SingleInstance.h"
#include "app/ui/StringTable.h"
#include "platform/HttpClient.h"
#include "platform/QtRunLoop.h"

namespace {

int gQuitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 'q';
    [[maybe_unused]] ssize_t n = write(gQuitPipe[1], &byte, 1);
}

// SIGINT and SIGTERM (Ctrl-C, logout) take the same orderly way as the quit command.
void routeQuitSignals(std::weak_ptr<orv::AppDelegate> delegate, QObject* context) {
    if (pipe2(gQuitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gQuitPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [delegate] {
        char buffer[16];
        while (read(gQuitPipe[0], buffer, sizeof buffer) > 0) {
        }
        if (auto d = delegate.lock()) d->quit();
    });
    struct sigaction action{};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(orv::AppDelegate::applicationName()));
    // The application lives in the tray: closing the launch window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    orv::StringTable::installShared();
    // A second launch shows the running copy's popover instead of starting another copy.
    std::weak_ptr<orv::MainViewController> running;
    auto singleInstance = orv::SingleInstance::acquire(orv::SingleInstance::defaultServerName(), [&running] {
        if (auto controller = running.lock()) controller->showPopover();
    });
    if (!singleInstance) return 0;

    orv::platform::QtRunLoop mainLoop;
    orv::platform::RunLoop::setMain(&mainLoop);
    orv::AppDelegate::initialize();
    int rc = 0;
    {
        // The SDK start rotates and opens the log files.
        orv::ApplicationRoot root(mainLoop);
        root.start();
        auto http = root.httpClient();
        auto delegate =
            orv::AppDelegate::create(mainLoop, std::make_shared<orv::ApplicationHooks>(http, root.engine()));
        auto hooks = std::make_shared<orv::MirroringMainViewHooks>(root.engine());
        hooks->setReceiverManager(root.receiverManager());
        auto controller = orv::MainViewController::create(mainLoop, hooks);
        running = controller;
        delegate->setHttpClient(http);
        delegate->setMainViewController(controller);
        routeQuitSignals(delegate, &app);
        mainLoop.post([delegate, controller] {
            delegate->applicationDidFinishLaunching();
            // Without a tray there is no icon to click: the popover is an ordinary window.
            if (!QSystemTrayIcon::isSystemTrayAvailable()) {
                controller->setShowsAsWindow(true);
                controller->showPopover();
            }
        });
        rc = QApplication::exec();
    }
    orv::OVLLogger::instance().flush();
    orv::platform::RunLoop::setMain(nullptr);
    return rc;
}
