/*
 * Tests OVLDDPerformDebugger, which schedules a block on a run loop, either now or after a delay.
 * When switched on, it exposes text naming the target, selector and argument through
 * currentDescription while that block runs. setEnabledForTesting sets a process-wide switch, so
 * the second test switches it off again at its end.
 */
#include "OVLCommon/OVLDDPerformDebugger.h"

#include <gtest/gtest.h>

#include "platform/ManualRunLoop.h"

using namespace orv;

TEST(OVLDDPerformDebugger, SwitchedOffCallsRunAsUsual) {
    OVLDDPerformDebugger::setEnabledForTesting(false);
    platform::ManualRunLoop loop;
    std::vector<std::string> ran;
    OVLDDPerformDebugger::dd_performOnLoop(
        loop, "Renderer", "play", "item",
        [&] { ran.push_back(OVLDDPerformDebugger::currentDescription() ? "described" : "plain"); }, false);
    // Without the wait flag the block runs only once the loop is driven. With the debugger off,
    // the block sees no description.
    EXPECT_TRUE(ran.empty());
    loop.runUntilIdle();
    OVLDDPerformDebugger::dd_performAfterDelay(loop, std::chrono::seconds(2), "Renderer", "poll", "",
                                               [&] { ran.push_back("delayed"); });
    // The delayed block is due after 2 seconds of loop time, so after 1 second it has not run yet.
    loop.advance(std::chrono::seconds(1));
    EXPECT_EQ(ran, (std::vector<std::string>{"plain"}));
    loop.advance(std::chrono::seconds(1));
    EXPECT_EQ(ran, (std::vector<std::string>{"plain", "delayed"}));
}

TEST(OVLDDPerformDebugger, SwitchedOnTheRunningCallIsDescribed) {
    OVLDDPerformDebugger::setEnabledForTesting(true);
    platform::ManualRunLoop loop;
    std::string seen;
    OVLDDPerformDebugger::dd_performOnLoop(
        loop, "Renderer", "play", "item",
        [&] {
            const char* d = OVLDDPerformDebugger::currentDescription();
            seen = d ? d : "";
        },
        false);
    loop.runUntilIdle();
    EXPECT_NE(seen.find("target: <Renderer>, selector: <play>, argument: <item>\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("<OVLDDPerformDebugger 0x"), std::string::npos);
    // The description exists only while the block runs and is cleared afterwards.
    EXPECT_EQ(OVLDDPerformDebugger::currentDescription(), nullptr);

    bool waited = false;
    // With the wait flag set and the call made on the loop's own thread, the block has finished
    // before the call returns, with no runUntilIdle needed.
    OVLDDPerformDebugger::dd_performOnLoop(loop, "T", "s", "", [&] { waited = true; }, true);  // inline on its loop
    EXPECT_TRUE(waited);
    OVLDDPerformDebugger::setEnabledForTesting(false);
}
