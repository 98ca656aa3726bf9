/*
 * Collects log lines from any thread into an in-memory buffer and writes them, on a serial queue,
 * to a rotating set of three files. It also echoes to the console, writes the buffer from a crash
 * handler, posts remote events and uploads gzipped logs over HTTP. Callers format and append
 * entries under pendingMutex_. A repeating timer, a size threshold or flush() runs drain() on the
 * queue, which merges deferred entries and writes the batch. prepare() rotates the files and opens
 * the current one; until then entries are only held, trimmed to roughly the newest 2 MB once past
 * 4 MB. Uploads start on the caller's main loop and end in finishUpload.
 */
#include "OVLCommon/OVLLogger.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unordered_map>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "OVLCommon/OVLGzipUtility.h"
#include "OVLCommon/OVLStringAdditions.h"
#include "OVLCommon/OVLVersionInfo.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"
#include "platform/SharedInstance.h"
#include "platform/Synchronized.h"
#include "platform/UserDefaults.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// The process-wide logger, made lazily by instance().
platform::SharedInstance<OVLLogger> gShared;
// The logger the crash handler may write out. instance() sets it, and only that logger's
// destructor clears it.
std::atomic<OVLLogger*> gLiveLogger{nullptr};

platform::Synchronized<std::function<std::string()>> gWifiIPAddressProvider;

constexpr auto kFlushInterval = std::chrono::milliseconds(250);
// Held entries are written early once this much has gathered.
constexpr size_t kDrainThreshold = 256 * 1024;
// Without a log file, only the newest entries are held.
constexpr size_t kMaxHeldWithoutFile = 4u << 20;

// The kernel's short name for the process; a missing or empty /proc entry falls back to a fixed
// name.
std::string processName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "orvanelle" : name;
}

// "yyyy-MM-dd HH:mm:ss.SSS", local time.
std::string formattedTime(const timeval& tv) {
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    // tv_usec / 1000 gives milliseconds, zero-padded to three digits: 45678 µs prints as .045.
    return fmt::format("{}.{:03d}", buf, static_cast<int>(tv.tv_usec / 1000));
}

std::string formattedNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return formattedTime(tv);
}

unsigned long currentThreadID() {
    // The kernel is asked once per thread and the answer is cached.
    thread_local const unsigned long id = static_cast<unsigned long>(syscall(SYS_gettid));
    return id;
}

// An entry's text as one line: control characters (C0, DEL) and the Unicode line breaks are
// escaped, so that no text a peer sent can end an entry early or start a forged one. Line
// breaks at the end are dropped: the entry ends its line anyway.
std::string oneLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // 0xc2 and 0xe2 can start NEL or U+2028/U+2029, so they are treated as not plain and the slow
    // path checks them. All other bytes from 0x20 up pass, except DEL.
    const auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != 0xc2 && c != 0xe2; };
    // Fast path: a text that needs no escaping is copied once.
    if (std::all_of(text.begin(), text.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); }))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (plain(c)) {
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Other C0 controls and DEL become \xNN; for example, byte 0x1b gives \x1b.
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";  // NEL
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the index then skips the two
            // continuation bytes already used.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            // A 0xc2 or 0xe2 that starts any other character is copied unchanged.
            out += char(c);
        }
    }
    return out;
}

