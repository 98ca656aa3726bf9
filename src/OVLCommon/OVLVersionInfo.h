#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

class OVLVersionInfo {
public:
    // The text of a resources folder's "RevisionNumber.txt", kept once read; empty while
    // it is missing (the next read looks again).
    class Revision {
    public:
        std::optional<std::string> read(const std::filesystem::path& resourcesDir);

    private:
        std::mutex mutex_;
        std::optional<std::string> revision_;
    };

    // The revision of the process's resources.
    static std::optional<std::string> revision();
    // The version the SDK reports about itself (the facade's answer too); the build's own
    // version is not it.
    static std::string sdkVersion();
    static std::string bundleIdentifier();
};

}  // namespace orv
