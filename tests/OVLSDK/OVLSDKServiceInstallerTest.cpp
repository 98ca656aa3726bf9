#include <gtest/gtest.h>

#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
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
    OVLSDKServiceInstaller::installRealServices();
    auto renderer = h.makeRenderer();
    auto item = fakes::RendererHarness::item("http://10.0.0.2:8080/a.mp4");
    renderer->addPlaybackTask(item, 1, nullptr);
    const auto queue = renderer->taskManager()->taskQueue();
    ASSERT_EQ(queue.size(), 1u);
    auto task = std::dynamic_pointer_cast<OVLPlaybackTask>(queue.front());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->mediaItem(), item);
    EXPECT_EQ(task->flags(), 1u);

    renderer->taskManager()->removeAllTasks();
    h.renderers.clear();
    OVLPlaybackTask::setServices({});
    ChromecastController::setSharedInstanceProvider(nullptr);
    SAMSUNGWSFinder::setOnlyInstanceProvider(nullptr);
    OVLHTTPServerInterface::setFactory(nullptr);
    OVLMediaControllerWrapper::setFactory(nullptr);
    OVLUPnPServiceWrapper::setFactory(nullptr);
    OrvanellePrivate::setCapabilitiesHooks({});
    OVLServiceManager::resetForTesting();
    OrvanellePrivate::resetForTesting();
}

}  // namespace
}  // namespace orv
