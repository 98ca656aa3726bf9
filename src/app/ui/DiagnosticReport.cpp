#include "app/ui/DiagnosticReport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <regex>

#include "OVLCommon/OVLGzipUtility.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLVersionInfo.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/MainBundle.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBuildIDKey = "ZEZBuildID";
constexpr const char* kRedacted = "[redacted]";

// "name=value", "name: value", "\"name\": \"value\"" for names that carry secrets or
// device identities; the name stays so the line still reads.
const std::regex& secretPattern() {
    static const std::regex pattern(
        R"re(([A-Za-z0-9_.-]*(token|key|secret|passw(or)?d|pin|session[_-]?id|auth(orization)?|signature|serial(number)?)["']?[ \t]*[:=][ \t]*["']?)[^\s"'&,;})\]]+)re",
        std::regex::icase | std::regex::optimize);
    return pattern;
}

const std::regex& bearerPattern() {
    static const std::regex pattern(R"re(\b(Bearer|Basic)[ \t]+[A-Za-z0-9._~+/=-]+)re",
                                    std::regex::icase | std::regex::optimize);
    return pattern;
}

const std::regex& macPattern() {
    static const std::regex pattern(R"re(\b[0-9A-Fa-f]{2}([:-])(?:[0-9A-Fa-f]{2}\1){4}[0-9A-Fa-f]{2}\b)re",
                                    std::regex::optimize);
    return pattern;
}

void putOctal(char* field, size_t width, uint64_t value) {
    // Octal digits, NUL-terminated, right-aligned with leading zeros.
    const std::string text = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(field, text.data(), width - 1);
    field[width - 1] = '\0';
}

// One ustar member followed by the end-of-archive blocks.
std::string tarWithOneFile(const std::string& name, const std::string& content, time_t mtime) {
    std::array<char, 512> header{};
    std::memcpy(header.data(), name.data(), std::min<size_t>(name.size(), 99));
    putOctal(&header[100], 8, 0600);
    putOctal(&header[108], 8, 0);
    putOctal(&header[116], 8, 0);
    putOctal(&header[124], 12, content.size());
    putOctal(&header[136], 12, static_cast<uint64_t>(std::max<time_t>(mtime, 0)));
    std::memset(&header[148], ' ', 8);
    header[156] = '0';
    std::memcpy(&header[257], "ustar", 6);
    std::memcpy(&header[263], "00", 2);
    unsigned sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    putOctal(&header[148], 7, sum);
    header[155] = ' ';

    std::string tar(header.data(), header.size());
    tar += content;
    tar.append((512 - content.size() % 512) % 512, '\0');
    tar.append(1024, '\0');
    return tar;
}

}  // namespace

DiagnosticReport::Fields DiagnosticReport::currentFields(const std::string& email, const std::string& description) {
    Fields fields;
    fields.productName = AppDelegate::applicationName();
    fields.category = AppDelegate::applicationCategory();
    fields.shortVersion = MainBundle::stringForInfoDictionaryKey(MainBundle::kShortVersionKey);
    fields.bundleVersion = MainBundle::stringForInfoDictionaryKey(MainBundle::kBundleVersionKey);
    fields.buildID = MainBundle::stringForInfoDictionaryKey(kBuildIDKey);
    if (fields.buildID.empty()) fields.buildID = OVLVersionInfo::revision().value_or("");
    fields.osVersion = AppDelegate::macOSVersion();
    fields.email = email;
    fields.description = description;
    fields.systemInformation = AppDelegate::systemProfileInfo();
    return fields;
}

std::string DiagnosticReport::reportText(const Fields& f) {
    std::string text = fmt::format("Product:  {}  ({})\n", f.productName, f.category);
    text += fmt::format("Version:  {} ({})\n", f.shortVersion, f.bundleVersion);
    text += fmt::format("Build ID:  {}\n", f.buildID);
    if (f.osVersion) text += fmt::format("Operating system:  {}\n", *f.osVersion);
    text += fmt::format("User e-mail:  {}\n", f.email);
    text += "\n***** User description: *****\n" + f.description;
    text += "\n\n***** System Information: *****\n" + f.systemInformation;
    return text;
}

std::string DiagnosticReport::redacted(std::string_view logText) {
    std::string text = std::regex_replace(std::string(logText), bearerPattern(), std::string("$1 ") + kRedacted);
    text = std::regex_replace(text, secretPattern(), std::string("$1") + kRedacted);
    return std::regex_replace(text, macPattern(), "xx$1xx$1xx$1xx$1xx$1xx");
}

DiagnosticReport DiagnosticReport::build(const Fields& fields) {
    DiagnosticReport result;
    result.email = fields.email;
    result.report = reportText(fields);
    const std::string emailField = OVLLogger::uploadEmailField(fields.email);
    // The logger's own upload layout; only the logs after the report are blanked, the
    // report stays as the user wrote it.
    const std::string whole = OVLLogger::instance().currentLogData(emailField, result.report);
    const std::string head = fmt::format("\n>>>> Problem description from user {} :\n\n{}", emailField, result.report);
    if (whole.compare(0, head.size(), head) == 0)
        result.body = head + redacted(std::string_view(whole).substr(head.size()));
    else
        result.body = redacted(whole);
    return result;
}

std::optional<fs::path> DiagnosticReport::writeArchive(const fs::path& folder, std::chrono::system_clock::time_point now,
                                                       std::string* error) const {
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const fs::path path = folder / fmt::format("orvanelle-diagnostics-{}.tar.gz", stamp);

    const std::string tar = tarWithOneFile(kArchiveMemberName, body, seconds);
    const auto gz = OVLGzipUtility::gzipData(platform::Bytes(tar.begin(), tar.end()));
    auto fail = [&](const std::string& why) -> std::optional<fs::path> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!gz) return fail("the report could not be compressed");
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Never replaces a file: a second save in the same second fails rather than overwrite.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    size_t written = 0;
    while (written < gz->size()) {
        const ssize_t n = ::write(fd, gz->data() + written, gz->size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = fmt::format("{}: {}", path.string(), std::strerror(errno));
            ::close(fd);
            fs::remove(path, ec);
            return fail(why);
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    return path;
}

}  // namespace orv
