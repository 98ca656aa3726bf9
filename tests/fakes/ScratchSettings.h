#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/UserDefaults.h"

namespace orv::fakes {

// Settings on a file of their own, removed with them: what a test hands wherever the
// application hands the process's settings, so that no test reads what another wrote.
class ScratchSettings {
public:
    ScratchSettings() : dir_(makeDir()), settings_(dir_ / "defaults.json") {}
    ~ScratchSettings() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchSettings(const ScratchSettings&) = delete;
    ScratchSettings& operator=(const ScratchSettings&) = delete;

    platform::UserDefaults& operator*() { return settings_; }
    platform::UserDefaults* operator->() { return &settings_; }
    platform::UserDefaults* get() { return &settings_; }
    const std::filesystem::path& file() const { return settings_.file(); }

private:
    static std::filesystem::path makeDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orv-settings-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder for settings");
        return pattern;
    }

    std::filesystem::path dir_;
    platform::UserDefaults settings_;
};

}  // namespace orv::fakes
