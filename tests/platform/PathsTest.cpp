/*
 * Checks that setting the one home override environment variable places every folder Paths reports
 * underneath that home.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Paths.h"

using namespace orv::platform;

TEST(Paths, OneOverrideMovesEveryFolder) {
    const std::string home = getenv(Paths::kHomeOverride);
    for (const auto& p :
         {Paths::configDir(), Paths::dataDir(), Paths::logsDir(), Paths::cacheDir(), Paths::runtimeDir()}) {
        EXPECT_EQ(p.string().rfind(home, 0), 0u) << p;
    }
}