// One console line per entry, written with one call so that threads do not interleave.
void writeToConsole(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Every query value is escaped on its own: only unreserved characters stay as they are,
// so "&", "=", "#" and "+" inside a value cannot change the query.
std::string percentEscaped(std::string_view value) {
    static const std::string_view kUnreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    return OVLStringAdditions::stringByAddingPercentEscapes(value, kUnreserved);
}

// The base URL of a maker's service from the settings, or empty when the service is off
// (logged). Only https endpoints are used.
std::optional<std::string> serviceBaseURL(OVLLogger& logger, const platform::UserDefaults* settings, const char* key,
                                          const char* service) {
    // A missing settings object and a missing key both count as off.
    std::string endpoint = settings ? settings->stringForKey(key).value_or("") : "";
    if (endpoint.empty()) {
        OVLLogMessage(logger, nullptr, fmt::format("{} is off: no endpoint is configured", service));
        return std::nullopt;
    }
    // parse_absolute_uri needs a scheme, so relative text fails here.
    auto url = boost::urls::parse_absolute_uri(endpoint);
    // Besides https, the endpoint needs a host and may carry neither a query nor a fragment,
    // because paths and queries are appended to it.
    if (!url || url->scheme_id() != boost::urls::scheme::https || url->encoded_host().empty() ||
        url->has_query() || url->has_fragment()) {
        OVLLogMessage(logger, nullptr, fmt::format("ERROR: {} is off: its endpoint is not an https URL", service));
        return std::nullopt;
    }
    // Trailing slashes are stripped so that appending "/log.php" never gives "//"; for example, a
    // path "/x/" becomes "/x".
    std::string path(url->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    // The base is rebuilt from the authority and the trimmed path, both still percent-encoded as
    // they were.
    return fmt::format("https://{}{}", std::string_view(url->encoded_authority()), path);
}

platform::Bytes utf8Bytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }

// The identifier carries the SDK version and build revision; a missing revision prints "(null)".
std::string uploadIdentifier() {
    return fmt::format("OSXSDK{}-{}-{}", OVLVersionInfo::sdkVersion(), "nokey",
                       OVLVersionInfo::revision().value_or("(null)"));
}

}  // namespace

// Keeps only the part after the last "::", so a namespaced class logs under its bare name. When
// demangling fails, the raw mangled name is used.
std::string OVLClassNameOf(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it is released with std::free.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
    if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
    return name;
}

// A sender without a type logs with no class tag. Otherwise the class name and address form the
// "[Class:address]" prefix that hold builds.
void OVLLogMessage(OVLLogger& logger, OVLLogSender sender, std::string_view message, bool forceStderr) {
    if (!sender.type) {
        logger.log(message, nullptr, nullptr, forceStderr);
        return;
    }
    logger.log(message, OVLClassNameOf(*sender.type).c_str(), sender.address, forceStderr);
}

void OVLLogToFileOnly(OVLLogger& logger, OVLLogSender sender, std::string_view message) {
    if (!sender.type) {
        logger.logToFileOnly(message, nullptr, nullptr);
        return;
    }
    logger.logToFileOnly(message, OVLClassNameOf(*sender.type).c_str(), sender.address);
}

void OVLLogRemoteEvent(OVLLogger& logger, OVLLogSender sender, std::string_view message, bool forceStderr,
                       std::string_view eventType) {
    if (!sender.type) {
        logger.logRemoteEvent(message, nullptr, nullptr, forceStderr, eventType);
        return;
    }
    logger.logRemoteEvent(message, OVLClassNameOf(*sender.type).c_str(), sender.address, forceStderr, eventType);
}

// Made on first use with the platform logs directory. Only this instance is registered for crash
// writing and, in prepare(), as the settings problem reporter.
OVLLogger& OVLLogger::instance() {
    return gShared.get([] {
        auto* logger = new OVLLogger(platform::Paths::logsDir());
        // Only the process's logger is written out by a crash.
        gLiveLogger.store(logger);
        return logger;
    });
}

// processInfo_ is "name[pid" with no closing bracket; each entry's ":tid]" completes it, as in
// "app[1234:4d2]".
OVLLogger::OVLLogger(fs::path logDir)
    : processInfo_(fmt::format("{}[{}", processName(), getpid())),
      logDirURL_(std::move(logDir)),
      serialQueue_(std::make_unique<platform::SerialQueue>("OrvanelleLoggerSerialQueue")) {
    sessionID_ = generateRandomSessionId();
    // The session id also goes out with remote events, so printing it lets a console log be
    // matched to them.
    writeToConsole("session id " + sessionID_);
    // Writing in batches keeps a flush per entry off the request path.
    flushTimer_ = serialQueue_->scheduleRepeating(kFlushInterval, [this] { drain(); });
}

// Order matters. The crash hook stops pointing here first, and the timer is cancelled so no drain
// runs later. A last drain and close then run on the queue before the queue is destroyed.
OVLLogger::~OVLLogger() {
    OVLLogger* self = this;
    // Cleared only if it still points at this logger, so destroying another logger leaves the
    // process's logger registered.
    gLiveLogger.compare_exchange_strong(self, nullptr);
    flushTimer_.cancel();
    serialQueue_->sync([this] {
        drain();
        closeLogFile();
    });
    serialQueue_.reset();
}

