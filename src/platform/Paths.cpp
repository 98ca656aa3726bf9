/*
 * Resolves the application's folders from environment variables, the user database and the
 * executable's location, creating nothing except in ensureDirectory. Each XDG folder goes through
 * xdg(): the override folder first, then an absolute XDG variable, then a fixed path under the
 * home folder.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return (v && *v) ? v : nullptr;
}

fs::path xdg(const char* var, const char* fallbackUnderHome, const char* overrideLeaf) {
    // With ORVANELLE_HOME=/t, configDir() is /t/config, with no orvanelle level.
    if (const char* home = env(Paths::kHomeOverride)) return fs::path(home) / overrideLeaf;
    if (const char* v = env(var)) {
        fs::path p(v);
        // A relative value is ignored, as the XDG base directory rules require.
        if (p.is_absolute()) return p / "orvanelle";
    }
    return Paths::homeDir() / fallbackUnderHome / "orvanelle";
}

}  // namespace

fs::path Paths::homeDir() {
    if (const char* h = env("HOME")) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

fs::path Paths::configDir() { return xdg("XDG_CONFIG_HOME", ".config", "config"); }
fs::path Paths::dataDir() { return xdg("XDG_DATA_HOME", ".local/share", "data"); }
fs::path Paths::stateDir() { return xdg("XDG_STATE_HOME", ".local/state", "state"); }
fs::path Paths::logsDir() { return stateDir() / "logs"; }
fs::path Paths::cacheDir() { return xdg("XDG_CACHE_HOME", ".cache", "cache"); }

fs::path Paths::runtimeDir() {
    if (const char* home = env(kHomeOverride)) return fs::path(home) / "run";
    // Used as it is, with no orvanelle folder appended.
    if (const char* v = env("XDG_RUNTIME_DIR")) return v;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

fs::path Paths::executablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    // Empty when the /proc link cannot be read.
    return ec ? fs::path() : p;
}

fs::path Paths::resourcesDir() {
    if (const char* r = env(kResourcesOverride)) return r;
    std::error_code ec;
    fs::path exeDir = executablePath().parent_path();
    for (const fs::path& candidate :
         {exeDir / "share/orvanelle", exeDir.parent_path() / "share/orvanelle",
          exeDir.parent_path().parent_path() / "share/orvanelle"}) {
        // An empty exeDir would turn the candidates into relative paths, so they are tried only
        // when the executable's path was read.
        if (!exeDir.empty() && fs::is_directory(candidate, ec)) return candidate;
    }
#ifdef ORV_SOURCE_RESOURCES_DIR
    return ORV_SOURCE_RESOURCES_DIR;
#else
    return exeDir / "share/orvanelle";
#endif
}

bool Paths::ensureDirectory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The creation error is ignored: a folder that already existed still answers true.
    return fs::is_directory(dir, ec);
}

}  // namespace orv::platform
