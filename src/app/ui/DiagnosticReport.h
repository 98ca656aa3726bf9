#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

class OVLLogger;

// The text a diagnostics submission sends: the report the user wrote, a description of the
// machine without identifiers, and the three logs with keys, tokens and hardware addresses
// blanked. Built once, shown to the user, then sent or saved exactly as it stands.
class DiagnosticReport {
public:
    struct Fields {
        std::string productName;
        std::string category;
        std::string shortVersion;
        std::string bundleVersion;
        std::string buildID;
        std::optional<std::string> osVersion;
        std::string email;
        std::string description;
        std::string systemInformation;
    };

    std::string report;  // the Fields as text
    std::string body;    // what goes out: the upload's header, the report, the logs
    std::string email;

    // The application's own values around what the user typed. Blocks on the files it
    // reads: call it off the main loop.
    static Fields currentFields(const std::string& email, const std::string& description);
    static std::string reportText(const Fields& fields);
    // Blanks the values of secrets and hardware addresses in log text.
    static std::string redacted(std::string_view logText);
    // Reads the logger's files now (blocking).
    static DiagnosticReport build(OVLLogger& logger, const Fields& fields);

    // Writes the body as a .tar.gz (mode 0600) into `folder`; the path, or none with `error` set.
    std::optional<std::filesystem::path> writeArchive(const std::filesystem::path& folder,
                                                      std::chrono::system_clock::time_point now,
                                                      std::string* error) const;
    static constexpr const char* kArchiveMemberName = "diagnostic-report.txt";
};

}  // namespace orv
