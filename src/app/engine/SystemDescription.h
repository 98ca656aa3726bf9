#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// What the diagnostics say about the machine: read from /etc/os-release, /proc and
// uname(2), never from a shell. `root` moves the files for tests.
class SystemDescription {
public:
    struct Kernel {
        std::string sysname;
        std::string release;
        std::string version;
        std::string machine;
    };

    explicit SystemDescription(std::filesystem::path root = "/");
    SystemDescription(std::filesystem::path root, std::optional<Kernel> kernel);

    // "<distribution>, <kernel name> <release>"; none when neither is known.
    std::optional<std::string> osVersion() const;
    // A plain-text hardware and software report for the diagnostics upload.
    std::string profile() const;

    // KEY=value lines; values may be quoted with " or ' and use backslash escapes.
    static std::map<std::string, std::string> parseOsRelease(std::string_view text);

private:
    std::optional<std::string> distributionName() const;
    std::string readFile(const std::filesystem::path& relative) const;

    std::filesystem::path root_;
    std::optional<Kernel> kernel_;
};

}  // namespace orv
