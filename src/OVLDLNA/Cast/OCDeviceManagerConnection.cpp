/*
 * Adapts an OCDeviceManager to the ChromecastConnection interface. create builds the manager,
 * wraps it and registers the wrapper as the manager's delegate; addReceiverChannel adds a media
 * receiver controller that also reports back here. Playback calls go to that controller, while
 * launching and stopping an app go to the manager. Callbacks from both are forwarded to the
 * ChromecastConnectionDelegate, with errors reduced to their description text, and the delegate
 * and current controller are read and replaced under one mutex.
 */
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"

namespace orv {

std::shared_ptr<OCDeviceManagerConnection> OCDeviceManagerConnection::create(
    const std::shared_ptr<OCDevice>& device, const std::string& clientPackageName,
    std::weak_ptr<ChromecastConnectionDelegate> delegate, OCDeviceManager::Options options) {
    auto manager = OCDeviceManager::create(device, clientPackageName, options);
    std::shared_ptr<OCDeviceManagerConnection> connection(
        new OCDeviceManagerConnection(std::move(manager), std::move(delegate)));
    // The delegate is set only after construction because it is derived from a shared_ptr to the
    // connection. The manager keeps it as a weak reference, so this creates no ownership cycle.
    connection->manager_->setDelegate(connection);
    return connection;
}

ChromecastConnection::Factory OCDeviceManagerConnection::factory(OCDeviceManager::Options options) {
    // The options are copied into the lambda, so every connection made by this factory uses the
    // same io_context and timer loop.
    return [options](const std::shared_ptr<OCDevice>& device, const std::string& clientPackageName,
                     std::weak_ptr<ChromecastConnectionDelegate> delegate) -> std::shared_ptr<ChromecastConnection> {
        return create(device, clientPackageName, std::move(delegate), options);
    };
}

OCDeviceManagerConnection::OCDeviceManagerConnection(std::shared_ptr<OCDeviceManager> manager,
                                                     std::weak_ptr<ChromecastConnectionDelegate> delegate)
    : manager_(std::move(manager)), delegate_(std::move(delegate)) {}

std::shared_ptr<ChromecastConnectionDelegate> OCDeviceManagerConnection::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::shared_ptr<OCDefaultMediaReceiverController> OCDeviceManagerConnection::receiverApp() const {
    std::lock_guard lock(mutex_);
    return receiverApp_;
}

void OCDeviceManagerConnection::connect() { manager_->connect(); }
void OCDeviceManagerConnection::disconnect() { manager_->disconnect(); }
bool OCDeviceManagerConnection::isConnected() const { return manager_->connected(); }

void OCDeviceManagerConnection::clearDelegate() {
    // Both links are cut: the manager stops calling this object, and this object stops forwarding
    // to its delegate.
    manager_->setDelegate({});
    std::lock_guard lock(mutex_);
    delegate_.reset();
}

void OCDeviceManagerConnection::addReceiverChannel(const std::string& appID) {
    auto receiver = OCDefaultMediaReceiverController::create();
    receiver->setChromecastAppID(appID);
    // The controller reports to this connection through a weak reference, so it does not keep the
    // connection alive.
    receiver->setDelegate(weak_from_this());
    {
        std::lock_guard lock(mutex_);
        // Stored before addChannel, so that receiverApp() already returns this controller when the
        // manager runs its didConnect.
        receiverApp_ = receiver;
    }
    manager_->addChannel(receiver);
}

void OCDeviceManagerConnection::launchApplication(const std::string& appID) { manager_->launchApplication(appID); }
void OCDeviceManagerConnection::stopApplication() { manager_->stopApplication(); }

void OCDeviceManagerConnection::loadMedia(const std::string& url, const std::string& contentType, bool autoplay) {
    // Playback calls are dropped without a report when no receiver channel has been added.
    if (auto r = receiverApp()) r->loadMediaFromURL(url, contentType, autoplay);
}
void OCDeviceManagerConnection::play() {
    if (auto r = receiverApp()) r->play();
}
void OCDeviceManagerConnection::pause() {
    if (auto r = receiverApp()) r->pause();
}
void OCDeviceManagerConnection::seek(double seconds) {
    if (auto r = receiverApp()) r->seekToPosition(seconds);
}
void OCDeviceManagerConnection::stop() {
    if (auto r = receiverApp()) r->stop();
}
void OCDeviceManagerConnection::sendAppUpdate(const std::string& json) {
    if (auto r = receiverApp()) r->sendAppDetails(json);
}

void OCDeviceManagerConnection::requestMediaStatus(const std::optional<OCMediaStatus>& status) {
    auto r = receiverApp();
    if (!r) return;
    // With a status, the controller's overload that takes one is used; without one, the
    // parameterless request is sent.
    if (status) r->requestMediaStatus(*status);
    else r->requestMediaStatus();
}

std::optional<OCMediaStatus> OCDeviceManagerConnection::mediaStatus() const {
    auto r = receiverApp();
    if (!r) return std::nullopt;
    auto status = r->mediaStatus();
    if (!status) return std::nullopt;
    // The controller's status is copied into the returned value, so the caller holds nothing that
    // points into the controller.
    return *status;
}

void OCDeviceManagerConnection::deviceManagerDidConnect(const std::shared_ptr<OCDeviceManager>&) {
    if (auto d = delegate()) d->deviceManagerDidConnect();
}

void OCDeviceManagerConnection::deviceManagerDidFailToConnectWithError(const std::shared_ptr<OCDeviceManager>&,
                                                                       const std::optional<OCError>& error) {
    // A close from the receiver side carries no error and reaches the delegate as the text
    // "closed".
    if (auto d = delegate()) d->deviceManagerDidFailToConnectWithError(error ? error->localizedDescription : "closed");
}

void OCDeviceManagerConnection::deviceManagerDidDisconnectWithError(const std::shared_ptr<OCDeviceManager>&,
                                                                    const std::optional<OCError>& error) {
    if (auto d = delegate())
        d->deviceManagerDidDisconnectWithError(error ? std::optional<std::string>(error->localizedDescription)
                                                     : std::nullopt);
}

void OCDeviceManagerConnection::applicationDidLaunchSuccessfully() {
    if (auto d = delegate()) d->applicationDidLaunchSuccessfully();
}

void OCDeviceManagerConnection::applicationFailedToLaunchWithError(const std::string&) {
    // No reaction: the controller's 20-second check ends the attempt.
}

void OCDeviceManagerConnection::mediaDidLoadSuccessfully(int64_t mediaSessionID) {
    if (auto d = delegate()) d->mediaDidLoadSuccessfully(mediaSessionID);
}

// Receiver status updates stop here and are not forwarded.
void OCDeviceManagerConnection::mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController&,
                                                                       const OCMediaReceiverStatus&) {}

void OCDeviceManagerConnection::mediaReceiverControllerMediaStatusDidUpdate(
    OCDefaultMediaReceiverController&, const std::shared_ptr<const OCMediaStatus>& status) {
    // A null status is not forwarded.
    if (!status) return;
    if (auto d = delegate()) d->mediaStatusDidUpdate(*status);
}

}  // namespace orv
