// The settings file as a damaged disk or another program may leave it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/UserDefaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    // Computed once per process and named by its pid, so parallel fuzzing processes never share a
    // directory.
    static const fs::path dir = fs::temp_directory_path() / ("orv-fuzz-settings-" + std::to_string(getpid()));
    // Cleared and recreated on each input, so no earlier file is read.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "defaults.json";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    // Reported problems are dropped, keeping damaged input quiet.
    orv::platform::UserDefaults::setProblemReporter([](const std::string&) {});
    orv::platform::UserDefaults defaults(file);
    // A change made after loading runs the setter over whatever state the file left.
    defaults.setInteger("x", 1);
    return 0;
}