std::string OVLLogger::generateRandomSessionId() {
    std::random_device rd;
    std::uniform_int_distribution<uint32_t> dist;
    // The result is a decimal number below 99999999 without leading zeros; a draw of 4294967295
    // gives 94967337.
    return std::to_string(dist(rd) % 99999999u);
}

// Runs the file setup on the serial queue and waits for it to finish.
void OVLLogger::prepare() {
    serialQueue_->sync([this] {
        // Without a log directory, nothing is rotated or opened, and entries stay held in memory.
        if (!logDirURL_) return;
        std::error_code ec;
        fs::create_directories(*logDirURL_, ec);
        // create_directories errors are ignored; what counts is whether the directory exists
        // afterwards.
        if (!fs::is_directory(*logDirURL_, ec)) {
            log("Orvanelle: Couldn't create log directory! All debug messages will be sent to stderr!",
                nullptr, nullptr, false);
        } else {
            // Only our own three files take part in the rotation.
            fs::remove(oldLogURL(), ec);
            // The old file is dropped, last becomes old and current becomes last, so the three
            // files hold this run and the two before it. Steps on missing files fail quietly into
            // ec.
            fs::rename(lastLogURL(), oldLogURL(), ec);
            fs::rename(currentLogURL(), lastLogURL(), ec);
            // A fresh, empty current file is made even if the rename failed, which truncates any
            // leftover.
            std::ofstream created(currentLogURL(), std::ios::trunc);
            if (!created)
                log(fmt::format("Couldn't create log file {}", currentLogURL().string()), nullptr, nullptr,
                    false);
        }
        // The file is opened even after a failure above; openLogFileWithURL then logs its own
        // failure.
        openLogFileWithURL(currentLogURL());
    });
    // A damaged settings file is told where the user and the log upload will see it; the
    // settings are the process's, so only the process's logger hears of them.
    if (gLiveLogger.load() == this)
        platform::UserDefaults::setProblemReporter(
            [this](const std::string& problem) { log(problem, nullptr, nullptr, true); });
}

bool OVLLogger::openLogFileWithURL(const fs::path& path) {
    closeLogFile();
    // "r+" opens an existing file without truncating it, and "w" creates the file when it is
    // missing. Writing starts at position 0 either way, which matches the file prepare has just
    // truncated.
    logFileHandle_ = std::fopen(path.c_str(), "r+");
    if (!logFileHandle_) logFileHandle_ = std::fopen(path.c_str(), "w");
    if (!logFileHandle_) {
        log(fmt::format("Opening log failed: {}", std::strerror(errno)), nullptr, nullptr, false);
        return false;
    }
    // The size count restarts at 0, matching the freshly truncated file.
    logFileSize_ = 0;
    // The raw descriptor is published atomically for flushFromCrashHandler, which works with the
    // descriptor rather than the FILE.
    logFileDescriptor_.store(fileno(logFileHandle_));
    return true;
}

void OVLLogger::closeLogFile() {
    if (logFileHandle_) {
        // The descriptor is withdrawn before fclose, so the crash path stops using it before it is
        // closed.
        logFileDescriptor_.store(-1);
        std::fclose(logFileHandle_);
        logFileHandle_ = nullptr;
    }
}

// Formats one entry the way hold does but writes it straight to the file, skipping the held
// buffer. Empty text or no open file writes nothing.
void OVLLogger::writeFormatted(const std::string& text) {
    if (!logFileHandle_ || text.empty()) return;
    const std::string entry = fmt::format("{} {}:{:x}] {}\n", formattedNow(), processInfo_,
                                          static_cast<unsigned long>(syscall(SYS_gettid)), oneLine(text));
    writeOut(entry);
}

void OVLLogger::writeLogEntry(const std::string& text) { writeFormatted(text); }

