#include "OVLCommon/OVLLogger.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "platform/Paths.h"
#include "platform/SerialQueue.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

std::mutex gInstanceMutex;
OVLLogger* gInstance = nullptr;

std::string processName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "orvanelle" : name;
}

// "yyyy-MM-dd HH:mm:ss.SSS", local time.
std::string formattedNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{}.{:03d}", buf, static_cast<int>(tv.tv_usec / 1000));
}

}  // namespace

std::string OVLClassNameOf(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
    if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
    return name;
}

OVLLogger& OVLLogger::instance() {
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance) gInstance = new OVLLogger();  // lives for the whole process
    return *gInstance;
}

#ifdef ORV_TESTING
void OVLLogger::resetForTesting() {
    std::lock_guard lock(gInstanceMutex);
    delete gInstance;
    gInstance = nullptr;
}
#endif

OVLLogger::OVLLogger()
    : processInfo_(fmt::format("{}[{}", processName(), getpid())),
      serialQueue_(std::make_unique<platform::SerialQueue>("OrvanelleLoggerSerialQueue")) {
    logDirURL_ = platform::Paths::logsDir();
    sessionID_ = generateRandomSessionId();
    std::cerr << "session id " << sessionID_ << std::endl;
}

OVLLogger::~OVLLogger() {
    serialQueue_->sync([this] { closeLogFile(); });
    serialQueue_.reset();
}

std::string OVLLogger::generateRandomSessionId() {
    std::random_device rd;
    std::uniform_int_distribution<uint32_t> dist;
    return std::to_string(dist(rd) % 99999999u);
}

void OVLLogger::prepare() {
    serialQueue_->sync([this] {
        if (!logDirURL_) return;
        std::error_code ec;
        fs::create_directories(*logDirURL_, ec);
        if (!fs::is_directory(*logDirURL_, ec)) {
            std::cerr << "Orvanelle: Couldn't create log directory! All debug messages will be sent to stderr!"
                      << std::endl;
        } else {
            // Only our own three files take part in the rotation.
            fs::remove(oldLogURL(), ec);
            fs::rename(lastLogURL(), oldLogURL(), ec);
            fs::rename(currentLogURL(), lastLogURL(), ec);
            std::ofstream created(currentLogURL(), std::ios::trunc);
            if (!created) std::cerr << fmt::format("Couldn't create log file {}", currentLogURL().string()) << std::endl;
        }
        openLogFileWithURL(currentLogURL());
    });
}

bool OVLLogger::openLogFileWithURL(const fs::path& path) {
    closeLogFile();
    logFileHandle_ = std::fopen(path.c_str(), "r+");
    if (!logFileHandle_) logFileHandle_ = std::fopen(path.c_str(), "w");
    if (!logFileHandle_) {
        std::cerr << fmt::format("Opening log failed: {}", std::strerror(errno)) << std::endl;
        return false;
    }
    return true;
}

void OVLLogger::closeLogFile() {
    if (logFileHandle_) {
        std::fclose(logFileHandle_);
        logFileHandle_ = nullptr;
    }
}

void OVLLogger::writeFormatted(const std::string& text) {
    if (!logFileHandle_ || text.empty()) return;
    const std::string entry = fmt::format("{} {}:{:x}] {}\n", formattedNow(), processInfo_,
                                          static_cast<unsigned long>(syscall(SYS_gettid)), text);
    std::fwrite(entry.data(), 1, entry.size(), logFileHandle_);
}

void OVLLogger::writeLogEntry(const std::string& text) { writeFormatted(text); }

void OVLLogger::log(std::string_view message, const char* senderClass, const void* senderAddress,
                    bool forceStderr) {
    std::string text = senderClass ? fmt::format("[{}:{}] {}", senderClass, senderAddress, message)
                                   : std::string(message);
    serialQueue_->async([this, text] {
        if (logFileHandle_) {
            for (const auto& held : unsavedEntries_) writeLogEntry(held);
            unsavedEntries_.clear();
            writeLogEntry(text);
            std::fflush(logFileHandle_);
        } else {
            unsavedEntries_.push_back(text);
        }
    });
    if (!redirected_ && (stderrLoggingEnabled_ || forceStderr)) {
        std::cerr << text << std::endl;
    }
}

void OVLLogger::flush() {
    serialQueue_->sync([this] {
        if (logFileHandle_) std::fflush(logFileHandle_);
    });
}

std::string OVLLogger::logContentsOfURL(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fmt::format("Couldn't read log file {} - {}\n", path.string(), std::strerror(errno));
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace orv
