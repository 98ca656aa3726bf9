/*
 * Checks the crash reporter end to end by crashing forked child processes that first install the
 * handlers, then inspecting in the parent the report files the child left behind. The first test
 * covers a fault, an abort and an uncaught exception, and also checks that a later start() takes
 * the report and logs it. The second test crashes each kind of thread the program starts. The
 * third drives uploads through a fake HTTP client. Each case works in a fresh folder under
 * ORVANELLE_HOME, so one case's reports never count in another.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fakes/FakeHttpClient.h"
#include "OVLCommon/OVLLogger.h"
#include "app/engine/CrashReporter.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/SerialQueue.h"

using namespace orv;
using platform::UserDefaults;
namespace fs = std::filesystem;

namespace {

// Deletes and recreates the folder so that pendingReports sees only what the current case writes.
// ORVANELLE_HOME must be set in the environment.
fs::path freshFolder(const std::string& name) {
    fs::path dir = fs::path(getenv("ORVANELLE_HOME")) / "crash" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Reads the whole file into one string. A file that cannot be opened yields an empty string, which
// then fails the find checks with the report printed.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void throwBoom() { throw std::runtime_error("boom"); }
// Because the function is noexcept, the exception thrown by f cannot leave it, so std::terminate
// runs. That turns the "uncaught exception" case into a SIGABRT whose report must carry the
// exception's message.
void callWithoutEscape(void (*f)()) noexcept { f(); }

// Being volatile, this flag is read at every depth, so the recursion cannot be folded away and
// really runs until the stack is exhausted.
volatile bool gEndRecursion = false;
// Runs off the end of whichever thread's stack it is called on.
int overflowStack(int depth) {
    // Each level takes a 512-byte volatile frame. Reading frame[0] after the recursive call keeps
    // that frame alive across the call, so the stack fills within a bounded number of calls.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (gEndRecursion) return 0;
    return overflowStack(depth + 1) + frame[0];
}

// Runs `work` on a thread the way our code starts threads, and waits for the crash.
template <class Thread>
[[noreturn]] void crashOn(Thread& thread, void (*work)()) {
    // The work runs on the thread's own loop while the caller sleeps in pause() forever. The child
    // can therefore end only through the crash on the other thread, or through the alarm.
    thread.post(work);
    for (;;) pause();
}

}  // namespace

TEST(CrashReporter, FatalSignalsLeaveAReportThatTheNextLaunchFinds) {
    struct Case {
        const char* name;
        void (*crash)();
        int signal;
        const char* text;
    };
    // The text is a substring the report must contain. Abort and the uncaught exception both end
    // in SIGABRT and are told apart only by this text.
    const Case cases[] = {
        {"segmentation fault", [] { raise(SIGSEGV); }, SIGSEGV, "signal: 11 (SIGSEGV)"},
        {"abort", [] { abort(); }, SIGABRT, "(SIGABRT)"},
        {"uncaught exception", [] { callWithoutEscape(throwBoom); }, SIGABRT, "uncaught exception: boom"},
    };
    // The logger is prepared in the parent because start() runs in the parent, and its log lines
    // are read at the end of the test.
    OVLLogger::instance().prepare();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is named after the case's index in the array (0, 1, 2).
        const fs::path folder = freshFolder(std::to_string(&c - cases));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // In the child, _exit(3) means the handlers failed to install and _exit(4) means the crash
        // did not happen. Either way WIFSIGNALED is false and the status is printed. Calling _exit
        // skips the atexit handlers the forked test binary inherited.
        if (pid == 0) {
            if (!CrashReporter::installHandlers(folder)) _exit(3);
            c.crash();
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The report does not hide the crash: the process still dies of its signal.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        const auto reports = CrashReporter::pendingReports(folder);
        ASSERT_EQ(reports.size(), 1u);
        const std::string report = readFile(reports[0]);
        EXPECT_NE(report.find(c.text), std::string::npos) << report;
        const auto trace = report.find("backtrace:\n");
        ASSERT_NE(trace, std::string::npos) << report;
        // "backtrace:\n" is 11 characters long, so requiring more than trace + 12 characters
        // demands at least two characters after the header line.
        EXPECT_GT(report.size(), trace + 12) << "no frames";
        // The report must be readable and writable by its owner only. Masking with perms::all
        // ignores the set-id and sticky bits.
        EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        UserDefaults defaults(folder / "defaults.json");
        // start() is given no HTTP client, yet the report must still leave the pending list. This
        // checks that it is consumed at the next launch whether or not it is uploaded.
        CrashReporter::start(folder, nullptr, defaults);
        EXPECT_TRUE(CrashReporter::pendingReports(folder).empty());  // reported once, not at every launch
    }
    // The log is flushed so the file holds every line before it is read.
    OVLLogger::instance().flush();
    const std::string log = readFile(OVLLogger::instance().currentLogURL());
    EXPECT_NE(log.find("Found a crash report of an earlier run:"), std::string::npos) << log;
}

// The alternate signal stack is per thread: every thread we start needs its own, or a stack
// overflow there kills the process before the handler can write anything.
TEST(CrashReporter, ACrashOnAnyThreadWeStartLeavesAReport) {
    struct Case {
        const char* name;
        void (*crash)();
    };
    // A static local can be called from the captureless lambdas below, which must convert to plain
    // function pointers for the Case array.
    static void (*const overflow)() = [] { overflowStack(0); };
    const Case cases[] = {
        {"stack overflow on the main thread", [] { overflow(); }},
        {"stack overflow on a serial queue", [] {
             // The queue is never destroyed, because crashOn does not return. It lives until the
             // child dies.
             platform::SerialQueue queue("CrashTestQueue");
             crashOn(queue, overflow);
         }},
        {"stack overflow on the network thread", [] {
             platform::AsioRunLoop network("CrashTestNet");
             network.start();
             crashOn(network, overflow);
         }},
        {"stack overflow on the HTTP client's worker", [] {
             platform::CurlHttpClient http;
             platform::HttpRequest request;
             request.url = "http://127.0.0.1:1/";  // refused at once; the completion runs on the worker
             http.send(request, [](platform::HttpResponse) { overflow(); });
             // This thread sleeps until the completion on the HTTP worker overflows its stack.
             for (;;) pause();
         }},
        {"segmentation fault on a serial queue", [] {
             platform::SerialQueue queue("CrashTestQueue");
             crashOn(queue, [] { raise(SIGSEGV); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = freshFolder(std::string("thread-") + std::to_string(&c - cases));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);  // a child that does not crash fails the case instead of hanging it
            if (!CrashReporter::installHandlers(folder)) _exit(3);
            c.crash();
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // Every case here, the stack overflows included, must end in SIGSEGV.
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        const auto reports = CrashReporter::pendingReports(folder);
        EXPECT_EQ(reports.size(), 1u) << "no crash report";
        // The EXPECT above already records a missing report. Continuing lets the remaining thread
        // cases still run.
        if (reports.size() != 1) continue;
        const std::string report = readFile(reports[0]);
        EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos) << report;
        EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;
    }
}

TEST(CrashReporter, UploadsOverHttpsAndKeepsAReportWhoseUploadFailed) {
    const fs::path folder = freshFolder("upload");
    // Two report files and a log file. The log file never counts as a pending report: at the end
    // only crash-2-200.txt is left.
    std::ofstream(folder / "crash-1-100.txt") << "first report";
    std::ofstream(folder / "crash-2-200.txt") << "second report";
    std::ofstream(folder / "orvanelle.log") << "not a report";
    UserDefaults defaults(folder / "defaults.json");

    // A plain-HTTP endpoint sends nothing.
    auto http = std::make_shared<fakes::FakeHttpClient>();
    // With a plain-HTTP endpoint the two reports are moved aside and an extra crash-0-50.txt is
    // added. After start() no request is made, yet that file is no longer pending either. The two
    // reports are then moved back for the HTTPS phase.
    defaults.setString(CrashReporter::kEndpointKey, "http://127.0.0.1:9/crash");
    std::ofstream(folder / "crash-0-50.txt") << "old";
    fs::rename(folder / "crash-1-100.txt", folder / "hold1");
    fs::rename(folder / "crash-2-200.txt", folder / "hold2");
    CrashReporter::start(folder, http, defaults);
    EXPECT_EQ(http->requestCount(), 0u);
    EXPECT_TRUE(CrashReporter::pendingReports(folder).empty());
    fs::rename(folder / "hold1", folder / "crash-1-100.txt");
    fs::rename(folder / "hold2", folder / "crash-2-200.txt");

    defaults.setString(CrashReporter::kEndpointKey, "https://127.0.0.1:9/crash");
    // With an HTTPS endpoint both reports are posted, request 0 carrying crash-1-100.txt and
    // request 1 carrying crash-2-200.txt.
    CrashReporter::start(folder, http, defaults);
    ASSERT_EQ(http->requestCount(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto request = http->request(i);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url, "https://127.0.0.1:9/crash");
        EXPECT_EQ(std::string(request.body.begin(), request.body.end()), i == 0 ? "first report" : "second report");
    }
    // The checks that follow rely on the completions having run by the time respond returns. A 204
    // renames crash-1-100.txt to crash-1-100.txt.sent, while the 500 leaves crash-2-200.txt
    // pending.
    http->respond(0, 204);
    http->respond(1, 500);  // only a 2xx answer counts as sent
    const auto left = CrashReporter::pendingReports(folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].filename(), "crash-2-200.txt");
    EXPECT_TRUE(fs::exists(folder / "crash-1-100.txt.sent"));
}