// Each batch is flushed at once, so the file is up to date for the crash path and for uploads.
// Reaching maxLogFileSize_ rotates right after the batch, so a file can pass the limit by up to
// one batch.
void OVLLogger::writeOut(const std::string& entries) {
    if (!logFileHandle_ || entries.empty()) return;
    std::fwrite(entries.data(), 1, entries.size(), logFileHandle_);
    std::fflush(logFileHandle_);
    logFileSize_ += entries.size();
    if (logFileSize_ >= maxLogFileSize_.load()) rotateBySize();
}

// The same three-file shift as prepare, done during a run; the batch that crossed the limit ends
// up in the last file.
void OVLLogger::rotateBySize() {
    closeLogFile();
    std::error_code ec;
    fs::remove(oldLogURL(), ec);
    fs::rename(lastLogURL(), oldLogURL(), ec);
    fs::rename(currentLogURL(), lastLogURL(), ec);
    { std::ofstream created(currentLogURL(), std::ios::trunc); }
    openLogFileWithURL(currentLogURL());
}

// Formats the text and the dated entry on the caller's thread and appends the entry under the
// lock, leaving file I/O to the queue. The undated text is handed back for the console.
void OVLLogger::hold(std::string_view message, const char* senderClass, const void* senderAddress,
                     std::string* text) {
    *text = senderClass ? fmt::format("[{}:{}] {}", senderClass, senderAddress, oneLine(message)) : oneLine(message);
    // Empty text adds no entry.
    if (text->empty()) return;
    // Date and thread are the caller's: the entry tells who logged it and when.
    std::string entry = fmt::format("{} {}:{:x}] {}\n", formattedNow(), processInfo_,
                                    static_cast<unsigned long>(syscall(SYS_gettid)), *text);
    bool post = false;
    {
        std::lock_guard lock(pendingMutex_);
        pending_ += entry;
        // drainPosted_ keeps at most one early drain queued. Once 256 KB is held, the first caller
        // posts a drain, and later callers do not until that drain has run.
        if (pending_.size() >= kDrainThreshold && !drainPosted_) post = drainPosted_ = true;
    }
    if (post) serialQueue_->async([this] { drain(); });
}

void OVLLogger::logToFileOnlyLater(std::function<std::string()> message, const std::type_info* senderType,
                                   const void* senderAddress) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Only the closure is stored. Its text is built during a later drain on the serial queue, so
    // whatever it captures must outlive that drain.
    LaterEntry entry{0, static_cast<int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec, currentThreadID(), std::move(message),
                     senderType, senderAddress};
    bool post = false;
    {
        std::lock_guard lock(pendingMutex_);
        // at records the place in pending_ where this entry belongs, so merged can put it between
        // the entries held before and after it.
        entry.at = pending_.size();
        later_.push_back(std::move(entry));
        // An early drain is also posted once 1024 deferred entries are waiting, because their
        // texts are not counted in pending_'s size.
        if ((pending_.size() >= kDrainThreshold || later_.size() >= 1024) && !drainPosted_) post = drainPosted_ = true;
    }
    if (post) serialQueue_->async([this] { drain(); });
}

// Interleaves the deferred entries into the held text at their recorded offsets, building each
// one's text now. An entry whose text is empty is skipped, but its offset still splits the held
// text.
std::string OVLLogger::merged(std::string pending, std::vector<LaterEntry> later) const {
    if (later.empty()) return pending;
    std::string out;
    size_t from = 0;
    // Only ever on the serial queue: class names and the date of the current second are
    // made once.
    thread_local std::unordered_map<const std::type_info*, std::string> classNames;
    // The date text is cached per second and only the milliseconds change. Entries at 12.345 s and
    // 12.901 s of the same minute share the "...:12." prefix.
    thread_local time_t second = -1;
    thread_local std::string secondText;
    for (auto& e : later) {
        out.append(pending, from, e.at - from);
        from = e.at;
        std::string text = e.message ? oneLine(e.message()) : std::string();
        if (e.senderType) {
            auto name = classNames.find(e.senderType);
            if (name == classNames.end()) name = classNames.emplace(e.senderType, OVLClassNameOf(*e.senderType)).first;
            text = fmt::format("[{}:{}] {}", name->second, e.senderAddress, text);
        }
        if (text.empty()) continue;
        const time_t seconds = static_cast<time_t>(e.microseconds / 1'000'000);
        if (seconds != second) {
            const timeval tv{seconds, 0};
            secondText = formattedTime(tv);
            secondText.resize(secondText.size() - 3);  // without the milliseconds
            second = seconds;
        }
        out += fmt::format("{}{:03d} {}:{:x}] {}\n", secondText, static_cast<int>(e.microseconds % 1'000'000 / 1000),
                           processInfo_, e.thread, text);
    }
    // Whatever was held after the last deferred entry is appended unchanged.
    out.append(pending, from, std::string::npos);
    return out;
}

