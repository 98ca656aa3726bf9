#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "OVLCommon/OVLLogger.h"

extern char** environ;

namespace orv::bench {

// Starts a helper program (content player, child run) with its output thrown away; -1 when it
// cannot start. `args[0]` is looked up on the PATH.
inline pid_t spawnQuiet(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A fresh folder under /tmp named from `prefix` that holds the run's settings and logs
// (ORVANELLE_HOME), with the logger kept off stderr; empty when no folder can be made.
inline std::filesystem::path quietBenchHome(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    setenv("ORVANELLE_HOME", pattern.c_str(), 1);
    OVLLogger::instance().setStderrLoggingEnabled(false);
    OVLLogger::instance().prepare();
    return pattern;
}

}  // namespace orv::bench
