#pragma once

#include <QString>
#include <functional>
#include <memory>

class QLocalServer;

namespace orv {

// One running copy per user session. A second launch asks the running copy to show its
// popover and then ends, the way reopening an application brings its window back.
class SingleInstance {
public:
    // The server name for this user's session.
    static QString defaultServerName();

    // Null when another copy answers under `serverName`: it has been asked to show itself.
    // Otherwise this copy listens, and `onReopen` runs on the Qt thread for every later launch.
    static std::unique_ptr<SingleInstance> acquire(const QString& serverName, std::function<void()> onReopen);
    ~SingleInstance();

private:
    SingleInstance() = default;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> onReopen_;
};

}  // namespace orv