// Swaps out the held text and the deferred entries under the lock and builds the batch outside it.
// It then writes the batch or, with no file open, puts it back in front of anything held in the
// meantime.
void OVLLogger::drain() {
    std::string entries;
    std::vector<LaterEntry> later;
    bool toFile;
    {
        std::lock_guard lock(pendingMutex_);
        drainPosted_ = false;
        toFile = logFileHandle_ != nullptr;
        // With no file and nothing deferred there is nothing to build, so only the size cap is
        // applied.
        if (!toFile && later_.empty()) {
            trimHeldWithoutFile();
            return;
        }
        entries.swap(pending_);
        later.swap(later_);
    }
    // The later entries' texts are made here, without the lock.
    std::string text = merged(std::move(entries), std::move(later));
    if (toFile) {
        writeOut(text);
        return;
    }
    std::lock_guard lock(pendingMutex_);
    // Deferred entries added while the lock was released are shifted by the inserted length, so
    // their offsets still point to the same place.
    for (auto& e : later_) e.at += text.size();
    pending_.insert(0, text);
    trimHeldWithoutFile();
}

// Trims only when no deferred entries are held, since cutting would break their offsets. Past 4 MB
// it cuts at the first line break within the newest 2 MB, or drops everything if that stretch has
// no line break.
void OVLLogger::trimHeldWithoutFile() {
    if (pending_.size() <= kMaxHeldWithoutFile || !later_.empty()) return;
    size_t cut = pending_.find('\n', pending_.size() - kMaxHeldWithoutFile / 2);
    pending_.erase(0, cut == std::string::npos ? pending_.size() : cut + 1);
}

void OVLLogger::log(std::string_view message, const char* senderClass, const void* senderAddress,
                    bool forceStderr) {
    std::string text;
    hold(message, senderClass, senderAddress, &text);
    // The console echo follows the stderr setting or the caller's forceStderr, unless output is
    // redirected. It prints the text without the date or process prefix.
    if (!redirected_ && (stderrLoggingEnabled_ || forceStderr)) {
        writeToConsole(text);
    }
}

void OVLLogger::logToFileOnly(std::string_view message, const char* senderClass, const void* senderAddress) {
    std::string text;
    hold(message, senderClass, senderAddress, &text);
}

void OVLLogger::flush() {
    serialQueue_->sync([this] { drain(); });
}

