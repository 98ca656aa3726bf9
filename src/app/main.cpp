#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/ApplicationHooks.h"
#include "app/engine/ApplicationRoot.h"
#include "app/ui/MainViewController.h"
#include "app/ui/MirroringMainViewHooks.h"
#include "app/ui/SDKPlayFileServices.h"
#include "app/ui/SingleInstance.h"
#include "app/ui/StringTable.h"
#include "platform/AllocatorPolicy.h"
#include "platform/CurlHttpClient.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/QtRunLoop.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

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

// A port range for a test that runs the real executable, as "first-last".
std::optional<orv::OVLSDKRoot::PortRange> portRangeFromEnvironment(const char* name) {
    const char* ports = std::getenv(name);
    unsigned a = 0, b = 0;
    if (!ports || std::sscanf(ports, "%u-%u", &a, &b) != 2 || a > b || b > 65535) return std::nullopt;
    return orv::OVLSDKRoot::PortRange{static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: mirroring sessions come and go for as long as the process runs.
    orv::platform::AllocatorPolicy::apply();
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
    // The one place that picks the process's settings; the roots and the views are handed them.
    auto& settings = orv::platform::UserDefaults::standard();
    orv::AppDelegate::initialize(settings);
    int rc = 0;
    {
        // The process's edges. Tests that run the real executable keep it on the loopback
        // address and their own ports.
        orv::platform::SecretStore secrets(orv::platform::SecretStore::defaultFile());
        orv::ApplicationRoot::Options options;
        auto& edges = options.edges;
        edges.networkFacts = &orv::platform::NetworkFacts::system();
        edges.localAddress = environment(orv::OVLNetworking::kLocalAddressOverride);
        edges.listenAddress = environment("ORVANELLE_HTTP_ADDRESS");
        edges.httpPorts = portRangeFromEnvironment("ORVANELLE_HTTP_PORTS");
        edges.receiverAppPorts = portRangeFromEnvironment("ORVANELLE_WS_PORTS");
        edges.http = std::make_shared<orv::platform::CurlHttpClient>();
        // Log uploads and remote events go out through the process's client too.
        orv::OVLLogger::instance().setHttpClient(edges.http);
        edges.settings = &settings;
        // Their endpoints are read from the settings the roots are handed.
        orv::OVLLogger::instance().setSettings(edges.settings);
        edges.secrets = &secrets;
        // The one place that picks the process's centre; everything below is handed it.
        auto& centre = orv::platform::NotificationCenter::defaultCenter();
        edges.notifications = &centre;
        // The SDK start rotates and opens the log files.
        orv::ApplicationRoot root(mainLoop, std::move(options));
        root.start();
        auto http = root.httpClient();
        auto& audioDrivers = *root.audioDriverManager();
        auto delegate = orv::AppDelegate::create(
            mainLoop, root.analytics(), std::make_shared<orv::ApplicationHooks>(audioDrivers, root.engine()),
            settings);
        auto hooks = std::make_shared<orv::MirroringMainViewHooks>(root.engine(), audioDrivers, root.analytics());
        hooks->setReceiverManager(root.receiverManager());
        hooks->setSDK(root.sdk().sdk().weak_from_this());
        orv::MainViewController::Collaborators ui;
        ui.hooks = hooks;
        ui.playFileServices = std::make_shared<orv::SDKPlayFileServices>(root.devicesAndMedia(), root.mediaConverter(),
                                                                        root.analytics());
        ui.appDelegate = delegate;
        ui.center = &centre;
        ui.logger = &orv::OVLLogger::instance();
        ui.settings = &settings;
        auto controller = orv::MainViewController::create(mainLoop, root.devicesAndMedia(), std::move(ui));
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
    return rc;
}
