/*
 * Gathers stateless helpers for logging, formatting, parsing, device lookup and file locations,
 * plus one piece of shared state: the alert delegate, held weakly and guarded by a mutex that
 * setSDKDelegate and showAlertWithType both take. The log helpers shorten or escape text before it
 * reaches OVLLogger. The time helpers convert between seconds and colon-separated strings. The
 * template helpers read HTML files from the resources directory, and the documents path is
 * resolved from environment overrides once and then cached.
 */
#include "OVLCommon/OVLCommon.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLSDKAlertDelegate.h"
#include "OVLCommon/OVLStringAdditions.h"
#include "OVLCommon/OVLRendererRegistryLink.h"
#include "platform/Paths.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Guards gDelegate; because the delegate is held weakly, the relay never keeps it alive.
std::mutex gDelegateMutex;
std::weak_ptr<OVLSDKAlertDelegate> gDelegate;

// Stands for the class itself as a log sender.
const char kClassSender = 0;

}  // namespace

bool OVLCommon::EnvironmentVariableEnabled(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return false;
    const std::string value(v);
    // The match is case-sensitive, so "yes" or "true" count as disabled.
    return value == "1" || value == "YES";
}

std::string OVLCommon::GetMIMETypeForFileAtPath(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".jpg", "image/jpeg"},      {".png", "image/png"},          {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4a-latm"}, {".m4v", "video/mp4"},          {".mp4", "video/mp4"},
        {".mov", "video/quicktime"}, {".avi", "video/avi"},          {".mkv", "video/x-matroska"},
        {".wmv", "video/x-ms-wmv"},
    };
    // Lower-casing first lets "CLIP.MOV" match ".mov"; the first suffix in table order wins.
    const std::string lower = OVLStringAdditions::lowercaseString(path);
    for (const auto& [suffix, type] : kTypes) {
        if (lower.ends_with(suffix)) return type;
    }
    return "application/octet-stream";
}

std::string OVLCommon::URLForLog(std::string_view url) {
    const size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    // Example: "/p?a=1&b=2" becomes "/p?<7 bytes>", counting everything after the first "?".
    return fmt::format("{}?<{} bytes>", url.substr(0, q), url.size() - q - 1);
}

std::string OVLCommon::escapedForLog(std::string_view text, size_t maxBytes) {
    const bool utf8 = OVLStringAdditions::isValidUTF8(text);
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 16);
    size_t i = 0;
    // The limit is checked before each character, so the output can pass maxBytes by one escape or
    // one UTF-8 sequence; with maxBytes 0 only the length note remains.
    for (; i < text.size() && out.size() < maxBytes; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Backslash is escaped too, so a literal "\x41" in the text cannot pass for an escape made
        // here; when the text as a whole is not valid UTF-8, every byte from 0x80 is escaped
        // singly.
        if (c < 0x20 || c == 0x7f || c == '\\' || (c >= 0x80 && !utf8)) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c >= 0x80) {
            // A whole UTF-8 sequence, never half of one.
            size_t end = i + 1;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
            out.append(text.substr(i, end - i));
            // The loop's ++i then lands on the first byte after the sequence.
            i = end - 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    // Reached only when the limit stopped the loop; for example, 600 bytes with the default limit
    // end in "...(600 bytes)".
    if (i < text.size()) out += fmt::format("...({} bytes)", text.size());
    return out;
}

std::string OVLCommon::dateAsString(std::chrono::system_clock::time_point date) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Flooring first stops to_time_t, whose rounding the implementation decides, from carrying a
    // fraction into the next second.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    // gmtime_r fills a caller-owned struct in UTC, so concurrent calls share no static result; the
    // fixed English names keep the text independent of the locale.
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void OVLCommon::logDataContents(const std::vector<uint8_t>& data, const std::string& prefix) {
    const std::string text(data.begin(), data.end());
    // Bytes that are not valid UTF-8 are logged as "(null)" rather than raw.
    const std::string body = OVLStringAdditions::isValidUTF8(text) ? text : "(null)";
    OVLLogger::instance().log(fmt::format("{}\n{}", prefix, body), "OVLCommon", &kClassSender, false);
}

