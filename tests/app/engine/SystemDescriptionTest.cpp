/*
 * Tests two things about SystemDescription. One is how it turns os-release text into key/value
 * fields. The other is how it builds the OS version and the system profile from files under a
 * throwaway sysroot, plus an optional kernel description.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/engine/SystemDescription.h"

using namespace orv;
namespace fs = std::filesystem;

TEST(SystemDescription, ParsesOsReleaseQuotingAndEscapes) {
    const auto fields = SystemDescription::parseOsRelease(
        "# comment\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME='Single Quoted'\n"
        "ID=debian\n"
        "VARIANT=\"say \\\"hi\\\" \\\\ there\"\n"
        "broken line\n"
        "=novalue\n"
        "EMPTY=\n");
    EXPECT_EQ(fields.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(fields.at("NAME"), "Single Quoted");
    EXPECT_EQ(fields.at("ID"), "debian");
    EXPECT_EQ(fields.at("VARIANT"), "say \"hi\" \\ there");
    EXPECT_EQ(fields.at("EMPTY"), "");
    EXPECT_EQ(fields.size(), 5u);
}

TEST(SystemDescription, DescribesTheSystemFromItsFiles) {
    // The sysroot is wiped and rebuilt, so nothing from an earlier run changes the results.
    const fs::path root = fs::path(getenv("ORVANELLE_HOME")) / "sysroot";
    fs::remove_all(root);
    fs::create_directories(root / "etc");
    fs::create_directories(root / "proc");
    const SystemDescription::Kernel kernel{"Linux", "6.1.0-18-amd64", "#1 SMP Debian", "x86_64"};

    // Nothing readable at all: no version.
    EXPECT_EQ(SystemDescription(root / "nothing", std::nullopt).osVersion(), std::nullopt);
    // With no os-release, the version is the kernel's name and release alone.
    EXPECT_EQ(SystemDescription(root, kernel).osVersion(), "Linux 6.1.0-18-amd64");

    // Without PRETTY_NAME, NAME and VERSION_ID are joined, and the kernel part follows after a
    // comma.
    std::ofstream(root / "etc/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    EXPECT_EQ(SystemDescription(root, kernel).osVersion(), "Debian GNU/Linux 12, Linux 6.1.0-18-amd64");
    // The ofstream truncates the file, so only PRETTY_NAME is left; it is used whole, and with no
    // kernel nothing is appended.
    std::ofstream(root / "etc/os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    EXPECT_EQ(SystemDescription(root, std::nullopt).osVersion(), "Debian GNU/Linux 12 (bookworm)");

    // Two "processor" entries give 2 processors, and 16,777,216 kB is shown as 16.0 GB. An uptime
    // of 93,784 s is 1 day (86,400 s) plus 7,384 s, which gives "1 days 2:03".
    std::ofstream(root / "proc/cpuinfo") << "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\n\n"
                                            "processor\t: 1\nmodel name\t: Test CPU @ 3.00GHz\n";
    std::ofstream(root / "proc/meminfo") << "MemTotal:       16777216 kB\nMemFree:  1 kB\n";
    std::ofstream(root / "proc/uptime") << "93784.52 1000.00\n";
    const std::string profile = SystemDescription(root, kernel).profile();
    for (const char* line : {"Machine: x86_64", "Processor Name: Test CPU @ 3.00GHz", "Number of Processors: 2",
                             "Memory: 16.0 GB", "System Version: Debian GNU/Linux 12 (bookworm)",
                             "Kernel Version: Linux 6.1.0-18-amd64 #1 SMP Debian", "Time since boot: 1 days 2:03"}) {
        // Each expected line only has to appear somewhere in the profile; a failure prints the
        // whole profile.
        EXPECT_NE(profile.find(line), std::string::npos) << line << "\n" << profile;
    }
}
