/*
 * Checks that installRealServices puts the process-wide hooks in place: a renderer built
 * afterwards queues a real OVLPlaybackTask for a play request, and the relay reached through
 * ZUZFinder's accessor is a ZUZFinderImpl that stays off without an endpoint. Neither test uses a
 * fixture, so each one clears by hand every factory, provider and hook the installer set and
 * resets the service manager's and the private SDK's state. That cleanup at the end of each test
 * is what keeps one test's globals from reaching the next.
 */
#include <gtest/gtest.h>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "OVLDLNA/Server/OVLHTTPServerInterface.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Registry/OVLUPnPServiceWrapper.h"
#include "OVLSDK/OVLSDKServiceInstaller.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "fakes/RendererHarness.h"

namespace orv {
namespace {

// Before the real services were installed, a play request reached a queue without a
// playback task and was dropped.
TEST(OVLSDKServiceInstaller, PlayRequestsGetTheRealPlaybackTask) {
    fakes::RendererHarness h;
    // Installed before the renderer is made, so the renderer is built while the real services are
    // in place.
    OVLSDKServiceInstaller::installRealServices();
    auto renderer = h.makeRenderer();
    auto item = fakes::RendererHarness::item("http://10.0.0.2:8080/a.mp4");
    renderer->addPlaybackTask(item, 1, nullptr);
    const auto queue = renderer->taskManager()->taskQueue();
    // One add leaves exactly one task, so front() is the task just queued.
    ASSERT_EQ(queue.size(), 1u);
    auto task = std::dynamic_pointer_cast<OVLPlaybackTask>(queue.front());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->mediaItem(), item);
    EXPECT_EQ(task->flags(), 1u);

    // The renderers are dropped before the services they were given are cleared.
    renderer->taskManager()->removeAllTasks();
    h.renderers.clear();
    OVLPlaybackTask::setServices({});
    ChromecastController::setSharedInstanceProvider(nullptr);
    OVLHTTPServerInterface::setFactory(nullptr);
    OVLMediaControllerWrapper::setFactory(nullptr);
    OVLUPnPServiceWrapper::setFactory(nullptr);
    ZUZFinder::setOnlyInstanceProvider(nullptr);
    OrvanellePrivate::setCapabilitiesHooks({});
    OVLServiceManager::resetForTesting();
    OrvanellePrivate::resetForTesting();
}

// Without a relay endpoint in the settings the relay client exists but stays off.
TEST(OVLSDKServiceInstaller, TheRelayClientIsOffWithoutAnEndpoint) {
    fakes::RendererHarness h;
    OVLSDKServiceInstaller::installRealServices();
    // The relay is reached through the process-wide accessor the installer set, not through a
    // root.
    auto relay = std::dynamic_pointer_cast<ZUZFinderImpl>(ZUZFinder::onlyInstance());
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->linkState(), ZUZFinderImpl::LinkState::Off);
    EXPECT_FALSE(relay->sendMesageDict({{"action", "scan"}}));
    // A second call returns the same object, so the provider hands out one instance rather than a
    // new one per call.
    EXPECT_EQ(ZUZFinder::onlyInstance(), relay);

    // The link is closed before the globals are cleared.
    relay->disconnectWS();
    OVLPlaybackTask::setServices({});
    ChromecastController::setSharedInstanceProvider(nullptr);
    OVLHTTPServerInterface::setFactory(nullptr);
    OVLMediaControllerWrapper::setFactory(nullptr);
    OVLUPnPServiceWrapper::setFactory(nullptr);
    ZUZFinder::setOnlyInstanceProvider(nullptr);
    OrvanellePrivate::setCapabilitiesHooks({});
    OVLServiceManager::resetForTesting();
    OrvanellePrivate::resetForTesting();
}

}  // namespace
}  // namespace orv
