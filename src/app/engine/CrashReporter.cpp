/*
 * Prepares a crash report path and header in globals, then installs handlers for five fatal
 * signals and a terminate handler that write the report through raw file descriptors only.
 * onTerminate stores the exception text so the following SIGABRT adds it to the report. At the
 * next launch start lists reports that still end in .txt; it renames them to .reported when upload
 * is off, or POSTs each one and renames it to .sent on success. A report whose upload fails keeps
 * its name, so a later launch finds it again.
 */
#include "app/engine/CrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <vector>

#include "OVLCommon/OVLLogger.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReportPrefix = "crash-";
constexpr const char* kReportSuffix = ".txt";
constexpr const char* kHandledSuffix = ".reported";
constexpr const char* kSentSuffix = ".sent";

// Everything the handler needs is prepared before a crash: it may only call
// async-signal-safe functions.
char gReportPath[4096];
// Filled in by installHandlers and only read by onFatalSignal, so the handler never formats or
// allocates.
char gHeader[512];
char gExceptionText[512];
std::atomic<bool> gInstalled{false};

struct HandledSignal {
    int number;
    const char* name;
};
// Both the handlers installed and the names printed in the report come from this table.
constexpr HandledSignal kSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGABRT, "SIGABRT"},
};

// Retries short writes; a failed or zero-byte write ends the loop quietly, because a signal
// handler has no way to report errors.
void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// Fills the buffer from its end; for example, -42 becomes digits[23]='2', digits[22]='4',
// digits[21]='-', and 3 bytes are written. Stopping at i > 1 leaves room for the sign.
void writeNumber(int fd, long value) {
    char digits[24];
    size_t i = sizeof digits;
    const bool negative = value < 0;
    unsigned long v = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i > 1);
    if (negative) digits[--i] = '-';
    writeAll(fd, digits + i, sizeof digits - i);
}

void onFatalSignal(int signalNumber, siginfo_t* info, void*) {
    // The last entries before the crash are the ones that explain it.
    OVLLogger::flushFromCrashHandler();
    // With O_EXCL an existing file at this path is never overwritten; open then fails and only the
    // re-raise below happens.
    const int fd = ::open(gReportPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeText(fd, gHeader);
        writeText(fd, "signal: ");
        writeNumber(fd, signalNumber);
        for (const auto& s : kSignals) {
            if (s.number == signalNumber) {
                writeText(fd, " (");
                writeText(fd, s.name);
                writeText(fd, ")");
            }
        }
        writeText(fd, "\nfault address: ");
        writeNumber(fd, static_cast<long>(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr)));
        writeText(fd, "\n");
        // Set only by onTerminate; installHandlers clears it, so a plain signal crash prints no
        // exception line.
        if (gExceptionText[0]) {
            writeText(fd, "uncaught exception: ");
            writeText(fd, gExceptionText);
            writeText(fd, "\n");
        }
        writeText(fd, "backtrace:\n");
        void* frames[64];
        const int count = backtrace(frames, 64);
        backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    // SA_RESETHAND restored the default action: raising again ends the process with the
    // original signal, so the exit status and any core dump stay as they were.
    raise(signalNumber);
}

void onTerminate() {
    // Rethrowing is the only way to reach the active exception's what(); with no active exception
    // the text stays empty.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            std::snprintf(gExceptionText, sizeof gExceptionText, "%s", e.what());
        } catch (...) {
            std::snprintf(gExceptionText, sizeof gExceptionText, "%s", "unknown exception");
        }
    }
    // Abort raises SIGABRT, which onFatalSignal turns into the report that includes
    // gExceptionText.
    std::abort();
}

bool isPendingReport(const fs::path& p) {
    const std::string name = p.filename().string();
    // A report renamed with .reported or .sent gets that as its extension, so it no longer counts
    // as pending.
    return name.rfind(kReportPrefix, 0) == 0 && p.extension() == kReportSuffix;
}

