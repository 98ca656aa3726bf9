#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/QtRunLoop.h"
#include "platform/SerialQueue.h"

#include <QCoreApplication>
#include <algorithm>

using namespace orv::platform;
using namespace std::chrono_literals;

TEST(RunLoop, PostAndWaitRunsInlineOnItsOwnLoop) {
    SerialQueue queue("test.inline");
    std::atomic<int> depth{0};
    queue.sync([&] {
        // A nested sync on the same queue would deadlock if it were queued.
        queue.sync([&] { depth = 2; });
    });
    EXPECT_EQ(depth.load(), 2);
}

// Connections arm a long time-out for every read and cancel it a moment later; a cancelled
// timer has to give back its task (and what the task holds) at once, not when it would
// have fired, or memory grows with every request.
TEST(RunLoop, CancelReleasesTheTaskAtOnceOnEveryLoopKind) {
    static int argc = 1;
    static char name[] = "runloop-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
    ManualRunLoop manual;
    SerialQueue serial("test.release");
    AsioRunLoop asio("test.release");
    asio.start();
    QtRunLoop qt;
    struct Kind {
        const char* name;
        RunLoop* loop;
        std::function<void()> pump;
    };
    const Kind kinds[] = {
        {"manual", &manual, [&] { manual.runUntilIdle(); }},
        {"serial", &serial, [] {}},
        {"asio", &asio, [] {}},
        {"qt", &qt, [] { QCoreApplication::sendPostedEvents(); QCoreApplication::processEvents(); }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        std::vector<std::weak_ptr<int>> held;
        std::atomic<int> fired{0};
        for (int i = 0; i < 100; ++i) {
            auto payload = std::make_shared<int>(i);
            held.push_back(payload);
            TimerHandle once = k.loop->scheduleAfter(1h, [payload, &fired] { ++fired; });
            TimerHandle repeating = k.loop->scheduleRepeating(1h, [payload, &fired] { ++fired; });
            once.cancel();
            repeating.cancel();
            EXPECT_FALSE(once.isValid());
        }
        auto allFreed = [&] {
            return std::all_of(held.begin(), held.end(), [](const auto& w) { return w.expired(); });
        };
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!allFreed() && std::chrono::steady_clock::now() < end) {
            k.pump();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(allFreed());
        EXPECT_EQ(fired.load(), 0);
    }
    EXPECT_EQ(manual.pendingCount(), 0u);
    // A handle may outlive its loop.
    TimerHandle late;
    {
        ManualRunLoop shortLived;
        late = shortLived.scheduleAfter(1s, [] {});
    }
    late.cancel();
    asio.stop();
}
