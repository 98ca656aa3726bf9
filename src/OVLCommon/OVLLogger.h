#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace orv {

namespace platform {
class SerialQueue;
}

// The one logger of the system: entries go to the current log file on the logger's own
// serial queue and are echoed to the console on the calling thread.
class OVLLogger {
public:
    static OVLLogger& instance();

    // Creates the log folder and rotates the files (current, ".1", ".2"); called once by
    // the SDK start before anything else.
    void prepare();

    // `senderTag` is "[Class:0xaddr] " style prefix material: class name and address.
    void log(std::string_view message, const char* senderClass, const void* senderAddress, bool forceStderr);

    void writeLogEntry(const std::string& text);  // on the serial queue only
    bool openLogFileWithURL(const std::filesystem::path& path);
    void closeLogFile();
    std::string logContentsOfURL(const std::filesystem::path& path) const;
    static std::string generateRandomSessionId();

    const std::string& sessionID() const { return sessionID_; }
    const std::string& processInfo() const { return processInfo_; }
    std::optional<std::filesystem::path> logDirURL() const { return logDirURL_; }
    std::filesystem::path currentLogURL() const { return logDirURL_ ? *logDirURL_ / "orvanelle.log" : ""; }
    std::filesystem::path lastLogURL() const { return logDirURL_ ? *logDirURL_ / "orvanelle.log.1" : ""; }
    std::filesystem::path oldLogURL() const { return logDirURL_ ? *logDirURL_ / "orvanelle.log.2" : ""; }

    bool stderrLoggingEnabled() const { return stderrLoggingEnabled_; }
    void setStderrLoggingEnabled(bool enabled) { stderrLoggingEnabled_ = enabled; }
    bool isNSLogRedirected() const { return redirected_; }

    // Waits until every entry logged so far has been handled by the serial queue and the
    // file is flushed (the upload body and tests read the files after this).
    void flush();

#ifdef ORV_TESTING
    static void resetForTesting();
#endif

    ~OVLLogger();

private:
    OVLLogger();
    void writeFormatted(const std::string& text);

    std::string processInfo_;
    bool stderrLoggingEnabled_ = true;
    bool redirected_ = false;
    std::optional<std::filesystem::path> logDirURL_;
    std::string sessionID_;
    std::unique_ptr<platform::SerialQueue> serialQueue_;
    // Touched only on serialQueue_.
    FILE* logFileHandle_ = nullptr;
    std::vector<std::string> unsavedEntries_;
};

// Class name of a sender for the "[Class:0xaddr] " prefix, without the namespace.
std::string OVLClassNameOf(const std::type_info& type);

inline void OVLLogMessage(std::nullptr_t, std::string_view message, bool forceStderr = false) {
    OVLLogger::instance().log(message, nullptr, nullptr, forceStderr);
}

template <class T>
void OVLLogMessage(const T* sender, std::string_view message, bool forceStderr = false) {
    if (!sender) {
        OVLLogger::instance().log(message, nullptr, nullptr, forceStderr);
        return;
    }
    OVLLogger::instance().log(message, OVLClassNameOf(typeid(*sender)).c_str(), sender, forceStderr);
}

}  // namespace orv
