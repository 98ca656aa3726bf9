#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/ui/SingleInstance.h"
#include "fakes/QtTestApplication.h"

using namespace orv;

TEST(SingleInstance, ASecondLaunchAsksTheRunningCopyToShowItself) {
    fakes::qtTestApplication();
    const QString name = SingleInstance::defaultServerName() + "-test";
    int reopened = 0;
    auto first = SingleInstance::acquire(name, [&] { ++reopened; });
    ASSERT_TRUE(first);
    EXPECT_FALSE(SingleInstance::acquire(name, [] {}));
    // The running copy hears of it on its own event loop.
    QElapsedTimer timer;
    timer.start();
    while (reopened == 0 && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(reopened, 1);

    // Once it ended, the next launch runs.
    first.reset();
    auto next = SingleInstance::acquire(name, [] {});
    EXPECT_TRUE(next);
}