// Writes only what is still held, straight to the descriptor with write(). If the buffer's lock is
// taken it gives up rather than wait. Deferred entries are not written here.
void OVLLogger::flushFromCrashHandler() {
    OVLLogger* logger = gLiveLogger.load();
    if (!logger) return;
    const int fd = logger->logFileDescriptor_.load();
    if (fd < 0 || !logger->pendingMutex_.try_lock()) return;
    const std::string& pending = logger->pending_;
    size_t done = 0;
    while (done < pending.size()) {
        const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
        // A failing or zero-length write stops the loop, and the rest of the buffer stays
        // unwritten.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    logger->pendingMutex_.unlock();
}

void OVLLogger::logRemoteEvent(std::string_view message, const char* senderClass, const void* senderAddress,
                               bool forceStderr, std::string_view eventType) {
    log(message, senderClass, senderAddress, forceStderr);
    // The event type and the message are each escaped to a single line for the console.
    writeToConsole(fmt::format("sending log to s3. Type is {}, log is  {}", oneLine(eventType), oneLine(message)));
    logInS3(std::string(message), std::string(eventType));
}

void OVLLogger::setWifiIPAddressProvider(std::function<std::string()> provider) {
    gWifiIPAddressProvider.store(std::move(provider));
}

// Sends the event as query parameters to the configured remote event endpoint and ignores the
// response.
void OVLLogger::logInS3(const std::string& message, const std::string& eventType) {
    const platform::UserDefaults* settings = settings_.load();
    std::string endpoint = settings ? settings->stringForKey(kRemoteEventLogEndpointKey).value_or("") : "";
    // With no endpoint, only the first call goes on, so serviceBaseURL logs "off" once; later
    // calls return here.
    if (endpoint.empty() && remoteEventsOffLogged_.exchange(true)) return;
    auto base = serviceBaseURL(*this, settings, kRemoteEventLogEndpointKey, "Remote event log");
    auto client = httpClient_.load();
    if (!base || !client) return;
    std::string address;
    // The device address is whatever the registered provider answers, or empty when no provider is
    // set.
    if (const auto provider = gWifiIPAddressProvider.load()) address = provider();
    platform::HttpRequest request;
    // Each value is percent-escaped on its own. event_type is always LOG, and the caller's event
    // type goes into log_level.
    request.url = fmt::format(
        "{}/logstring?application=orvanelle&sessionid={}&device_ip={}&event_type=LOG&log_level={}&logtext={}",
        *base, percentEscaped(sessionID_), percentEscaped(address), percentEscaped(eventType),
        percentEscaped(message));
    client->send(std::move(request), [](platform::HttpResponse) {});
}

// The email part is left out when no email or an empty one is given, which gives
// "OSX-SDK-<version>-<bundle>-<revision>".
std::string OVLLogger::uploadEmailField(const std::optional<std::string>& email) {
    const std::string version = OVLVersionInfo::sdkVersion();
    const std::string bundle = OVLVersionInfo::bundleIdentifier();
    const std::string revision = OVLVersionInfo::revision().value_or("(null)");
    return (email && !email->empty()) ? fmt::format("OSX-SDK-{}-{}-{}-{}", version, bundle, *email, revision)
                                      : fmt::format("OSX-SDK-{}-{}-{}", version, bundle, revision);
}

// Runs on the main loop. The user's description is logged first, so it also reaches the current
// log file that the upload reads. uploadLog builds the body lazily, after its endpoint checks.
void OVLLogger::sendLogFile(const UploadEdges& edges, std::optional<std::string> description,
                            std::optional<std::string> email, SendCompletion completion) {
    edges.mainLoop.post([this, edges, description = std::move(description), email = std::move(email),
                         completion = std::move(completion)] {
        if (description)
            OVLLogMessage(*this, this, fmt::format("\n>>>> Problem description from user :\n\n{}", *description));
        const std::string emailField = uploadEmailField(email);
        // The pos sent to the service is the description's byte length plus one, or 1 when there
        // is no description.
        uploadLog(edges, uploadIdentifier(), emailField, [this, emailField, description] {
            return currentLogData(emailField, description);
        }, (description ? description->size() : 0) + 1, completion);
    });
}

// Sends a body the caller has already built; descriptionLength plus one becomes pos.
void OVLLogger::sendPreparedLogData(const UploadEdges& edges, std::string body, size_t descriptionLength,
                                    std::optional<std::string> email, SendCompletion completion) {
    edges.mainLoop.post([this, edges, body = std::move(body), descriptionLength, email = std::move(email),
                         completion = std::move(completion)] {
        // The body holds the user's address: it is not logged.
        OVLLogMessage(*this, this, "Sending the diagnostic report the user has seen");
        uploadLog(edges, uploadIdentifier(), uploadEmailField(email), [body] { return body; },
                  descriptionLength + 1, completion);
    });
}

// Variant without an email: the email field holds only the SDK version and bundle identifier, with
// no revision, and the body's user string is empty.
void OVLLogger::sendLogFile(const UploadEdges& edges, std::optional<std::string> description,
                            SendCompletion completion) {
    edges.mainLoop.post([this, edges, description = std::move(description), completion = std::move(completion)] {
        if (description)
            OVLLogMessage(*this, this, fmt::format("\n>>>> Problem description from user :\n\n{}", *description));
        const std::string emailField =
            fmt::format("OSX-SDK-{}-{}", OVLVersionInfo::sdkVersion(), OVLVersionInfo::bundleIdentifier());
        uploadLog(edges, uploadIdentifier(), emailField,
                  [this, description] { return currentLogData("", description); },
                  (description ? description->size() : 0) + 1, completion);
    });
}

// Sends the current logs with no description and no completion.
void OVLLogger::sendLogFile(const UploadEdges& edges) { sendLogFile(edges, std::nullopt, nullptr); }

// Checks the HTTP client, then the endpoint, and only then builds and compresses the body, so no
// log files are read when the upload cannot happen.
void OVLLogger::uploadLog(const UploadEdges& edges, const std::string& identifier, const std::string& emailField,
                          const std::function<std::string()>& bodyText, size_t pos, SendCompletion completion) {
    auto base = serviceBaseURL(*this, settings_.load(), kLogUploadEndpointKey, "Log upload");
    auto client = httpClient_.load();
    if (!client) {
        finishUpload(edges, false, "no HTTP client", completion);
        return;
    }
    // An unconfigured endpoint posts the not-sent notification and completes with false. It skips
    // finishUpload's log line and the network-indicator hide.
    if (!base) {
        postOutcome(edges.center, OVLLoggerLogNotSentNotification);
        if (completion) completion(false);
        return;
    }
    // bodyText may call currentLogData, which waits for a drain on the serial queue. A gzip
    // failure leaves the body empty, and the request still goes out.
    std::optional<platform::Bytes> body = OVLGzipUtility::gzipData(utf8Bytes(bodyText()));

    platform::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/log.php?id={}&email={}&pos={}", *base, percentEscaped(identifier),
                              percentEscaped(emailField), pos);
    if (body) request.body = std::move(*body);
    // "deflate" is what the service expects, although the body is in gzip format.
    request.headers = {{"Content-length", std::to_string(request.body.size())},
                       {"Content-encoding", "deflate"},
                       {"Content-type", "application/octet-stream"}};
    // The timeout is read atomically for each upload, so a change applies to the next upload.
    request.timeout = uploadTimeout_.load();
    client->send(
        std::move(request), [this, edges, completion](platform::HttpResponse response) {
            // Failures are told apart by whether any HTTP answer came back: if so its status is
            // reported, otherwise the transport error.
            if (response.isSuccess()) {
                finishUpload(edges, true, {}, completion);
            } else {
                finishUpload(
                    edges, false,
                    response.transportOk() ? fmt::format("HTTP status {}", response.status) : response.error,
                    completion);
            }
        });
}

