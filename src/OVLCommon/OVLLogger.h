#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Synchronized.h"

namespace orv {

namespace platform {
class HttpClient;
class NotificationCenter;
class SerialQueue;
class UserDefaults;
}

// Outcome of an upload; the object is the logger.
inline constexpr const char* OVLLoggerLogSentNotification = "OVLLoggerLogSentNotification";
inline constexpr const char* OVLLoggerLogNotSentNotification = "OVLLoggerLogNotSentNotification";

// The process's logger is `instance()`, on the user's log folder; a test makes its own on a
// folder of its own. Entries are formatted on the calling thread (with its thread id),
// gathered in memory and written to the current log file by the logger's own serial queue
// a few times a second; they are echoed to the console on the calling thread.
class OVLLogger {
public:
    // The current file is rotated like at start once it grows past this size, so a
    // chatty peer cannot fill the disk.
    static constexpr uint64_t kDefaultMaxLogFileSize = 16ull << 20;

    // Settings that switch the services on: base HTTPS URLs, empty (off) by default.
    static constexpr const char* kLogUploadEndpointKey = "logUploadEndpoint";
    static constexpr const char* kRemoteEventLogEndpointKey = "remoteEventLogEndpoint";

    using SendCompletion = std::function<void(bool sent)>;

    // What an upload runs on: it starts on `mainLoop` and posts its outcome on `center`.
    // Both are the caller's and must outlive the upload's completion.
    struct UploadEdges {
        platform::RunLoop& mainLoop;
        platform::NotificationCenter& center;
    };

    static OVLLogger& instance();
    // Writes into `logDir` once prepared.
    explicit OVLLogger(std::filesystem::path logDir);
    OVLLogger(const OVLLogger&) = delete;
    OVLLogger& operator=(const OVLLogger&) = delete;

    // Creates the log folder and rotates the files (current, ".1", ".2"); called once by
    // the SDK start before anything else.
    void prepare();

    // With a sender class, the entry text is "[Class:0xaddr] message".
    void log(std::string_view message, const char* senderClass, const void* senderAddress, bool forceStderr);
    // For entries made once per request and the like: the file only, never the console.
    void logToFileOnly(std::string_view message, const char* senderClass, const void* senderAddress);
    // The same for entries made per request on a busy thread: only the time and the thread
    // are taken here; `message` makes the text (and the sender's class is named) on the
    // logger's queue, in the entry's place among the others.
    void logToFileOnlyLater(std::function<std::string()> message, const std::type_info* senderType,
                            const void* senderAddress);
    // Logs the message, then sends it to the remote event log as an event of that type.
    void logRemoteEvent(std::string_view message, const char* senderClass, const void* senderAddress,
                        bool forceStderr, std::string_view eventType);

    void writeLogEntry(const std::string& text);  // on the serial queue only
    bool openLogFileWithURL(const std::filesystem::path& path);
    void closeLogFile();
    std::string logContentsOfURL(const std::filesystem::path& path) const;
    static std::string generateRandomSessionId();

    // Uploads the three log files, gzip-compressed, with the user's problem description.
    // Returns at once; the upload starts on `edges.mainLoop` and the completion (and the
    // notification on `edges.center`) come from the HTTP client's thread. Only a 2xx answer
    // counts as sent.
    void sendLogFile(const UploadEdges& edges, std::optional<std::string> description,
                     std::optional<std::string> email, SendCompletion completion);
    // Older entry points: no e-mail, and an empty first string in the body's header.
    void sendLogFile(const UploadEdges& edges, std::optional<std::string> description, SendCompletion completion);
    void sendLogFile(const UploadEdges& edges);
    // Uploads a body built beforehand (the one the user was shown) exactly as it stands;
    // `descriptionLength` is the length of the problem text in it.
    void sendPreparedLogData(const UploadEdges& edges, std::string body, size_t descriptionLength,
                             std::optional<std::string> email, SendCompletion completion);
    // The "email" field of an upload, which also heads its body.
    static std::string uploadEmailField(const std::optional<std::string>& email);
    // The upload body: the problem header, then the old, previous and current log.
    std::string currentLogData(const std::string& firstString, const std::optional<std::string>& description);
    // Sends one event to the remote event log; the answer is ignored.
    void logInS3(const std::string& message, const std::string& eventType);

    static inline std::function<void()> networkIndicatorHide;
    // The local IPv4 address reported with remote events.
    static void setWifiIPAddressProvider(std::function<std::string()> provider);
    // Uploads and remote events go through this client, which the process hands the logger
    // at its setup; without one nothing is sent.
    void setHttpClient(std::shared_ptr<platform::HttpClient> client) { httpClient_.store(std::move(client)); }
    // The settings the services' endpoints are read from, handed at the same setup (they
    // outlive the logger's use of them); without them both services are off.
    void setSettings(platform::UserDefaults* settings) { settings_.store(settings); }

    const std::string& sessionID() const { return sessionID_; }
    const std::string& processInfo() const { return processInfo_; }
    std::optional<std::filesystem::path> logDirURL() const { return logDirURL_; }
    std::filesystem::path currentLogURL() const { return logDirURL_ ? *logDirURL_ / "orvanelle.log" : ""; }
    std::filesystem::path lastLogURL() const { return logDirURL_ ? *logDirURL_ / "orvanelle.log.1" : ""; }
    std::filesystem::path oldLogURL() const { return logDirURL_ ? *logDirURL_ / "orvanelle.log.2" : ""; }

