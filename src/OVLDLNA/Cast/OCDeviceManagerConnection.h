/*
 * Declares the object that sits between the controller and one OCDeviceManager: it implements
 * ChromecastConnection for the controller and both delegate interfaces for the manager and its
 * media receiver controller. The constructor is private, so instances come only from create or the
 * factory, always owned by a shared_ptr, which weak_from_this and the manager's delegate
 * registration rely on.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/Cast/ChromecastConnection.h"
#include "OVLDLNA/Cast/OCDefaultMediaReceiverController.h"
#include "OVLDLNA/Cast/OCDeviceManager.h"

namespace orv {

// The controller's Cast connection on the real channel: one OCDeviceManager with the default
// media receiver controller added as its receiver channel. Both report here, on the
// connection's work queue, and the reports go on to the controller.
class OCDeviceManagerConnection : public ChromecastConnection,
                                  public OCDeviceManagerDelegate,
                                  public OCDefaultMediaReceiverControllerDelegate,
                                  public std::enable_shared_from_this<OCDeviceManagerConnection> {
public:
    // Builds the manager, owns it, and registers this object as the manager's delegate before
    // returning.
    static std::shared_ptr<OCDeviceManagerConnection> create(const std::shared_ptr<OCDevice>& device,
                                                             const std::string& clientPackageName,
                                                             std::weak_ptr<ChromecastConnectionDelegate> delegate,
                                                             OCDeviceManager::Options options);
    // The factory the controller takes.
    static Factory factory(OCDeviceManager::Options options);

    // ChromecastConnection
    void connect() override;
    // The disconnect report comes back through deviceManagerDidDisconnectWithError on the calling
    // thread.
    void disconnect() override;
    bool isConnected() const override;
    void clearDelegate() override;
    // Replaces the controller that the playback calls are sent to.
    void addReceiverChannel(const std::string& appID) override;
    void launchApplication(const std::string& appID) override;
    void stopApplication() override;
    void loadMedia(const std::string& url, const std::string& contentType, bool autoplay) override;
    void play() override;
    void pause() override;
    void seek(double seconds) override;
    void stop() override;
    void sendAppUpdate(const std::string& json) override;
    // An empty optional sends the parameterless request.
    void requestMediaStatus(const std::optional<OCMediaStatus>& status) override;
    // Empty while no receiver channel exists or while the controller has no status yet.
    std::optional<OCMediaStatus> mediaStatus() const override;

    // OCDeviceManagerDelegate
    void deviceManagerDidConnect(const std::shared_ptr<OCDeviceManager>& manager) override;
    void deviceManagerDidFailToConnectWithError(const std::shared_ptr<OCDeviceManager>& manager,
                                                const std::optional<OCError>& error) override;
    void deviceManagerDidDisconnectWithError(const std::shared_ptr<OCDeviceManager>& manager,
                                             const std::optional<OCError>& error) override;

    // OCDefaultMediaReceiverControllerDelegate
    void applicationDidLaunchSuccessfully() override;
    void applicationFailedToLaunchWithError(const std::string& reason) override;
    void mediaDidLoadSuccessfully(int64_t mediaSessionID) override;
    void mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController& controller,
                                                const OCMediaReceiverStatus& status) override;
    void mediaReceiverControllerMediaStatusDidUpdate(OCDefaultMediaReceiverController& controller,
                                                     const std::shared_ptr<const OCMediaStatus>& status) override;

private:
    OCDeviceManagerConnection(std::shared_ptr<OCDeviceManager> manager,
                              std::weak_ptr<ChromecastConnectionDelegate> delegate);
    // Returns a strong reference taken under mutex_, or null once the target is gone or
    // clearDelegate has run.
    std::shared_ptr<ChromecastConnectionDelegate> delegate() const;
    std::shared_ptr<OCDefaultMediaReceiverController> receiverApp() const;

    // Owned strongly here, while the manager holds this object only weakly.
    const std::shared_ptr<OCDeviceManager> manager_;
    // Guards delegate_ and receiverApp_; manager_ is const and needs no lock.
    mutable std::mutex mutex_;
    std::weak_ptr<ChromecastConnectionDelegate> delegate_;
    // Replaced on each new channel, not cleared when the connection ends.
    std::shared_ptr<OCDefaultMediaReceiverController> receiverApp_;
};

}  // namespace orv
