/*
 * Drives the renderer's polling task with a fake controller and a virtual clock. A poll sends
 * GetTransportInfo, then GetPositionInfo, and their answers fill a device-state batch that is then
 * committed, posted and judged. The tests check the task's step counter after each answer. They
 * also check that a playlist change arriving mid-poll discards that poll's judgement while the
 * manager still learns the poll ended, and that the poll's own response timer never ends it.
 */
#include <gtest/gtest.h>

#include "OVLDLNA/Renderer/OVLPollingTask.h"
#include "fakes/RendererHarness.h"
#include "OVLModel/OVLMediaPlayList.h"

using namespace orv;
using orv::fakes::countOf;
using orv::fakes::RendererHarness;

namespace {

// Copies the fake device, overwrites its three transport fields and stores it back, so the next
// transport and position answers report these values.
void setDevice(RendererHarness& h, const char* state, const char* status, double position) {
    auto d = h.controller->device();
    d.transportState = state;
    d.transportStatus = status;
    d.trackPosition = position;
    h.controller->setDevice(d);
}

TEST(OVLPollingTask, OnePollCommitsOncePostsOnceAndIsJudgedOnce) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    setDevice(h, "PAUSED_PLAYBACK", "OK", 12.5);
    // Takes the app's recorded calls now, so the post counts below see only what this poll
    // produces.
    h.app->take();
    // Moving the virtual clock 5.1 s on starts the first poll of the idle renderer.
    h.advance(5.1);
    h.loop.runUntilIdle();
    ASSERT_EQ(h.controller->pending(), std::vector<std::string>{"GetTransportInfo"});
    auto poll = renderer->taskManager()->pollingTask();
    // The counter reads 2 while the transport request is out, 3 after its answer and 4 after the
    // position answer, one step per answer.
    EXPECT_EQ(poll->taskState(), 2u);
    h.controller->answer();
    EXPECT_EQ(poll->taskState(), 3u);
    h.controller->answer();
    EXPECT_EQ(poll->taskState(), 4u);
    // Running the loop lets the finished poll commit its batch and post its notifications, and the
    // batch is then closed.
    h.loop.runUntilIdle();
    EXPECT_EQ(h.state().transportState(), OVLRendererTransportState::PausedPlayback);
    EXPECT_EQ(h.state().trackPosition(), 12.5);
    EXPECT_FALSE(h.state().isUpdating());
    const auto calls = h.app->calls();
    EXPECT_EQ(countOf(calls, "posted OVL_DEVICE_STATE_RENDERING_CONTROL_CHANGED"), 1u);
    EXPECT_EQ(countOf(calls, "posted OVL_DEVICE_STATE_CHANGED"), 1u);
    EXPECT_FALSE(poll->isRunning());
}

TEST(OVLPollingTask, NewPlaylistDuringAPollDropsItsJudgement) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    h.advance(5.1);
    h.loop.runUntilIdle();
    setDevice(h, "PLAYING", "OK", 7);
    h.controller->answer("GetTransportInfo");
    h.loop.runUntilIdle();
    ASSERT_EQ(h.controller->pending(), std::vector<std::string>{"GetPositionInfo"});
    h.app->take();

    // Replacing the item list while GetPositionInfo is still out is what makes this poll's answer
    // be dropped instead of judged.
    auto list = OVLMediaPlayList::init();
    renderer->setMediaItemList(list);
    h.controller->answer("GetPositionInfo");
    h.loop.runUntilIdle();
    // The batch the transport info opened stays open until the next poll reopens it.
    EXPECT_EQ(h.state().trackPosition(), 0.0);
    EXPECT_EQ(h.state().transportState(), OVLRendererTransportState::NoMediaPresent);
    EXPECT_EQ(countOf(h.app->calls(), "posted OVL_DEVICE_STATE_CHANGED"), 0u);
    // The manager heard that the poll ended: the next command polls again first.
    EXPECT_FALSE(renderer->taskManager()->pollingTask()->isRunning());
    renderer->addSeekTask(2);
    EXPECT_EQ(h.controller->pending(), std::vector<std::string>{"GetTransportInfo"});
}

TEST(OVLPollingTask, ItsOwnResponseTimerEndsNothing) {
    RendererHarness h;
    auto renderer = h.makeRenderer();
    h.advance(5.1);
    h.loop.runUntilIdle();
    ASSERT_EQ(h.controller->pending(), std::vector<std::string>{"GetTransportInfo"});
    // Thirty virtual seconds pass with no answer, far beyond any response interval, yet no timeout
    // reaches the registry.
    h.advance(30);
    h.loop.runUntilIdle();
    EXPECT_TRUE(h.registry->calls().empty());
    EXPECT_TRUE(renderer->taskManager()->pollingTask()->isRunning());
    EXPECT_EQ(h.controller->pending(), std::vector<std::string>{"GetTransportInfo"});
    // Answering every request lets the same poll complete on its own.
    h.answerUntilIdle();
    EXPECT_FALSE(renderer->taskManager()->pollingTask()->isRunning());
}

}  // namespace
