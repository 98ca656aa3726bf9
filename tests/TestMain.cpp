#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

// Every test process gets folders of its own, so tests never touch the user's settings
// or logs and never see each other's.
int main(int argc, char** argv) {
    std::string home;
    // Always a fresh folder: a value set in the developer's shell would make parallel test
    // processes share settings, logs and sockets.
    char pattern[] = "/tmp/orv-test-XXXXXX";
    if (char* dir = mkdtemp(pattern)) {
        home = dir;
        setenv("ORVANELLE_HOME", dir, 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!home.empty() && !getenv("ORV_KEEP_TEST_HOME")) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    return rc;
}