    bool stderrLoggingEnabled() const { return stderrLoggingEnabled_; }
    void setStderrLoggingEnabled(bool enabled) { stderrLoggingEnabled_ = enabled; }
    bool isNSLogRedirected() const { return redirected_; }
    bool hasOpenLogFile() const { return logFileDescriptor_.load() >= 0; }

    // Waits until every entry logged so far has been written and the file is flushed (the
    // upload body, the quit path and tests read the files after this).
    void flush();
    // From a fatal-signal handler: writes what is still held, without waiting for a lock
    // and without creating the logger.
    static void flushFromCrashHandler();
    void setMaxLogFileSize(uint64_t bytes) { maxLogFileSize_.store(bytes); }

#ifdef ORV_TESTING
    void setUploadTimeoutForTesting(std::chrono::milliseconds timeout) { uploadTimeout_ = timeout; }
#endif

    ~OVLLogger();

private:
    void writeFormatted(const std::string& text);
    void hold(std::string_view message, const char* senderClass, const void* senderAddress, std::string* text);
    void drain();  // on the serial queue
    void trimHeldWithoutFile();  // under pendingMutex_
    void writeOut(const std::string& entries);
    void rotateBySize();
    void uploadLog(const UploadEdges& edges, const std::string& identifier, const std::string& emailField,
                   const std::function<std::string()>& bodyText, size_t pos, SendCompletion completion);
    void finishUpload(const UploadEdges& edges, bool sent, const std::string& failure,
                      const SendCompletion& completion);
    void postOutcome(platform::NotificationCenter& center, const char* name);

    std::string processInfo_;
    std::atomic<bool> stderrLoggingEnabled_ = true;
    std::atomic<bool> redirected_ = false;
    std::atomic<bool> remoteEventsOffLogged_ = false;
    std::optional<std::filesystem::path> logDirURL_;
    std::string sessionID_;
    std::unique_ptr<platform::SerialQueue> serialQueue_;
    platform::TimerHandle flushTimer_;
    std::mutex pendingMutex_;
    std::string pending_;  // formatted entries not yet written, also while no file is open
    struct LaterEntry {
        size_t at = 0;  // its place in pending_
        int64_t microseconds = 0;
        unsigned long thread = 0;
        std::function<std::string()> message;
        const std::type_info* senderType = nullptr;
        const void* senderAddress = nullptr;
    };
    std::vector<LaterEntry> later_;  // with pending_
    // pending_ with the later entries made in their places.
    std::string merged(std::string pending, std::vector<LaterEntry> later) const;
    bool drainPosted_ = false;
    std::atomic<uint64_t> maxLogFileSize_{kDefaultMaxLogFileSize};
    std::atomic<std::chrono::milliseconds> uploadTimeout_{std::chrono::minutes(2)};
    std::atomic<int> logFileDescriptor_{-1};  // for the crash handler
    platform::Synchronized<std::shared_ptr<platform::HttpClient>> httpClient_;
    std::atomic<platform::UserDefaults*> settings_{nullptr};
    // Touched only on serialQueue_.
    FILE* logFileHandle_ = nullptr;
    uint64_t logFileSize_ = 0;
};

// Class name of a sender for the "[Class:0xaddr] " prefix, without the namespace.
std::string OVLClassNameOf(const std::type_info& type);

// Who logged an entry: its dynamic class and address for the "[Class:0xaddr] " prefix, or
// nobody.
struct OVLLogSender {
    OVLLogSender(std::nullptr_t) {}
    template <class T>
    OVLLogSender(const T* sender) : type(sender ? &typeid(*sender) : nullptr), address(sender) {}
    const std::type_info* type = nullptr;
    const void* address = nullptr;
};

// The helpers below on a given logger; those without one log to the process's.
void OVLLogMessage(OVLLogger& logger, OVLLogSender sender, std::string_view message, bool forceStderr = false);
void OVLLogToFileOnly(OVLLogger& logger, OVLLogSender sender, std::string_view message);
void OVLLogRemoteEvent(OVLLogger& logger, OVLLogSender sender, std::string_view message, bool forceStderr,
                       std::string_view eventType);

// `make` runs on the logger's queue: it must own what it reads (copies, not references).
template <class F>
void OVLLogToFileOnlyLater(OVLLogger& logger, OVLLogSender sender, F&& make) {
    logger.logToFileOnlyLater(std::forward<F>(make), sender.type, sender.address);
}

inline void OVLLogMessage(std::nullptr_t, std::string_view message, bool forceStderr = false) {
    OVLLogMessage(OVLLogger::instance(), nullptr, message, forceStderr);
}

template <class T>
void OVLLogMessage(const T* sender, std::string_view message, bool forceStderr = false) {
    OVLLogMessage(OVLLogger::instance(), sender, message, forceStderr);
}

template <class T, class F>
void OVLLogToFileOnlyLater(const T* sender, F&& make) {
    OVLLogToFileOnlyLater(OVLLogger::instance(), sender, std::forward<F>(make));
}

template <class T>
void OVLLogToFileOnly(const T* sender, std::string_view message) {
    OVLLogToFileOnly(OVLLogger::instance(), sender, message);
}

inline void OVLLogRemoteEvent(std::nullptr_t, std::string_view message, bool forceStderr,
                              std::string_view eventType) {
    OVLLogRemoteEvent(OVLLogger::instance(), nullptr, message, forceStderr, eventType);
}

template <class T>
void OVLLogRemoteEvent(const T* sender, std::string_view message, bool forceStderr,
                       std::string_view eventType) {
    OVLLogRemoteEvent(OVLLogger::instance(), sender, message, forceStderr, eventType);
}

}  // namespace orv
