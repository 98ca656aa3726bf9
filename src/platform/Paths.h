#pragma once

#include <filesystem>

namespace orv::platform {

// The application's folders on Linux. ORVANELLE_HOME, when set, moves all of them under
// one folder (tests give each process its own).
class Paths {
public:
    static constexpr const char* kHomeOverride = "ORVANELLE_HOME";
    static constexpr const char* kResourcesOverride = "ORVANELLE_RESOURCES";

    static std::filesystem::path configDir();   // $XDG_CONFIG_HOME/orvanelle: defaults
    static std::filesystem::path dataDir();     // $XDG_DATA_HOME/orvanelle: application support
    static std::filesystem::path stateDir();    // $XDG_STATE_HOME/orvanelle
    static std::filesystem::path logsDir();     // stateDir()/logs
    static std::filesystem::path cacheDir();    // $XDG_CACHE_HOME/orvanelle
    static std::filesystem::path runtimeDir();  // $XDG_RUNTIME_DIR, else the system temp folder
    // Installed resources: share/orvanelle beside the executable, one level up, or the
    // source tree's resources/ for builds that run in place.
    static std::filesystem::path resourcesDir();
    static std::filesystem::path executablePath();
    static std::filesystem::path homeDir();

    // mkdir -p; answers whether the folder exists afterwards.
    static bool ensureDirectory(const std::filesystem::path& dir);
};

}  // namespace orv::platform
