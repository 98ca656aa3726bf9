/*
 * Checks that Synchronized starts on a default-constructed value, hands out copies that do not
 * alias what it holds, and lets a stored function replace the holder's contents while that
 * function runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/Synchronized.h"

using orv::platform::Synchronized;

TEST(Synchronized, StartsEmptyAndHandsOutCopies) {
    Synchronized<std::string> text;
    EXPECT_EQ(text.load(), "");
    text.store("first");
    std::string copy = text.load();
    copy += " changed";
    EXPECT_EQ(text.load(), "first");
}

TEST(Synchronized, AnInstalledFunctionMayReplaceItselfWhileItRuns) {
    Synchronized<std::function<int()>> hook;
    EXPECT_FALSE(hook.load());
    hook.store([&hook] {
        hook.store(nullptr);  // would deadlock if called under the holder's lock
        return 7;
    });
    // installed is a copy, so it stays callable after the lambda clears hook, and the call runs
    // outside any call into hook.
    const auto installed = hook.load();
    EXPECT_EQ(installed(), 7);
    EXPECT_FALSE(hook.load());
}
