#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orv::fakes {

// A folder of the running test's own under the process's test home; it does not exist yet.
inline std::filesystem::path freshTestFolder(const std::string& kind) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const char* home = std::getenv("ORVANELLE_HOME");
    const std::filesystem::path folder =
        std::filesystem::path(home ? home : "/tmp") / kind / (std::string(test->test_suite_name()) + "." + test->name());
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return folder;
}

// A folder of the running test's own that outlives the test process (whose home goes with
// it), for what a failure leaves to be looked at; made by whoever first writes there.
inline std::filesystem::path keptTestFolder(const std::string& kind) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::filesystem::temp_directory_path() / kind /
           (std::string(test->test_suite_name()) + "." + test->name() + "-" + std::to_string(getpid()));
}

}  // namespace orv::fakes