// Both outcomes end here. The result is logged and notified with the logger as object, the network
// indicator is hidden when a hook is set, and then the completion is called.
void OVLLogger::finishUpload(const UploadEdges& edges, bool sent, const std::string& failure,
                             const SendCompletion& completion) {
    if (sent)
        OVLLogMessage(*this, nullptr, "Log sent.");
    else
        OVLLogMessage(*this, nullptr, fmt::format("Sending log failed with error: {}", failure));
    postOutcome(edges.center, sent ? OVLLoggerLogSentNotification : OVLLoggerLogNotSentNotification);
    if (networkIndicatorHide) networkIndicatorHide();
    if (completion) completion(sent);
}

void OVLLogger::postOutcome(platform::NotificationCenter& center, const char* name) {
    // The logger outlives its uploads: the notification does not own it.
    center.post(name, std::shared_ptr<void>(this, [](void*) {}));
}

// Flushes first so that held entries reach the files, then joins the three rotated files oldest
// first under fixed headings. A missing file adds an error line instead of failing the whole body.
std::string OVLLogger::currentLogData(const std::string& firstString,
                                      const std::optional<std::string>& description) {
    flush();
    std::string data = fmt::format("\n>>>> Problem description from user {} :\n\n{}", firstString,
                                   description.value_or("(null)"));
    data += "\n\nOLD LOG CONTENTS\n";
    data += logContentsOfURL(oldLogURL());
    data += "\n\n\nPREVIOUS LOG CONTENTS\n";
    data += logContentsOfURL(lastLogURL());
    data += "\n\n\nCURRENT LOG CONTENTS\n";
    data += logContentsOfURL(currentLogURL());
    return data;
}

std::string OVLLogger::logContentsOfURL(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno from the failed open gives the reason, and this text goes into the upload body.
        return fmt::format("Couldn't read log file {} - {}\n", path.string(), std::strerror(errno));
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace orv