void OVLCommon::setSDKDelegate(std::weak_ptr<OVLSDKAlertDelegate> delegate) {
    std::lock_guard lock(gDelegateMutex);
    gDelegate = std::move(delegate);
}

void OVLCommon::showAlertWithType(int type, const std::string& title, const std::string& message, const void*,
                                  const std::string&, const std::vector<std::string>&) {
    std::shared_ptr<OVLSDKAlertDelegate> delegate;
    {
        std::lock_guard lock(gDelegateMutex);
        // The strong copy is taken under the lock and used after it, so the delegate's own code
        // runs without gDelegateMutex held.
        delegate = gDelegate.lock();
    }
    if (!delegate) return;
    // An empty answer counts as not shown by the delegate, so alertFromSDK is then called.
    if (delegate->showSDKAlertForType(type).value_or(false)) return;
    delegate->alertFromSDK(title, message, type);
}

std::optional<std::string> OVLCommon::GetShortRendererName(const OVLRendererRegistryLink* registry) {
    const auto name = registry ? registry->currentRendererFriendlyName() : std::nullopt;
    if (!name) return std::nullopt;
    // Without a separator find_first_of answers npos and substr keeps the whole name; "Living Room
    // TV" gives "Living".
    return name->substr(0, name->find_first_of(" :;"));
}

std::string OVLCommon::GetFormattedTimeInterval(double seconds) {
    std::string prefix;
    if (seconds < 0) {
        prefix = "-";
        seconds = -seconds;
    }
    // Fractions are dropped: 3725.9 becomes 3725 and gives "1:02:05". Below a minute the form
    // still starts with "0:", as in "0:05", and 90061 gives "1d 1:01:01".
    const auto total = static_cast<int64_t>(seconds);
    if (seconds < 60) return fmt::format("{}0:{:02d}", prefix, total);
    if (seconds < 3600) return fmt::format("{}{}:{:02d}", prefix, total / 60, total % 60);
    if (seconds < 86400) return fmt::format("{}{}:{:02d}:{:02d}", prefix, total / 3600, total / 60 % 60, total % 60);
    return fmt::format("{}{}d {}:{:02d}:{:02d}", prefix, total / 86400, total / 3600 % 24, total / 60 % 60,
                       total % 60);
}