void markHandled(const fs::path& report, const char* suffix) {
    std::error_code ec;
    fs::rename(report, report.string() + suffix, ec);
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

bool CrashReporter::installHandlers(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) return false;

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Names look like crash-<epoch seconds>-<pid>.txt, so two processes crashing in the same
    // second still get separate files.
    const std::string path = (folder / fmt::format("{}{}-{}{}", kReportPrefix,
                                                   std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                                                   getpid(), kReportSuffix))
                                 .string();
    // A path that would be cut short is refused rather than having the handler open a truncated
    // path.
    if (path.size() >= sizeof gReportPath) return false;
    std::snprintf(gReportPath, sizeof gReportPath, "%s", path.c_str());
    std::snprintf(gHeader, sizeof gHeader, "Orvanelle %s crash report\nprocess: %d\n", ORV_VERSION,
                  static_cast<int>(getpid()));
    gExceptionText[0] = '\0';

    // Handlers and the alternate stack are set up once per process; later calls only refresh the
    // path and header.
    if (!gInstalled.exchange(true)) {
        // backtrace() loads its unwinder on first use; do that now, not inside the handler.
        void* warmUp[1];
        backtrace(warmUp, 1);

        // A stack overflow leaves no stack for the handler: give it one of its own.
        static std::vector<char> alternateStack(std::max<size_t>(SIGSTKSZ, 64 * 1024));
        stack_t stack{};
        stack.ss_sp = alternateStack.data();
        stack.ss_size = alternateStack.size();
        sigaltstack(&stack, nullptr);

        struct sigaction action{};
        action.sa_sigaction = onFatalSignal;
        // SA_RESETHAND puts back the default action, which the raise at the end of the handler
        // relies on.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (const auto& s : kSignals) sigaction(s.number, &action, nullptr);
        std::set_terminate(onTerminate);
    }
    return true;
}

std::vector<fs::path> CrashReporter::pendingReports(const fs::path& folder) {
    std::vector<fs::path> reports;
    std::error_code ec;
    // A directory error ends the listing early; whatever was collected up to that point is
    // returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && isPendingReport(it->path())) reports.push_back(it->path());
    }
    // Sorting by name gives oldest first because the seconds come right after the prefix, as long
    // as the timestamps have the same number of digits.
    std::sort(reports.begin(), reports.end());
    return reports;
}

void CrashReporter::start(const fs::path& folder, std::shared_ptr<platform::HttpClient> http,
                          platform::UserDefaults& defaults) {
    // Reports of earlier runs are read before this run's handlers may write one.
    const auto reports = pendingReports(folder);
    if (!installHandlers(folder)) {
        OVLLogMessage(nullptr, fmt::format("WARNING: Crash reporter not started: cannot create {}", folder.string()));
    }
    for (const auto& report : reports) {
        OVLLogMessage(nullptr, fmt::format("Found a crash report of an earlier run: {}", report.string()));
    }

    const std::string endpoint = defaults.stringForKey(kEndpointKey).value_or("");
    std::string off;
    if (endpoint.empty()) off = fmt::format("Crash report upload is off: no \"{}\" setting", kEndpointKey);
    else if (endpoint.rfind("https://", 0) != 0)
        off = fmt::format("WARNING: Crash report upload is off: \"{}\" must be an https:// URL", kEndpointKey);
    else if (!http) off = "WARNING: Crash report upload is off: no HTTP client";
    if (!off.empty()) {
        OVLLogMessage(nullptr, off);
        // With upload off, reports are only marked so they are not logged again at every launch.
        for (const auto& report : reports) markHandled(report, kHandledSuffix);
        return;
    }

    for (const auto& report : reports) {
        platform::HttpRequest request;
        request.method = "POST";
        request.url = endpoint;
        request.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        const std::string body = readAll(report);
        request.body.assign(body.begin(), body.end());
        // The server's reply is never read, so a small cap is enough.
        request.maxResponseBytes = 64 * 1024;
        // The path is captured by value because the callback can run after this loop and the
        // vector are gone.
        http->send(std::move(request), [report](platform::HttpResponse response) {
            if (response.isSuccess()) {
                markHandled(report, kSentSuffix);
                OVLLogMessage(nullptr, fmt::format("Crash report sent: {}", report.filename().string()));
            } else {
                OVLLogMessage(nullptr, fmt::format("WARNING: Crash report {} not sent ({}); kept for the next launch",
                                                   report.filename().string(),
                                                   response.transportOk() ? fmt::format("HTTP {}", response.status)
                                                                          : response.error));
            }
        });
    }
}

}  // namespace orv
