/*
 * Builds a diagnostic report from application and system fields, adds the logger's current logs
 * with secrets and hardware addresses blanked, and saves the result as a gzipped tar archive
 * holding one file. build calls reportText and redacted. writeArchive packs the body with
 * tarWithOneFile and writes it to a newly created file. The redaction rules are compiled once and
 * shared, while each call to redacted makes its own matchers.
 */
#include "app/ui/DiagnosticReport.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/regex.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "OVLCommon/OVLGzipUtility.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLVersionInfo.h"
#include "app/engine/AppDelegate.h"
#include "app/engine/MainBundle.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBuildIDKey = "ZEZBuildID";
// A line longer than this (64 KiB) is dropped whole instead of being redacted.
constexpr size_t kMaxRedactedLineBytes = 64 * 1024;

struct RedactionRule {
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString replacement;
    // The rule runs only on lines that hold one of these (lower case): most lines hold none,
    // and the matcher is slow.
    std::vector<std::string> needles;
};

// Needles for the name=value rule. Each is a lower-case part of one of that rule's name
// alternatives, so a line holding none of them cannot match.
const std::vector<std::string> kSecretNames = {"token", "key",  "secret",    "passw", "pin",
                                               "session", "auth", "signature", "serial"};

// ICU's matcher keeps its backtracking state on the heap with a limit, so a huge token in
// a log cannot overflow the stack; the possessive quantifiers keep that state small anyway.
const std::vector<RedactionRule>& redactionRules() {
    // The function-local static compiles the rules once, and C++ makes that first use thread-safe;
    // a pattern that fails to compile aborts the process.
    static const std::vector<RedactionRule> rules = [] {
        struct Source {
            const char* pattern;
            uint32_t flags;
            const char* replacement;
            std::vector<std::string> needles;
        };
        // For example, "token=abc123&x=1" becomes "token=[redacted]&x=1", because the value stops
        // at whitespace, quotes, &, commas, semicolons or closing brackets. "00:1a:2b:3c:4d:5e"
        // becomes "xx:xx:xx:xx:xx:xx"; the back-reference requires one separator throughout.
        const Source sources[] = {
            // "Bearer <credential>" wherever it stands.
            {R"re(\b(Bearer|Basic)[ \t]++[A-Za-z0-9._~+/=-]++)re", UREGEX_CASE_INSENSITIVE, "$1 [redacted]",
             {"bearer", "basic"}},
            // "name=value", "name: value", "\"name\": \"value\"" for names that carry secrets or
            // device identities; the name stays so the line still reads.
            {R"re((?<![A-Za-z0-9_.-])([A-Za-z0-9_.-]*(?:token|key|secret|passw(?:or)?d|pin|session[_-]?id|auth(?:orization)?|signature|serial(?:number)?)["']?[ \t]*+[:=][ \t]*+["']?)[^\s"'&,;})\]]++)re",
             UREGEX_CASE_INSENSITIVE, "$1[redacted]", kSecretNames},
            // Hardware addresses, with either separator.
            {R"re(\b[0-9A-Fa-f]{2}([:-])(?:[0-9A-Fa-f]{2}\1){4}[0-9A-Fa-f]{2}\b)re", 0, "xx$1xx$1xx$1xx$1xx$1xx", {}},
        };
        std::vector<RedactionRule> compiled;
        for (const auto& source : sources) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError{};
            std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(source.pattern), source.flags, parseError, status));
            if (U_FAILURE(status) || !pattern) std::abort();  // a fault in the patterns above
            compiled.push_back(
                {std::move(pattern), icu::UnicodeString::fromUTF8(source.replacement), source.needles});
        }
        return compiled;
    }();
    return rules;
}

// With width 8 and value 0600 the field becomes "0000600" and a NUL.
void putOctal(char* field, size_t width, uint64_t value) {
    // Octal digits, NUL-terminated, right-aligned with leading zeros.
    const std::string text = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(field, text.data(), width - 1);
    field[width - 1] = '\0';
}