double OVLCommon::GetTimeIntervalFromFormattedString(const std::string& text) {
    std::vector<long long> parts;
    size_t pos = 0;
    // At most three numbers are read, and colons and blanks both separate them, so "1:02:03" and
    // "1 2 3" both give 3723.
    while (parts.size() < 3 && pos < text.size()) {
        while (pos < text.size() && (text[pos] == ':' || text[pos] == ' ')) ++pos;
        size_t end = pos;
        if (end < text.size() && (text[end] == '-' || text[end] == '+')) ++end;
        const size_t digits = end;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == digits) break;
        long long value = 0;
        // A leading "+" is skipped because from_chars accepts "-" but not "+"; a bare sign with no
        // digits ends the parse.
        const char* first = text.data() + pos + (text[pos] == '+' ? 1 : 0);
        if (std::from_chars(first, text.data() + end, value).ec != std::errc()) break;
        parts.push_back(value);
        pos = end;
    }
    // "1:02:xx" stops at the letters and also gives 0. Each sign applies to its own part only, so
    // "-1:30:00" gives -3600 + 1800 = -1800.
    if (parts.size() < 3) return 0;
    return static_cast<double>(parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

std::string OVLCommon::DurationString(uint64_t seconds, bool textual, const std::string& prefix) {
    // Example: 3725 splits into 1, 2 and 5, giving "Duration: 1 h. 2 min. 5 sec." or "1:02:05".
    const uint64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
    if (textual) {
        if (h) return fmt::format("{}{} h. {} min. {} sec.", prefix, h, m, s);
        if (m) return fmt::format("{}{} min. {} sec.", prefix, m, s);
        return fmt::format("{}{} sec.", prefix, s);
    }
    if (h) return fmt::format("{}:{:02d}:{:02d}", h, m, s);
    return fmt::format("{}:{:02d}", m, s);
}

std::string OVLCommon::BitsBytesToHumanReadable(int64_t value, const std::string& unit) {
    static const char* const kPrefixes[] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y"};
    double v = static_cast<double>(value);
    size_t i = 0;
    // Each step divides by 1024 and stops at the last prefix; 1536 with "B" gives "1.50KB", and
    // negative values are never scaled.
    while (v >= 1024 && i + 1 < std::size(kPrefixes)) {
        v /= 1024;
        ++i;
    }
    return fmt::format("{:.2f}{}{}", v, kPrefixes[i], unit);
}

std::optional<std::string> OVLCommon::htmlStringForTemplateWithName(const std::string& name) {
    // A name with "/" is refused, so the file is looked up directly in the resources directory; it
    // is read in binary mode and returned unchanged.
    if (name.find('/') != std::string::npos) return std::nullopt;
    std::ifstream in(platform::Paths::resourcesDir() / (name + ".html"), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::optional<std::string> OVLCommon::htmlWithContent(const std::string& content) {
    auto base = htmlStringForTemplateWithName("base");
    if (!base) return std::nullopt;
    const size_t at = base->find("%@");
    // Only the first "%@" is replaced; a template without one comes back unchanged.
    if (at != std::string::npos) base->replace(at, 2, content);
    return base;
}

std::string OVLCommon::GetDeviceIdentifier() {
    utsname info{};
    if (uname(&info) != 0) return {};
    // The machine field of uname, such as "iPad2,1"; empty when uname fails.
    return info.machine;
}

std::string OVLCommon::GetDeviceName() { return DeviceNameForIdentifier(GetDeviceIdentifier()); }

std::string OVLCommon::DeviceNameForIdentifier(const std::string& machine) {
    static const std::map<std::string, std::string> kNames = {
        {"iPhone1,1", "iPhone"},
        {"iPhone1,2", "iPhone 3G"},
        {"iPhone2,1", "iPhone 3GS"},
        {"iPhone3,1", "iPhone 4"},
        {"iPhone4,1", "iPhone 4s"},
        {"iPad1,1", "iPad"},
        {"iPad2,1", "iPad 2"},
        {"iPad2,2", "iPad 2"},
        {"iPad3,1", "iPad"},
        {"iPad3,2", "iPad"},
        {"iPad3,3", "iPad"},
        {"iPod1,1", "iPod Touch (1st generation)"},
        {"iPod2,1", "iPod Touch (2nd generation)"},
        {"iPod3,1", "iPod Touch (3rd generation)"},
        {"iPod4,1", "iPod Touch (4th generation)"},
        {"i386", "iPhone Simulator"},
    };
    auto it = kNames.find(machine);
    // An identifier missing from the table is returned as it is.
    return it != kNames.end() ? it->second : machine;
}

std::string OVLCommon::GetShortDeviceName() { return "iPad"; }

platform::Value OVLCommon::GetDeviceInfo() { return platform::Value(); }

fs::path OVLCommon::GetAppDocumentsDirectory() {
    // The override variable wins when non-empty and points at a lower-case "documents" below it;
    // XDG_DOCUMENTS_DIR is used only when absolute.
    if (const char* home = std::getenv(platform::Paths::kHomeOverride); home && *home) {
        return fs::path(home) / "documents";
    }
    if (const char* docs = std::getenv("XDG_DOCUMENTS_DIR"); docs && fs::path(docs).is_absolute()) return docs;
    return platform::Paths::homeDir() / "Documents";
}

fs::path OVLCommon::documentsDirectoryPath() {
    // A function-local static is computed on the first call, and the language makes that
    // initialization thread-safe; later changes to the environment are not seen.
    static const fs::path path = GetAppDocumentsDirectory();
    return path;
}

std::string OVLEscapeForURLQuery(const std::string& text) {
    static const std::string_view kAllowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!$&'()*+,-./:;=?@_~";
    return OVLStringAdditions::stringByAddingPercentEscapes(text, kAllowed);
}

bool OVLIsNullValue(const platform::Value& value) { return value.isNull(); }

}  // namespace orv
