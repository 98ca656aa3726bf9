/*
 * Keeps one running copy per user session through a local socket. acquire first tries to connect
 * as a client; if a copy answers, it sends that copy the reopen line and returns null. Otherwise
 * this copy becomes the server. The server name comes from defaultServerName, built from the user
 * id and, when the home override is set, a hash of it. Each accepted connection's data is checked
 * for the reopen word, which calls the stored callback.
 */
#include "app/ui/SingleInstance.h"

#include <stdlib.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include "OVLCommon/OVLLogger.h"
#include "platform/Paths.h"

namespace orv {

namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr char kReopen[] = "reopen\n";

}  // namespace

QString SingleInstance::defaultServerName() {
    QString name = QString("orvanelle-%1").arg(getuid());
    // A copy whose folders were moved elsewhere (tests) is a session of its own.
    if (const char* home = getenv(platform::Paths::kHomeOverride); home && *home) {
        // The first twelve hex characters of the override path's SHA-1 keep copies with different
        // overrides apart while both run as the same user.
        name += "-" + QCryptographicHash::hash(home, QCryptographicHash::Sha1).toHex().left(12);
    }
    return name;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const QString& serverName, std::function<void()> onReopen) {
    {
        QLocalSocket socket;
        socket.connectToServer(serverName);
        // A copy that does not accept within one second is treated as absent.
        if (socket.waitForConnected(kConnectTimeoutMs)) {
            socket.write(kReopen);
            socket.waitForBytesWritten(kConnectTimeoutMs);
            socket.disconnectFromServer();
            return nullptr;
        }
    }
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->onReopen_ = std::move(onReopen);
    instance->server_ = std::make_unique<QLocalServer>();
    // Only this user may ask us to show ourselves.
    instance->server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!instance->server_->listen(serverName)) {
        // Nobody answered: what is left is the socket of a copy that ended abnormally.
        QLocalServer::removeServer(serverName);
        if (!instance->server_->listen(serverName)) {
            OVLLogMessage(nullptr, "WARNING: single instance server not started: " +
                                       instance->server_->errorString().toStdString());
            return instance;
        }
    }
    SingleInstance* self = instance.get();
    // The lambda keeps a raw pointer to the instance; the connection uses the server as its
    // context, and the server is owned by the instance, so the connection ends with it.
    QObject::connect(instance->server_.get(), &QLocalServer::newConnection, instance->server_.get(), [self] {
        while (QLocalSocket* socket = self->server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [self, socket] {
                const QByteArray line = socket->readAll();
                if (line.startsWith("reopen") && self->onReopen_) self->onReopen_();
                socket->disconnectFromServer();
            });
            // Each socket deletes itself once it disconnects, which it does after its first read.
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return instance;
}

SingleInstance::~SingleInstance() = default;

}  // namespace orv