// One ustar member followed by the end-of-archive blocks.
std::string tarWithOneFile(const std::string& name, const std::string& content, time_t mtime) {
    // Fills the fields at their ustar offsets: the name (at most 99 bytes, the rest NUL), mode
    // 0600, uid and gid 0, size, mtime with negative times clamped to 0, type '0' for a regular
    // file, and the magic and version.
    std::array<char, 512> header{};
    std::memcpy(header.data(), name.data(), std::min<size_t>(name.size(), 99));
    putOctal(&header[100], 8, 0600);
    putOctal(&header[108], 8, 0);
    putOctal(&header[116], 8, 0);
    putOctal(&header[124], 12, content.size());
    putOctal(&header[136], 12, static_cast<uint64_t>(std::max<time_t>(mtime, 0)));
    // The checksum is summed with its own field set to eight spaces, as the tar format requires.
    // It is then written as six octal digits, a NUL and a space.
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
    // The content is padded to a 512-byte boundary, so 700 bytes get 324 zeros, and two zero
    // blocks then end the archive.
    tar.append((512 - content.size() % 512) % 512, '\0');
    tar.append(1024, '\0');
    return tar;
}

}  // namespace

// The build ID falls back to the version-info revision, or to empty, when the bundle has none.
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

// The operating-system line is left out when no version is known. The description and the system
// information follow verbatim under their own headings.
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

// Works line by line and keeps the line breaks. Each line is converted to UTF-16 once and passed
// through every rule whose needles appear in a byte-wise lower-cased copy; rules without needles
// always run. Each rule works on the previous rule's output.
std::string DiagnosticReport::redacted(std::string_view logText) {
    const auto& rules = redactionRules();
    std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
    for (const auto& rule : rules) {
        UErrorCode status = U_ZERO_ERROR;
        matchers.emplace_back(rule.pattern->matcher(status));
        // If a matcher cannot be made, the whole log text is replaced by a notice instead of being
        // passed on unredacted.
        if (U_FAILURE(status)) return "[the logs could not be redacted and are left out]\n";
    }
    std::string out;
    out.reserve(logText.size());
    size_t start = 0;
    while (start < logText.size()) {
        size_t end = logText.find('\n', start);
        const bool lineFeed = end != std::string_view::npos;
        if (!lineFeed) end = logText.size();
        if (end - start > kMaxRedactedLineBytes) {
            // The matcher gives up silently on lines of some hundred kilobytes: such a line
            // could keep a secret, so it stays out.
            out += fmt::format("[a line of {} bytes left out]", end - start);
            if (lineFeed) out += '\n';
            // A text that ends in a line feed ends the loop here, so no empty last line is added.
            start = end + 1;
            continue;
        }
        const std::string_view text = logText.substr(start, end - start);
        std::string lower(text);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        icu::UnicodeString line =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        for (size_t i = 0; i < rules.size(); ++i) {
            const auto& needles = rules[i].needles;
            if (!needles.empty() && std::none_of(needles.begin(), needles.end(), [&](const std::string& needle) {
                    return lower.find(needle) != std::string::npos;
                }))
                continue;
            UErrorCode status = U_ZERO_ERROR;
            matchers[i]->reset(line);
            icu::UnicodeString replaced = matchers[i]->replaceAll(rules[i].replacement, status);
            // A line the rules cannot be run on might hold anything: it stays out.
            if (U_FAILURE(status)) {
                line = icu::UnicodeString::fromUTF8("[line left out]");
                break;
            }
            line = std::move(replaced);
        }
        line.toUTF8String(out);
        if (lineFeed) out += '\n';
        start = end + 1;
    }
    return out;
}

DiagnosticReport DiagnosticReport::build(OVLLogger& logger, const Fields& fields) {
    DiagnosticReport result;
    result.email = fields.email;
    result.report = reportText(fields);
    const std::string emailField = OVLLogger::uploadEmailField(fields.email);
    // The logger's own upload layout; only the logs after the report are blanked, the
    // report stays as the user wrote it.
    const std::string whole = logger.currentLogData(emailField, result.report);
    const std::string head = fmt::format("\n>>>> Problem description from user {} :\n\n{}", emailField, result.report);
    // When the logger's data does not begin with exactly this head, the whole text, report
    // included, goes through redaction.
    if (whole.compare(0, head.size(), head) == 0)
        result.body = head + redacted(std::string_view(whole).substr(head.size()));
    else
        result.body = redacted(whole);
    return result;
}

// Names the file from the local time to the second. On failure it sets *error when error is
// non-null and returns nothing. Errors from creating the folder are ignored, and open reports any
// failure that matters.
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
    // write may write fewer bytes than asked, so the loop goes on from where it stopped and
    // retries on EINTR. On any other failure, or on a zero-byte write, the partial file is
    // removed.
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
    // A failing close is reported as an error, but the file is left in place.
    if (::close(fd) != 0) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    return path;
}

}  // namespace orv
