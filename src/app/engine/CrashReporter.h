#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

namespace orv {

// Our crash reporter: a fatal signal (or an uncaught exception, which ends in abort)
// writes a report with the signal and a backtrace beside the logs; the next launch logs
// that it found the report and, when an HTTPS endpoint is configured, sends it.
class CrashReporter {
public:
    static constexpr const char* kEndpointKey = "crashReportEndpoint";

    // Installs the handlers so that reports go into `folder`. Answers false when the
    // folder cannot be made.
    static bool installHandlers(const std::filesystem::path& folder);
    // Reports not yet handled by a launch, oldest first.
    static std::vector<std::filesystem::path> pendingReports(const std::filesystem::path& folder);
    // Launch: install the handlers, then log and send what earlier runs left behind. A
    // report is kept for the next launch only when its upload failed.
    static void start(const std::filesystem::path& folder, std::shared_ptr<platform::HttpClient> http,
                      platform::UserDefaults& defaults);
};

}  // namespace orv
