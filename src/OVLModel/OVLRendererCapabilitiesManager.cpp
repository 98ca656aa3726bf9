/*
 * Holds the receiver capability tables and decides, for each receiver record, which alias and
 * which table rows apply to it. Lists come from a persisted resource, a cache file, a shipped
 * file, built-in text, Base64 text or an HTTPS download, and capabilitiesList checks each one.
 * File and download lists are first staged in plistDict_, and setDevicesListFromPropertyList
 * builds every applied list into an immutable Tables object published behind tablesMutex_. Readers
 * take a shared snapshot of Tables and resolve an alias from brand rules, then from regex rows
 * keyed on a derived model name, then from fallbacks. ioMutex_ serializes loads, writes and
 * applies, and nested calls take it again while already holding it.
 */
#include "OVLModel/OVLRendererCapabilitiesManager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "OVLCommon/OVLBase64.h"
#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLRendererRegistryLink.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLCommon/OVLResourceManager.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

namespace orv {

namespace fs = std::filesystem;
using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

namespace {

// Key under which the resource manager keeps the last applied list; applyPersistedResource reads
// it and persistAppliedList writes it.
constexpr const char* kPersistedResourceName = "RendererCapabilities";
// Folder under the data directory that holds the cache file and its temporary sibling.
constexpr const char* kSupportFolder = "OVLDLNA";
// The cache file is the first source loadCapabilitiesPList tries.
constexpr const char* kCacheFileName = "capabilities.plist";
// Staging name writeToCachePList writes to and then renames over the cache file.
constexpr const char* kTmpCacheFileName = "tmp_capabilities.plist";
// Shipped copy in the resources directory; it shares its name with the cache file but lives in a
// different folder.
constexpr const char* kBundleFileName = "capabilities.plist";
// When this environment switch is enabled, loadDeviceCapabilities ignores the Base64 text it is
// given but still asks the registry to recheck.
constexpr const char* kLocalSettingsSwitch = "OVLLocalUPnPSettings";

// The tables every usable list carries; a list without them would leave every receiver
// without an alias or controls.
constexpr const char* kRequiredTables[] = {"Aliases", "RendererCapabilities"};
// Tables that may be absent, but if present must be dictionaries; capabilitiesList rejects the
// whole list when any of them has another kind.
constexpr const char* kDictionaryTables[] = {
    "Aliases",
    "AliasesByManufacturer",
    "SequenceDescriptions",
    "RendererSequences",
    "RendererCapabilities",
    "RendererWorkarounds",
    "ActionResponseTimeouts",
    "ExtensionMappings",
    "ContentTypeMappings",
    "KeyValueSettings",
};

// A capabilities list: a dictionary with the required tables, each table of the right kind.
std::optional<ValueDictionary> capabilitiesList(Value value, std::string* error) {
    // A null result means the root is not a dictionary; the pointer points into `value`, which is
    // moved out at the end.
    ValueDictionary* list = value.dictionary();
    // Each failure writes a reason into `*error` and returns nullopt, so `error` must not be null.
    if (!list) {
        *error = "The property list is not a dictionary.";
        return std::nullopt;
    }
    // Presence is checked before kind, so a list that has an Aliases array fails with the "not a
    // dictionary" message rather than the "no table" one.
    for (const char* key : kRequiredTables) {
        if (!list->contains(key)) {
            *error = fmt::format("The property list has no {} table.", key);
            return std::nullopt;
        }
    }
    // A table that is missing passes this loop; only a present table of the wrong kind fails it.
    // For example, KeyValueSettings given as a string rejects the list.
    for (const char* key : kDictionaryTables) {
        if (const Value* table = list->find(key); table && !table->isDictionary()) {
            *error = fmt::format("The {} table is not a dictionary.", key);
            return std::nullopt;
        }
    }
    // Moves the dictionary out of the by-value parameter instead of copying it.
    return std::move(*list);
}

// Two-stage check: the data must parse as a property list of any format, and then it must pass
// capabilitiesList; each stage writes its own reason into `*error`.
std::optional<ValueDictionary> parseCapabilitiesList(std::string_view data, std::string* error) {
    // The parser's own reason is wrapped so the logged message names both the stage and the cause.
    std::string reason;
    auto value = platform::PropertyList::propertyListWithData(data, &reason);
    if (!value) {
        *error = fmt::format("The data is not a readable property list ({}).", reason);
        return std::nullopt;
    }
    return capabilitiesList(std::move(*value), error);
}

// Returns nullopt when the file can't be opened or a read error sets badbit; an empty file yields
// an empty string.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses keep this a variable definition rather than a function declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// Writes the file completely and flushes it to disk; `path` is replaced only by rename.
bool writeFileDurably(const fs::path& path, std::string_view data, std::string* error) {
    // Creates or truncates the file with mode 0644, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    size_t written = 0;
    // Loops because write may store fewer bytes than asked; a write interrupted by a signal is
    // retried.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write or any other error stops the loop, and the size check below then
        // reports failure.
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Success needs every byte written and fsync to succeed, so data that only reached the page
    // cache counts as failure.
    const bool ok = written == data.size() && ::fsync(fd) == 0;
    // Falls back to EIO when errno is zero, so the message is never "Success".
    if (!ok) *error = std::error_code(errno ? errno : EIO, std::generic_category()).message();
    ::close(fd);
    return ok;
}

// Written beside the target and renamed over it, so a reader sees the old or the new file.
bool replaceFileAtomically(const fs::path& path, std::string_view data) {
    // Hidden temporary file in the same folder, for example /dir/capabilities.plist becomes
    // /dir/.capabilities.plist.tmp, so the rename stays within one file system.
    const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
    std::string error;
    // A failed write removes the partial temporary file and leaves the target untouched.
    if (!writeFileDurably(tmp, data, &error)) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}

// Accepts the "version" entry as either a string or a number, turned into text; any other kind, or
// no entry, gives nullopt.
std::optional<std::string> versionOf(const ValueDictionary& list) {
    const Value& version = list["version"];
    if (version.isString() || version.isNumber()) return version.stringValue();
    return std::nullopt;
}

// Log form only; "(null)" also stands for a missing version.
std::string describeVersion(const ValueDictionary& list) { return versionOf(list).value_or("(null)"); }

// Version texts compare with runs of digits taken as numbers ("1.10" > "1.9").
int compareVersions(const std::string& a, const std::string& b) {
    // Walks both texts together: runs of digits compare as numbers, and every other character
    // compares by its byte value.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j]));
        if (digitA && digitB) {
            size_t endA = i, endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
            std::string_view runA(a.data() + i, endA - i), runB(b.data() + j, endB - j);
            while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
            while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
            // After stripping zeros, a longer run is the bigger number; this avoids overflow on
            // any run length. Tracing "1.10" against "1.9": "1" equals "1", "." equals ".", then
            // "10" has two digits and "9" has one, so the result is 1.
            if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
            // Runs of the same length compare lexically, which for digits matches numeric order.
            if (int c = runA.compare(runB); c != 0) return c < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        // A digit against a non-digit also lands here, so "1a" against "12" compares 'a' with '2'
        // by byte.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // When one text is a prefix of the other, the longer one is greater: "1.0" against "1" gives
    // 1.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// ---- text comparisons of alias resolution ----

bool equals(const std::optional<std::string>& field, std::string_view text) {
    // Exact, case-sensitive match; a missing field never matches, and an empty field matches "".
    return field && *field == text;
}

// A present field contains the empty text, so an empty needle returns true for any present field.
bool containsCaseSensitive(const std::optional<std::string>& field, std::string_view text) {
    return field && field->find(text) != std::string::npos;
}

// Both sides are case-folded with ICU, so the comparison works on Unicode text and not just ASCII.
bool containsIgnoringCase(const std::optional<std::string>& field, std::string_view text) {
    if (!field) return false;
    icu::UnicodeString haystack = icu::UnicodeString::fromUTF8(*field);
    icu::UnicodeString needle =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    haystack.foldCase();
    needle.foldCase();
    return haystack.indexOf(needle) >= 0;
}

// Byte prefix test; a field shorter than `text` fails.
bool beginsWith(const std::optional<std::string>& field, std::string_view text) {
    return field && field->compare(0, text.size(), text) == 0;
}

// Uses the root locale, so no language-specific casing rules apply; a missing field stays missing.
std::optional<std::string> upperCased(const std::optional<std::string>& field) {
    if (!field) return std::nullopt;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(*field);
    text.toUpper(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Used where a missing model name and an empty one must be treated alike.
bool isEmptyOrMissing(const std::optional<std::string>& field) { return !field || field->empty(); }

bool hasText(const std::optional<std::string>& field) { return field && !field->empty(); }

// Returns null when the pattern doesn't compile; flags 0 make matching case-sensitive.
std::shared_ptr<const icu::RegexPattern> compilePattern(const std::string& pattern) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    // The shared_ptr takes ownership of the compiled pattern, so rules copied along with Tables
    // share one compiled object.
    std::shared_ptr<const icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

// A search anywhere in the text (anchors only where the pattern has them).
bool patternFound(const icu::RegexPattern& pattern, const std::string& text) {
    // Input longer than kMaxMatchedNameLength UTF-16 units is cut; getChar32Start moves the cut
    // back to a code point boundary so no surrogate pair is split.
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    if (input.length() > OVLRendererCapabilitiesManager::kMaxMatchedNameLength)
        input.truncate(input.getChar32Start(OVLRendererCapabilitiesManager::kMaxMatchedNameLength));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    // Any ICU error while matching counts as no match, not as a failure the caller has to handle.
    if (U_FAILURE(status) || !matcher) return false;
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

// Web addresses the brand rules compare with, in the forms the receivers report.
constexpr const char* kHisenseURL = "http://www.hisense.com";
// Compared with `equals`, so a trailing slash or a change of case makes the rule miss.
constexpr const char* kTCLURL = "http://www.tcl.com";
constexpr const char* kAccessCompanyURL = "http://www.access-company.com/";
constexpr const char* kAwoXURL = "http://www.awox.com";
// A bare host, compared with the exact text of the URL fields.
constexpr const char* kMStarHost = "www.mstarsemi.com";
constexpr const char* kLGURL = "http://www.lge.com";
// Both forms exist because one rule compares the manufacturer URL without the slash and the model
// URL with it.
constexpr const char* kLGURLWithSlash = "http://www.lge.com/";
constexpr const char* kSonyURL = "http://www.sony.net/";

// Aliases that keep the first brand rule in resolveAlias from replacing the record's alias.
constexpr const char* kFireTVAliases[] = {"FireTV", "FireTVOVL", "FireTVOON"};

// One compiled row of Aliases or AliasesByManufacturer, in the order of its table.
struct AliasRule {
    // The source text is kept alongside the compiled form.
    std::string pattern;
    // Never null in a stored rule, because compileRules drops patterns that fail to compile.
    std::shared_ptr<const icu::RegexPattern> regex;
    // For Aliases rows this is an alias string; for AliasesByManufacturer rows it is a dictionary
    // from manufacturer to alias.
    Value target;  // the alias, or manufacturer -> alias
};

}  // namespace

// ---- tables ----

struct OVLRendererCapabilitiesManager::Tables {
    // When supported aliases are set, this holds only the rows whose alias is in that list.
    ValueDictionary aliases;
    ValueDictionary aliasesByManufacturer;
    // Starts as an empty dictionary and every setter replaces it with a non-null one, so
    // sequenceDescriptions() can dereference it without a check.
    std::shared_ptr<const ValueDictionary> sequenceDescriptions = std::make_shared<ValueDictionary>();
    std::vector<AliasRule> aliasRules;         // in the list's key order: the first match wins
    std::vector<AliasRule> manufacturerRules;  // likewise
    // Row tables are keyed by raw model name or by alias; rowForDevice tries both, model name
    // first.
    CapabilityListTable rendererCapabilityLists;
    SequencesTable rendererSequenceLists;
    WorkaroundsTable rendererWorkaroundsLists;
    TimeoutsTable actionResponseTimeouts;
    // nullopt when the applied list has no such table or it isn't a dictionary; aliasRow then
    // returns null for every receiver.
    std::optional<ValueDictionary> extensionMappings;
    std::optional<ValueDictionary> contentTypeMappings;
    std::optional<ValueDictionary> keyValueSettings;

    // Builds the rules in the table's iteration order; a pattern that fails to compile is logged
    // and skipped, so the rules can be fewer than the rows.
    static std::vector<AliasRule> compileRules(const ValueDictionary& table) {
        std::vector<AliasRule> rules;
        for (const auto& [pattern, target] : table) {
            auto regex = compilePattern(pattern);
            if (!regex) {
                OVLLogMessage(
                    nullptr,
                    fmt::format("Capabilities Manager: ignoring unreadable alias pattern: {}", pattern));
                continue;
            }
            rules.push_back({pattern, std::move(regex), target});
        }
        return rules;
    }
};

namespace {

// Copies the table out of the list; a missing or non-dictionary entry becomes nullopt.
std::optional<ValueDictionary> dictionaryOrNull(const ValueDictionary& list, const char* key) {
    if (const ValueDictionary* table = list[key].dictionary()) return *table;
    return std::nullopt;
}

}  // namespace

// ---- creation ----

OVLRendererCapabilitiesManager::Configuration OVLRendererCapabilitiesManager::Configuration::standard() {
    // The default-constructed configuration, so its members take their declared defaults.
    return Configuration();
}

// Builds through a shared_ptr because downloadCapabilitiesPList relies on weak_from_this, which
// needs shared ownership. The persisted list is applied before the manager is returned, so the
// first lookups already have tables.
std::shared_ptr<OVLRendererCapabilitiesManager> OVLRendererCapabilitiesManager::create(Configuration configuration) {
    std::shared_ptr<OVLRendererCapabilitiesManager> manager(
        new OVLRendererCapabilitiesManager(std::move(configuration)));
    // Applying here also calls persistAppliedList, which writes the same list back to the
    // resource.
    manager->applyPersistedResource();
    return manager;
}

OVLRendererCapabilitiesManager::OVLRendererCapabilitiesManager(Configuration configuration)
    : configuration_(std::move(configuration)) {}

OVLRendererCapabilitiesManager::~OVLRendererCapabilitiesManager() = default;

// Restores the list applied at the last run; a missing resource leaves tables_ null until some
// list is applied.
void OVLRendererCapabilitiesManager::applyPersistedResource() {
    std::lock_guard io(ioMutex_);
    auto value = OVLResourceManager::sharedResourceManager().propertyListWithContentsOfResource(
        kPersistedResourceName);
    if (!value) return;
    std::string error;
    // The resource is checked with the same rules as any other source; on failure it is logged and
    // nothing is applied.
    if (auto list = capabilitiesList(std::move(*value), &error))
        setDevicesListFromPropertyList(*list);
    else
        OVLLogMessage(this, fmt::format("PROPERTY LIST PARSE ERROR: {}", error));
}

// The client is guarded by tablesMutex_ because downloadCapabilitiesPList copies it under that
// lock from whatever thread starts a download.
void OVLRendererCapabilitiesManager::setHttpClient(std::shared_ptr<platform::HttpClient> client) {
    std::lock_guard lock(tablesMutex_);
    configuration_.httpClient = std::move(client);
}

// Last-resort list text, used by loadCapabilitiesPList when neither the cache nor the shipped file
// can be loaded.
std::string_view OVLRendererCapabilitiesManager::standardCapabilities() const {
    return OVLStandardCapabilitiesText();
}

// ---- tables access ----

std::shared_ptr<const OVLRendererCapabilitiesManager::Tables> OVLRendererCapabilitiesManager::tables() const {
    // Returns the shared snapshot, which is null until a list has been applied. A caller keeps
    // using its snapshot even after a newer one is published.
    std::lock_guard lock(tablesMutex_);
    return tables_;
}

// Publishing is a pointer swap under the lock; a published Tables is never changed afterwards.
void OVLRendererCapabilitiesManager::replaceTables(std::shared_ptr<const Tables> tables) {
    std::lock_guard lock(tablesMutex_);
    tables_ = std::move(tables);
}

// Copy-on-write edit: copies the current snapshot (or starts empty), lets `change` edit the copy
// and publishes it, so readers never see a half-done edit.
void OVLRendererCapabilitiesManager::editTables(const std::function<void(Tables&)>& change) {
    std::lock_guard io(ioMutex_);  // no apply may slip in between the copy and the swap
    auto current = tables();
    // With no tables yet, the edit starts from an empty Tables, so a single setter publishes
    // tables whose other fields are empty.
    auto edited = current ? std::make_shared<Tables>(*current) : std::make_shared<Tables>();
    change(*edited);
    replaceTables(std::move(edited));
}

// ---- applying a list ----

bool OVLRendererCapabilitiesManager::setDevicesListFromPropertyList(const ValueDictionary& list) {
    // Held for the whole build, so two applies can't interleave. Callers that already hold
    // ioMutex_ take it again here.
    std::lock_guard io(ioMutex_);
    OVLLogMessage(this, fmt::format("Capabilities Manager: Current Capabilities plist version {}",
                                    describeVersion(list)));

    // The supported aliases are copied under tablesMutex_ and then used without holding it.
    std::vector<std::string> supported;
    {
        std::lock_guard lock(tablesMutex_);
        supported = supportedAliases_;
    }
    auto tables = std::make_shared<Tables>();
    const ValueDictionary* aliases = list["Aliases"].dictionary();
    // When some aliases are supported, only rows whose alias is a supported string are kept. For
    // example, with supported {"A"}, the rows {"^X": "A", "^Y": "B"} keep only "^X". Non-string
    // aliases are dropped as well. With no supported aliases, the table is copied whole.
    if (aliases && !supported.empty()) {
        for (const auto& [pattern, alias] : *aliases) {
            const std::string* name = alias.string();
            if (name && std::find(supported.begin(), supported.end(), *name) != supported.end())
                tables->aliases.set(pattern, alias);
        }
    } else if (aliases) {
        tables->aliases = *aliases;
    }
    // Rows keyed by manufacturer are never filtered by supported aliases.
    if (const ValueDictionary* byManufacturer = list["AliasesByManufacturer"].dictionary())
        tables->aliasesByManufacturer = *byManufacturer;
    // Replaced before the sequence rows are built, so each row is built with the descriptions from
    // this same list.
    if (const ValueDictionary* descriptions = list["SequenceDescriptions"].dictionary())
        tables->sequenceDescriptions = std::make_shared<const ValueDictionary>(*descriptions);
    // Rules are compiled from the filtered aliases, so a filtered-out row can never match.
    tables->aliasRules = Tables::compileRules(tables->aliases);
    tables->manufacturerRules = Tables::compileRules(tables->aliasesByManufacturer);

    // A row of the wrong kind gets no object, so its receiver is treated as having no row.
    if (const ValueDictionary* rows = list["RendererSequences"].dictionary()) {
        for (const auto& [key, row] : *rows) {
            if (const ValueDictionary* fields = row.dictionary())
                tables->rendererSequenceLists[key] =
                    std::make_shared<const OVLRendererSequences>(*fields, tables->sequenceDescriptions);
        }
    }
    if (const ValueDictionary* rows = list["RendererCapabilities"].dictionary()) {
        for (const auto& [key, row] : *rows) {
            if (const ValueDictionary* fields = row.dictionary())
                tables->rendererCapabilityLists[key] =
                    std::make_shared<const OVLRendererCapabilityList>(*fields);
        }
    }
    if (const ValueDictionary* rows = list["RendererWorkarounds"].dictionary()) {
        for (const auto& [key, row] : *rows) {
            // Workaround rows are arrays of names, unlike the dictionary rows of the other tables.
            if (const ValueArray* names = row.array())
                tables->rendererWorkaroundsLists[key] =
                    std::make_shared<const OVLRendererWorkarounds>(*names);
        }
    }
    if (const ValueDictionary* rows = list["ActionResponseTimeouts"].dictionary()) {
        for (const auto& [key, row] : *rows) {
            if (const ValueDictionary* fields = row.dictionary())
                tables->actionResponseTimeouts[key] =
                    std::make_shared<const OVLRendererResponseTimeouts>(*fields);
        }
    }
    tables->extensionMappings = dictionaryOrNull(list, "ExtensionMappings");
    tables->contentTypeMappings = dictionaryOrNull(list, "ContentTypeMappings");
    tables->keyValueSettings = dictionaryOrNull(list, "KeyValueSettings");
    // Readers switch to the new tables here in one step; everything before this works on a private
    // object.
    replaceTables(std::move(tables));

    // Reached on every call, so the function reports success whatever the list contained.
    persistAppliedList(list);
    return true;
}

// Writes the list that was just applied, so applyPersistedResource can restore it at the next
// start.
void OVLRendererCapabilitiesManager::persistAppliedList(const ValueDictionary& list) {
    // Failures are ignored: the persisted copy only spares the next start the fallbacks.
    OVLResourceManager::sharedResourceManager().updateResource(kPersistedResourceName, Value(list));
}

// Parses, checks and applies raw property-list data; a parse or check failure is logged, returns
// false and leaves the current tables unchanged.
bool OVLRendererCapabilitiesManager::setDevicesListFromData(std::string_view data) {
    std::lock_guard io(ioMutex_);
    std::string error;
    auto list = parseCapabilitiesList(data, &error);
    if (!list) {
        OVLLogMessage(this, fmt::format("PROPERTY LIST PARSE ERROR: {}", error));
        return false;
    }
    return setDevicesListFromPropertyList(*list);
}

// Decodes the Base64 text, logs the decoded list in full and applies it. Afterwards, with or
// without the local-settings switch and whether or not decoding succeeded, it asks the registry to
// offer refused receivers again.
void OVLRendererCapabilitiesManager::loadDeviceCapabilities(const std::string& base64Text) {
    if (!OVLCommon::EnvironmentVariableEnabled(kLocalSettingsSwitch)) {
        if (auto data = OVLBase64::decode(base64Text)) {
            // The decoded bytes are taken as text, with no check of their encoding.
            const std::string text(data->begin(), data->end());
            OVLLogMessage(this, text);
            if (setDevicesListFromData(text)) OVLLogMessage(this, "Loaded renderer capabilities.");
        } else {
            OVLLogMessage(this, "PROPERTY LIST PARSE ERROR: The renderer capabilities are not Base64 text.");
        }
    }
    // The weak link is copied under registryMutex_ and locked outside it, so the registry call
    // runs without that lock held.
    std::weak_ptr<OVLRendererRegistryLink> registry;
    {
        std::lock_guard lock(registryMutex_);
        registry = registry_;
    }
    // The registry moves the recheck to its own loop.
    if (auto link = registry.lock()) link->recheckUnsupportedDevices();
}

// Kept as a weak reference, so the manager does not keep the registry alive; an expired link makes
// the recheck do nothing.
void OVLRendererCapabilitiesManager::setRegistryLink(std::weak_ptr<OVLRendererRegistryLink> registry) {
    std::lock_guard lock(registryMutex_);
    registry_ = std::move(registry);
}

// ---- files ----

// The folder where the resource manager keeps its user copies.
fs::path OVLRendererCapabilitiesManager::libraryPath() const { return platform::Paths::dataDir(); }

// Creates the folder when it is missing. Failure is only logged, and the path is returned anyway,
// so the file writes that follow fail on their own.
fs::path OVLRendererCapabilitiesManager::libAppSupportPath() const {
    const fs::path path = libraryPath() / kSupportFolder;
    std::error_code ec;
    // Also true when a plain file stands at the path; create_directories then fails, or the second
    // is_directory check catches it.
    if (!fs::is_directory(path, ec)) {
        fs::create_directories(path, ec);
        std::error_code checkError;
        // Checked again after creating, because create_directories may report no error without
        // leaving a directory there.
        if (ec || !fs::is_directory(path, checkError)) {
            OVLLogMessage(
                this,
                fmt::format("Capabilities Manager: Failed to create library app support directory at: {} "
                            "with error: {}",
                            path.string(), ec ? ec.message() : "a file stands there"));
        }
    }
    return path;
}

// Every call may create the support folder, through libAppSupportPath.
fs::path OVLRendererCapabilitiesManager::capListPath() const { return libAppSupportPath() / kCacheFileName; }

fs::path OVLRendererCapabilitiesManager::tmpCapListPath() const {
    return libAppSupportPath() / kTmpCacheFileName;
}

// Reads from the resources directory and never creates it.
fs::path OVLRendererCapabilitiesManager::bundleCapabilitiesPath() const {
    return platform::Paths::resourcesDir() / kBundleFileName;
}

// Stages a checked list in plistDict_ without applying it; callers apply the staged list later
// through plistDict().
bool OVLRendererCapabilitiesManager::parsePlistWithData(std::string_view data) {
    std::string error;
    auto list = parseCapabilitiesList(data, &error);
    if (!list) {
        OVLLogMessage(this, fmt::format("PROPERTY LIST PARSE ERROR: {}", error));
        return false;
    }
    setPlistDict(std::move(*list));
    return true;
}

// A missing file returns false at once, so the caller falls back without logging a parse error.
bool OVLRendererCapabilitiesManager::loadCapabilitiesPListFromPath(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    auto data = readFile(path);
    return data && parsePlistWithData(*data);
}

// Tries the cache, then the shipped file, then the built-in text, and stops at the first that
// loads into plistDict_. If the built-in text fails too, plistDict_ keeps its old value.
void OVLRendererCapabilitiesManager::loadCapabilitiesPList() {
    std::lock_guard io(ioMutex_);
    const fs::path cache = capListPath();
    if (loadCapabilitiesPListFromPath(cache)) {
        OVLLogMessage(this, fmt::format("Capabilities Manager: CapabilitiesPList loaded from cache at: {}",
                                        cache.string()));
        return;
    }
    // On success this also rewrites the cache from the shipped file and loads it, so the next
    // start reads it from the cache.
    if (copyInternalCapabilitiesPList()) return;
    if (parsePlistWithData(standardCapabilities()))
        OVLLogMessage(this, "Capabilities Manager: hard coded CapabilitiesPList loaded (default)");
}

// Copies the shipped file over the cache and loads the cache into plistDict_. It returns the
// shipped path on success and nullopt when any step fails.
std::optional<fs::path> OVLRendererCapabilitiesManager::copyInternalCapabilitiesPList() {
    std::lock_guard io(ioMutex_);
    const fs::path bundle = bundleCapabilitiesPath();
    std::error_code ec;
    const bool exists = fs::is_regular_file(bundle, ec);
    OVLLogMessage(
        this, fmt::format("Capabilities Manager: internalCapPlist: {}", exists ? bundle.string() : "(null)"));
    if (!exists) return std::nullopt;
    // A damaged shipped copy must not replace the cache nor stop the fall-back to the text.
    auto data = readFile(bundle);
    std::string error;
    // Checked before writing, so a damaged shipped file leaves the cache as it was.
    if (!data || !parseCapabilitiesList(*data, &error)) {
        OVLLogMessage(this, fmt::format("PROPERTY LIST PARSE ERROR: {}", data ? error : "unreadable file"));
        return std::nullopt;
    }
    const fs::path cache = capListPath();
    // If the copy fails, the shipped data is not loaded, and the caller falls back to the built-in
    // text.
    if (!replaceFileAtomically(cache, *data)) return std::nullopt;
    OVLLogMessage(this, "Capabilities Manager: Cache updated with internal capabilities.plist");
    // The cache is loaded back from disk rather than from the data in memory, so a bad write shows
    // up here.
    if (!loadCapabilitiesPListFromPath(cache)) return std::nullopt;
    return bundle;
}

// Serializes the list as XML into the temporary file, flushes it to disk and renames it over the
// cache. Null input, an empty path, or a failed write or rename returns false.
bool OVLRendererCapabilitiesManager::writeToCachePList(const ValueDictionary* list) {
    std::lock_guard io(ioMutex_);
    if (!list) return false;
    const fs::path cache = capListPath();
    const fs::path tmp = tmpCapListPath();
    if (cache.empty()) return false;
    std::error_code ec;
    // Removes a temporary file left by an earlier failed run before writing the new one.
    fs::remove(tmp, ec);
    auto data =
        platform::PropertyList::dataWithPropertyList(Value(*list), platform::PropertyList::Format::Xml);
    std::string error;
    // A list that can't be serialized fails the same way as a failed write.
    if (!data ||
        !writeFileDurably(tmp, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()),
                          &error)) {
        fs::remove(tmp, ec);
        OVLLogMessage(this,
                      fmt::format("Capabilities Manager: Failed to write Capabilities plist to cache at: {}",
                                  tmp.string()));
        return false;
    }
    // Renamed over the old cache file, which therefore stays whole when the rename fails.
    fs::rename(tmp, cache, ec);
    if (ec) {
        OVLLogMessage(
            this, fmt::format("Capabilities Manager: Failed to write Capabilities plist to cache Error: {}",
                              ec.message()));
        fs::remove(tmp, ec);
        return false;
    }
    OVLLogMessage(this, fmt::format("Capabilities Manager: Capabilities plist written to cache at: {}",
                                    cache.string()));
    return true;
}

// ---- start-up load and download ----

bool OVLRendererCapabilitiesManager::setDefaultDevicesList() {
    // Held throughout, so a download finishing meanwhile applies its list after this one.
    std::lock_guard io(ioMutex_);
    // Stages a list in plistDict_ before the download starts; the download's reply can't apply
    // anything until this lock is released.
    loadCapabilitiesPList();
    // Only starts the request; its reply comes later through downloadCompleted.
    updateCapabilitiesPList();
    // Applies the staged list. This is false only when nothing was ever staged, because a failed
    // load keeps the earlier plistDict_.
    if (auto list = plistDict()) return setDevicesListFromPropertyList(*list);
    OVLLogMessage(this, "Capabilities Manager: ERROR: NO PROPERTY LIST LOADED ERROR");
    return false;
}

// Kept as a separate entry point; it just starts a download.
void OVLRendererCapabilitiesManager::updateCapabilitiesPList() { downloadCapabilitiesPList(); }

// An address set in the configuration wins; otherwise the settings key is read, and an empty
// string means no address.
std::string OVLRendererCapabilitiesManager::downloadURL() const {
    if (configuration_.capabilitiesURL) return *configuration_.capabilitiesURL;
    return configuration_.settings ? configuration_.settings->stringForKey(kCapabilitiesURLKey).value_or("") : "";
}

bool OVLRendererCapabilitiesManager::isDownloadAddressAllowed(const std::string& url) const {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    if (parsed->scheme_id() == boost::urls::scheme::https) return !parsed->encoded_host().empty();
    return configuration_.allowPlainHttpToLoopback && parsed->scheme_id() == boost::urls::scheme::http &&
           std::string_view(parsed->encoded_host()) == "127.0.0.1";
}

namespace {
// Scheme, host and path only: the query may carry keys.
std::string addressForLog(const std::string& url) {
    // Rebuilt from scheme, host with port, and path, so user info, the query and the fragment
    // never reach the log.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "(unreadable address)";
    return fmt::format("{}://{}{}", std::string_view(parsed->scheme()),
                       std::string_view(parsed->encoded_host_and_port()),
                       std::string_view(parsed->encoded_path()));
}
}  // namespace

// Checks, in order, that an address is set, that it is allowed, and that there is a client; any
// failed check logs and returns without sending.
void OVLRendererCapabilitiesManager::downloadCapabilitiesPList() {
    const std::string url = downloadURL();
    if (url.empty()) {
        OVLLogMessage(this,
                      "Capabilities Manager: no capabilities download address is set, download skipped");
        return;
    }
    if (!isDownloadAddressAllowed(url)) {
        OVLLogMessage(this, fmt::format("Capabilities Manager: download refused, not an HTTPS address: {}",
                                        addressForLog(url)));
        return;
    }
    std::shared_ptr<platform::HttpClient> client;
    {
        std::lock_guard lock(tablesMutex_);
        // Copied under the lock, so a concurrent setHttpClient can't swap the client while it is
        // being used.
        client = configuration_.httpClient;
    }
    if (!client) {
        OVLLogMessage(this, "Capabilities Manager: no HTTP client, download skipped");
        return;
    }
    platform::HttpRequest request;
    request.url = url;
    // Caps the reply size the client accepts.
    request.maxResponseBytes = kMaxDownloadBytes;
    // The callback holds only a weak reference, so a manager destroyed before the reply arrives
    // just drops it.
    client->send(std::move(request), [weak = weak_from_this()](platform::HttpResponse response) {
        if (auto self = weak.lock()) self->downloadCompleted(response);
    });
}

// Runs when the reply arrives and serializes with every other load through ioMutex_.
void OVLRendererCapabilitiesManager::downloadCompleted(const platform::HttpResponse& response) {
    std::lock_guard io(ioMutex_);
    if (!response.transportOk() || !response.isSuccess()) {
        // An error page is no list: only a 2xx answer is read.
        const std::string error =
            response.transportOk() ? fmt::format("HTTP status {}", response.status) : response.error;
        OVLLogMessage(
            this,
            fmt::format("Capabilities Manager: Failed to download Capabilities plist with error: {}", error));
        return;
    }
    // The final address after redirects must pass the same check as the first one; an empty
    // effectiveUrl is taken to mean there was no redirect.
    if (!response.effectiveUrl.empty() && !isDownloadAddressAllowed(response.effectiveUrl)) {
        OVLLogMessage(
            this, fmt::format("Capabilities Manager: download refused, redirected to a non-HTTPS address: {}",
                              addressForLog(response.effectiveUrl)));
        return;
    }
    // An empty 2xx body is logged and ignored rather than parsed.
    if (response.body.empty()) {
        OVLLogMessage(this, "Capabilities Manager: Capabilities plist downloaded data = nil");
        return;
    }
    OVLLogMessage(this, fmt::format("Capabilities Manager: Capabilities plist downloaded {} bytes",
                                    response.body.size()));
    std::string error;
    // The body bytes are viewed as text without copying.
    auto list = parseCapabilitiesList(
        std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()), &error);
    if (!list) {
        OVLLogMessage(this,
                      fmt::format("Capabilities Manager: DOWNLOADED PROPERTY LIST PARSE ERROR: {}", error));
        return;
    }
    OVLLogMessage(this, fmt::format("Capabilities Manager: Downloaded Capabilities plist version {}",
                                    describeVersion(*list)));
    // Writes the cache only when the download is newer than the shipped file. Reloading goes
    // through the cache, so what is applied is the list just written and read back.
    if (isDownloadedCapPlistNew(*list) && writeToCachePList(&*list)) {
        OVLLogMessage(this, "Capabilities Manager: Cache updated with download Capabilities plist");
        loadCapabilitiesPList();
        if (auto applied = plistDict()) setDevicesListFromPropertyList(*applied);
    }
}

// Also has side effects: it rewrites the cache from the shipped file and stages it. When the
// download is not newer, the shipped list is applied here.
bool OVLRendererCapabilitiesManager::isDownloadedCapPlistNew(const ValueDictionary& downloaded) {
    std::lock_guard io(ioMutex_);
    // If the shipped file can't be copied in, the download counts as new, and the caller writes it
    // into the cache.
    if (!copyInternalCapabilitiesPList()) return true;
    auto internal = plistDict();
    const ValueDictionary internalList = internal ? *internal : ValueDictionary();
    OVLLogMessage(
        this, fmt::format("Capabilities Manager: Internal plist version: [{}] Downloaded plist version: [{}]",
                          describeVersion(internalList), describeVersion(downloaded)));
    const auto internalVersion = versionOf(internalList);
    const auto downloadedVersion = versionOf(downloaded);
    // A missing version on either side counts as not newer, and so does an equal one. For example,
    // "2.3" against "2.10" is newer, but "2.3" against "2.3" is not.
    if (!internalVersion || !downloadedVersion ||
        compareVersions(*internalVersion, *downloadedVersion) >= 0) {
        OVLLogMessage(this,
                      "Capabilities Manager: Internal plist version is greater than or equal to Downloaded "
                      "plist version");
        // Applying the staged list here means a download that isn't newer still leaves the shipped
        // list in effect.
        setDevicesListFromPropertyList(internalList);
        return false;
    }
    OVLLogMessage(this,
                  "Capabilities Manager: Downloaded plist version is greater than Internal plist version");
    return true;
}

// The alias filter in setDevicesListFromPropertyList uses this list only at the next apply, but
// isMediaRendererSupported uses it at once.
void OVLRendererCapabilitiesManager::setSupportedAliases(std::vector<std::string> aliases) {
    std::lock_guard lock(tablesMutex_);
    supportedAliases_ = std::move(aliases);
}

// An empty list means every receiver with an alias is supported.
bool OVLRendererCapabilitiesManager::isMediaRendererSupportLimited() const {
    std::lock_guard lock(tablesMutex_);
    return !supportedAliases_.empty();
}

// ---- alias resolution ----

namespace {
// Aliases a record keeps whatever else it reports.
const std::vector<std::string> kValidAliases = {"ROKU"};
}  // namespace

// The fields the rules read, taken from the record once, so that the rules see one state of
// it while a finder may be updating it. A missing field never equals or contains anything;
// an empty one is present.
struct OVLRendererCapabilitiesManager::DeviceFields {
    // Stays mutable while resolveAlias runs; brand rules write into it and it is written back to
    // the device afterwards.
    std::optional<std::string> alias;
    std::optional<std::string> friendlyName;
    std::optional<std::string> manufacturer;
    std::optional<std::string> manufacturerURL;
    std::optional<std::string> modelName;
    std::optional<std::string> modelNumber;
    std::optional<std::string> modelDescription;
    std::optional<std::string> modelURL;

    // Reads each getter once, so every rule sees the same values even if the record changes during
    // resolution.
    static DeviceFields of(const OVLRendererDevice& device) {
        return {
            device.alias(),     device.friendlyName(), device.manufacturer(),     device.manufacturerURL(),
            device.modelName(), device.modelNumber(),  device.modelDescription(), device.modelURL()};
    }
};

// Returns a copy of the aliases resolveAlias returns unchanged.
std::vector<std::string> OVLRendererCapabilitiesManager::validAliasses() const { return kValidAliases; }

// Reads the record's fields once and derives the model name from that one snapshot.
std::optional<std::string> OVLRendererCapabilitiesManager::modelNameForRendererDevice(
    const OVLRendererDevice& device) const {
    return modelNameFor(DeviceFields::of(device));
}

// Derives the model name that alias tables are matched against. Checks run in order and the first
// hit returns a fixed name; when none hits, the reported model name is returned, which may be
// nullopt or empty.
std::optional<std::string> OVLRendererCapabilitiesManager::modelNameFor(const DeviceFields& d) {
    if (containsIgnoringCase(d.modelDescription, "PHILIPS") || containsIgnoringCase(d.modelURL, "PHILIPS") ||
        containsIgnoringCase(d.manufacturer, "PHILIPS"))
        return "NMR";
    if (containsIgnoringCase(d.modelDescription, "PANASONIC") ||
        containsIgnoringCase(d.modelURL, "PANASONIC") || containsIgnoringCase(d.manufacturer, "PANASONIC") ||
        containsIgnoringCase(d.friendlyName, "PANASONIC"))
        return "Panasonic VIErA";
    // These two rules need exact, case-sensitive values in both fields.
    if (equals(d.modelName, "-") && equals(d.manufacturer, "ACCESS CO.")) return "Panasonic VIErA";
    if (equals(d.modelName, "SmartTV") && equals(d.modelURL, kMStarHost)) return "Panasonic VIErA";
    // Uppercased once here and reused by the checks below, so they work without regard to case.
    const auto upperFriendlyName = upperCased(d.friendlyName);
    if (containsCaseSensitive(upperFriendlyName, "TPVISION")) return "NMR";
    if (upperFriendlyName) {
        // Compiled once, at first use; if it failed to compile, the check is skipped. It is found
        // anywhere in the name, so a friendly name such as "Room 12ABC3456/78" matches.
        static const auto kPhilipsModelPattern = compilePattern("[0-9]{2}[A-Z]{3}[0-9]{4}/[0-9]{2}");
        if (kPhilipsModelPattern && patternFound(*kPhilipsModelPattern, *upperFriendlyName)) return "NMR";
    }
    // These two checks apply only to records with a missing or empty model name.
    if (isEmptyOrMissing(d.modelName)) {
        if (containsIgnoringCase(d.friendlyName, "PHILIPS TV")) return "NMR";
        if (containsIgnoringCase(d.friendlyName, "TV PHILIPS")) return "NMR";
    }
    if (beginsWith(d.modelName, "NFLC SDK") && beginsWith(d.friendlyName, "SHARPTV")) return "AQUOS LC-99Z";
    // A late catch-all: any friendly name that mentions the brand, in any case, gets the fixed
    // name, even though it passed the earlier, narrower checks.
    if (containsCaseSensitive(upperFriendlyName, "PHILIPS")) return "NMR";
    return d.modelName;
}

// Takes one snapshot so the whole resolution sees one version of the tables; the device's alias
// may be updated.
std::optional<std::string> OVLRendererCapabilitiesManager::_aliasForRendererDevice(
    OVLRendererDevice& device) const {
    auto snapshot = tables();
    // With no list applied, brand rules and fallbacks still run against empty tables.
    static const Tables kNoTables;
    return resolveAlias(device, snapshot ? *snapshot : kNoTables);
}

// Public name for the same resolution, which may write the alias into the record.
std::optional<std::string> OVLRendererCapabilitiesManager::aliasForRendererDevice(
    OVLRendererDevice& device) const {
    return _aliasForRendererDevice(device);
}

// Resolves on a snapshot of the record and writes the alias back only when a brand rule changed
// it, so an unchanged alias causes no write.
std::optional<std::string> OVLRendererCapabilitiesManager::resolveAlias(OVLRendererDevice& device,
                                                                        const Tables& tables) const {
    DeviceFields fields = DeviceFields::of(device);
    const auto aliasBefore = fields.alias;
    auto result = resolveAlias(fields, tables);
    // A brand rule's alias is the record's memory: later passes return it at once.
    if (fields.alias != aliasBefore) device.setAlias(fields.alias);
    return result;
}

// Tries, in order: an alias that is always kept, brand rules, the regex tables on the derived
// model name, then text fallbacks. An alias already in the record is returned too, unless a brand
// rule replaces it.
std::optional<std::string> OVLRendererCapabilitiesManager::resolveAlias(DeviceFields& d,
                                                                        const Tables& tables) {
    // An empty alias doesn't count, so "" falls through to the rules.
    if (hasText(d.alias) &&
        std::find(kValidAliases.begin(), kValidAliases.end(), *d.alias) != kValidAliases.end())
        return d.alias;

    // Compares with the current alias, which earlier brand rules may already have replaced.
    auto aliasIs = [&](std::string_view name) { return equals(d.alias, name); };

    // Brand rules: each hit overwrites the alias, so a later rule wins.
    if (equals(d.manufacturer, "Orvanelle BV") &&
        std::none_of(std::begin(kFireTVAliases), std::end(kFireTVAliases), aliasIs))
        d.alias = "ANDROIDTV";
    // Depends on the alias the record already holds, so it fires only on records that came in with
    // "CAST".
    if (aliasIs("CAST") && equals(d.manufacturer, "Google Inc.")) d.alias = "CASTGoogle";
    // Any single field match is enough here; only the last group needs all four fields, with the
    // model name, model number and manufacturer present and empty.
    if (equals(d.modelName, "HisenseRenderer") || equals(d.manufacturer, "Hisense") ||
        equals(d.manufacturerURL, kHisenseURL) || equals(d.modelURL, kHisenseURL) ||
        equals(d.modelName, "Renderer") || equals(d.friendlyName, "Smart TV") ||
        equals(d.modelName, "TVRenderer") ||
        (equals(d.friendlyName, "Living Room TV") && equals(d.modelName, "") && equals(d.modelNumber, "") &&
         equals(d.manufacturer, "")))
        d.alias = "HisenseTV";
    if (equals(d.modelName, "TCL Media Renderer") || equals(d.manufacturer, "TCL") ||
        equals(d.manufacturerURL, kTCLURL) || equals(d.modelURL, kTCLURL) ||
        (equals(d.modelName, "NFLC SDK v1.5") && equals(d.manufacturer, "ACCESS CO., LTD.")) ||
        equals(d.manufacturer, "Novatek"))
        d.alias = "TCLTV";
    if ((equals(d.manufacturer, "ACCESS CO., LTD.") && equals(d.manufacturerURL, kAccessCompanyURL) &&
         equals(d.modelURL, kAccessCompanyURL) && equals(d.modelDescription, "IPI Media Renderer") &&
         equals(d.modelName, "-")) ||
        containsIgnoringCase(d.friendlyName, "TOSHIBA") || containsIgnoringCase(d.modelName, "Toshiba") ||
        equals(d.manufacturer, "TOSHIBA"))
        d.alias = "ToshibaTV";
    // Records whose friendly name mentions that brand in any case are kept out of this rule.
    if (!containsCaseSensitive(upperCased(d.friendlyName), "PHILIPS") && equals(d.modelName, "mediaCTRL") &&
        equals(d.modelURL, kAwoXURL))
        d.alias = "ARCELIK";
    if (equals(d.manufacturerURL, kMStarHost) && equals(d.modelURL, kMStarHost)) d.alias = "SharpTV";
    // Leaves the alias alone when it is already "LGTVNative".
    if ((equals(d.manufacturerURL, kLGURL) || equals(d.modelURL, kLGURLWithSlash) ||
         equals(d.manufacturer, "LG Electronics")) &&
        !aliasIs("LGTVNative"))
        d.alias = "LGDLNATV";
    if (equals(d.manufacturerURL, kSonyURL) || equals(d.manufacturer, "Sony Corporation")) d.alias = "SonyTV";
    // Runs only when no alias is set yet, so it cannot override the rules above.
    if (!hasText(d.alias) && containsIgnoringCase(d.friendlyName, "OLED")) {
        // The position is searched case-sensitively: "55oled803/12" passes the test above only.
        const size_t position = d.friendlyName->find("OLED");
        // Needs a '/' after "OLED". For example, "55OLED803/12" finds OLED at 2 and a '/' after
        // position 6, so it passes, while "My OLED TV" does not.
        if (position != std::string::npos && d.friendlyName->find('/', position + 4) != std::string::npos)
            d.alias = "PhilipsTV";
    }
    // Any alias set by a brand rule, or kept from the record, ends resolution here.
    if (hasText(d.alias)) return d.alias;

    // Both regex tables match against the derived model name, not the raw one; with no model name,
    // both are skipped.
    const auto modelName = modelNameFor(d);
    if (modelName) {
        for (const AliasRule& rule : tables.manufacturerRules) {
            // Patterns search anywhere in the name, so a row without anchors can match any part of
            // it.
            if (!patternFound(*rule.regex, *modelName)) continue;
            if (d.manufacturer) {
                // The matching row maps manufacturer to alias, and a missing manufacturer or a
                // non-string value gives no alias from this table.
                if (const std::string* alias = rule.target[*d.manufacturer].string()) return *alias;
            }
            break;  // the first matching row decides
        }
        // Reached even when a manufacturer row matched but gave no alias, because the break only
        // leaves the manufacturer loop.
        for (const AliasRule& rule : tables.aliasRules) {
            if (!patternFound(*rule.regex, *modelName)) continue;
            // A matching row whose value isn't a string stops the search, so later rows are never
            // tried.
            if (const std::string* alias = rule.target.string()) return *alias;
            break;
        }
    }

    // Fallbacks, tried only when no table row decided; the first hit wins.
    if (containsIgnoringCase(d.manufacturer, "Panasonic")) return "PanasonicTV";
    if (containsIgnoringCase(d.friendlyName, "Panasonic")) return "PanasonicTV";
    if (containsIgnoringCase(d.manufacturer, "SAMSUNGTV")) return "SamsungTV";
    if (containsIgnoringCase(d.manufacturer, "Sony")) return "SonyTV";
    if (equals(d.modelDescription, "IPI Media Renderer")) return "IPIMediaRenderer";
    // No alias: isMediaRendererSupported then reports the receiver unsupported, and aliasRow finds
    // no row.
    return std::nullopt;
}

// ---- lookups ----

template <class Table>
typename Table::mapped_type OVLRendererCapabilitiesManager::rowForDevice(const Table Tables::*table,
                                                                         OVLRendererDevice& device) const {
    // One snapshot serves both lookups, so the model-name lookup and the alias lookup read the
    // same tables.
    auto snapshot = tables();
    if (!snapshot) return nullptr;
    const Table& rows = (*snapshot).*table;
    // The raw reported model name is tried first, so a row keyed by model name wins over the alias
    // row. For example, with rows "XR-1" and "TVA", a record with model "XR-1" and alias "TVA"
    // gets the "XR-1" row.
    if (const auto modelName = device.modelName()) {
        if (auto it = rows.find(*modelName); it != rows.end()) return it->second;
    }
    // Only reached when no model-name row exists; resolving may write the alias into the record.
    if (auto alias = resolveAlias(device, *snapshot)) {
        if (auto it = rows.find(*alias); it != rows.end()) return it->second;
    }
    return nullptr;
}

// Null when neither the model name nor the alias has a row, or when no list has been applied yet.
std::shared_ptr<const OVLRendererCapabilityList> OVLRendererCapabilitiesManager::getCapabilitiesForDevice(
    OVLRendererDevice& device) const {
    return rowForDevice(&Tables::rendererCapabilityLists, device);
}

std::shared_ptr<const OVLRendererSequences> OVLRendererCapabilitiesManager::getSequencesForDevice(
    OVLRendererDevice& device) const {
    return rowForDevice(&Tables::rendererSequenceLists, device);
}

std::shared_ptr<const OVLRendererWorkarounds> OVLRendererCapabilitiesManager::getWorkaroundsForDevice(
    OVLRendererDevice& device) const {
    return rowForDevice(&Tables::rendererWorkaroundsLists, device);
}

std::shared_ptr<const OVLRendererResponseTimeouts>
OVLRendererCapabilitiesManager::getResponseTimeoutsForDevice(OVLRendererDevice& device) const {
    return rowForDevice(&Tables::actionResponseTimeouts, device);
}

// Looks a row up by resolved alias only; a missing table, a missing alias or a non-dictionary row
// gives null.
const ValueDictionary* OVLRendererCapabilitiesManager::aliasRow(
    const std::optional<ValueDictionary> Tables::*table, const Tables& tables,
    OVLRendererDevice& device) const {
    const auto& rows = tables.*table;
    if (!rows) return nullptr;
    auto alias = resolveAlias(device, tables);
    if (!alias) return nullptr;
    // The returned pointer points into `tables`, so it is valid only while the caller's snapshot
    // lives.
    return (*rows)[*alias].dictionary();
}

std::optional<ValueDictionary> OVLRendererCapabilitiesManager::keyValueSettingsForDevice(
    OVLRendererDevice& device) const {
    auto snapshot = tables();
    if (!snapshot) return std::nullopt;
    // The row is copied out before the snapshot is released.
    if (const ValueDictionary* row = aliasRow(&Tables::keyValueSettings, *snapshot, device)) return *row;
    return std::nullopt;
}

// Appends a second extension when the row maps the lowercased extension, so "movie.MKV" with
// {"mkv": "mp4"} becomes "movie.MKV.mp4" and the original extension stays in place.
std::string OVLRendererCapabilitiesManager::mappedPath(const std::string& path,
                                                       OVLRendererDevice& device) const {
    auto snapshot = tables();
    if (!snapshot) return path;
    const ValueDictionary* row = aliasRow(&Tables::extensionMappings, *snapshot, device);
    if (!row) return path;
    const fs::path asPath(path);
    // A path without an extension looks up the "" key.
    std::string extension = asPath.has_extension() ? asPath.extension().string().substr(1) : "";
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string* mapped = (*row)[extension].string();
    // An empty mapping, or one equal to the extension, leaves the path as it was.
    if (!mapped || mapped->empty() || *mapped == extension) return path;
    return path + "." + *mapped;
}

// Looks the type up exactly as given, with case counting; a missing or non-string mapping returns
// the input.
std::string OVLRendererCapabilitiesManager::mappedContentType(const std::string& contentType,
                                                              OVLRendererDevice& device) const {
    auto snapshot = tables();
    if (!snapshot) return contentType;
    const ValueDictionary* row = aliasRow(&Tables::contentTypeMappings, *snapshot, device);
    if (!row) return contentType;
    const std::string* mapped = (*row)[contentType].string();
    return mapped && *mapped != contentType ? *mapped : contentType;
}

// True when the row has the key, whatever its value, even where mappedContentType would leave the
// type unchanged.
bool OVLRendererCapabilitiesManager::isContentTypeMapped(const std::string& contentType,
                                                         OVLRendererDevice& device) const {
    auto snapshot = tables();
    if (!snapshot) return false;
    const ValueDictionary* row = aliasRow(&Tables::contentTypeMappings, *snapshot, device);
    return row && row->contains(contentType);
}

// Stores the resolved alias on the record even when it is null, which clears any alias the record
// had before.
bool OVLRendererCapabilitiesManager::isMediaRendererSupported(OVLRendererDevice& device) const {
    auto alias = _aliasForRendererDevice(device);
    device.setAlias(alias);
    OVLLogMessage(this,
                  fmt::format("isMediaRendererSupported alias returned : \"{}\" ", alias.value_or("(null)")));
    if (!alias) return false;
    // Supported when no support list is set, or when the alias is in it.
    std::lock_guard lock(tablesMutex_);
    return supportedAliases_.empty() ||
           std::find(supportedAliases_.begin(), supportedAliases_.end(), *alias) != supportedAliases_.end();
}

// Works only for receivers whose kind sets the content-features flag; for any other receiver both
// outputs stay untouched.
void OVLRendererCapabilitiesManager::getContentType(std::string* contentType,
                                                    std::optional<std::string>* contentFeatures,
                                                    const std::string& forContentType,
                                                    OVLRendererDevice& device) const {
    if (!OVLReceiverKinds::kind(aliasForRendererDevice(device)).usesSharpContentFeatures) return;
    std::string type = mappedContentType(forContentType, device);
    // The mapped type is normalized first, so a mapping to "video/x-msvideo" ends up as
    // "video/avi" with that type's features.
    if (type == "video/x-msvideo") type = "video/avi";
    std::optional<std::string> features;
    if (type == "video/mp4")
        features =
            "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
            "01700000000000000000000000000000";
    else if (type == "audio/mp4")
        features = "";
    else if (type == "audio/mpeg")
        features =
            "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
    else if (type == "image/jpeg")
        features = "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000";
    else if (type == "video/avi")
        features = "DLNA.ORG_OP=01";
    // Either output may be null; only the non-null ones are written.
    if (contentType) *contentType = type;
    if (contentFeatures) *contentFeatures = features;
}

// ---- accessors ----

ValueDictionary OVLRendererCapabilitiesManager::aliases() const {
    // Returns a copy, so the caller's changes never reach the published tables.
    auto snapshot = tables();
    return snapshot ? snapshot->aliases : ValueDictionary();
}

// Recompiles the rules with the new table so the rules always match the aliases they came from;
// the supported-alias filter is not applied here.
void OVLRendererCapabilitiesManager::setAliases(ValueDictionary aliases) {
    editTables([&](Tables& t) {
        t.aliases = std::move(aliases);
        t.aliasRules = Tables::compileRules(t.aliases);
    });
}

// An empty dictionary stands both for no list and for an empty table.
ValueDictionary OVLRendererCapabilitiesManager::aliasesByManufacturer() const {
    auto snapshot = tables();
    return snapshot ? snapshot->aliasesByManufacturer : ValueDictionary();
}

// Recompiles the manufacturer rules in the same edit, so readers never see the new table with the
// old rules.
void OVLRendererCapabilitiesManager::setAliasesByManufacturer(ValueDictionary aliasesByManufacturer) {
    editTables([&](Tables& t) {
        t.aliasesByManufacturer = std::move(aliasesByManufacturer);
        t.manufacturerRules = Tables::compileRules(t.aliasesByManufacturer);
    });
}

// Safe to dereference, since the descriptions pointer is never null.
ValueDictionary OVLRendererCapabilitiesManager::sequenceDescriptions() const {
    auto snapshot = tables();
    return snapshot ? *snapshot->sequenceDescriptions : ValueDictionary();
}

void OVLRendererCapabilitiesManager::setSequenceDescriptions(ValueDictionary sequenceDescriptions) {
    // Rows built earlier keep the descriptions they were built with, as their shared copy.
    editTables([&](Tables& t) {
        t.sequenceDescriptions = std::make_shared<const ValueDictionary>(std::move(sequenceDescriptions));
    });
}

// Copies the map, whose row pointers stay shared with the snapshot.
OVLRendererCapabilitiesManager::SequencesTable OVLRendererCapabilitiesManager::rendererSequenceLists() const {
    auto snapshot = tables();
    return snapshot ? snapshot->rendererSequenceLists : SequencesTable();
}

// Replaces the whole table; rows not in `lists` are gone after the edit.
void OVLRendererCapabilitiesManager::setRendererSequenceLists(SequencesTable lists) {
    editTables([&](Tables& t) { t.rendererSequenceLists = std::move(lists); });
}

// Copies the map of shared rows out of the current snapshot.
OVLRendererCapabilitiesManager::CapabilityListTable OVLRendererCapabilitiesManager::rendererCapabilityLists()
    const {
    auto snapshot = tables();
    return snapshot ? snapshot->rendererCapabilityLists : CapabilityListTable();
}

// Replaces the whole table; later lookups see only `lists`.
void OVLRendererCapabilitiesManager::setRendererCapabilityLists(CapabilityListTable lists) {
    editTables([&](Tables& t) { t.rendererCapabilityLists = std::move(lists); });
}

// Copies the map; the workaround rows themselves stay shared.
OVLRendererCapabilitiesManager::WorkaroundsTable OVLRendererCapabilitiesManager::rendererWorkaroundsLists()
    const {
    auto snapshot = tables();
    return snapshot ? snapshot->rendererWorkaroundsLists : WorkaroundsTable();
}

// Replaces the whole table in one copy-on-write edit.
void OVLRendererCapabilitiesManager::setRendererWorkaroundsLists(WorkaroundsTable lists) {
    editTables([&](Tables& t) { t.rendererWorkaroundsLists = std::move(lists); });
}

// Copies the map out of the current snapshot.
OVLRendererCapabilitiesManager::TimeoutsTable OVLRendererCapabilitiesManager::actionResponseTimeouts() const {
    auto snapshot = tables();
    return snapshot ? snapshot->actionResponseTimeouts : TimeoutsTable();
}

// Replaces the whole table; later lookups see only `timeouts`.
void OVLRendererCapabilitiesManager::setActionResponseTimeouts(TimeoutsTable timeouts) {
    editTables([&](Tables& t) { t.actionResponseTimeouts = std::move(timeouts); });
}

// The last staged list, which can differ from the published tables until it is applied; nullopt
// until a list is staged.
std::optional<ValueDictionary> OVLRendererCapabilitiesManager::plistDict() const {
    std::lock_guard lock(plistMutex_);
    return plistDict_;
}

// Guarded by its own mutex, so it can be read while an apply holds ioMutex_.
void OVLRendererCapabilitiesManager::setPlistDict(std::optional<ValueDictionary> list) {
    std::lock_guard lock(plistMutex_);
    plistDict_ = std::move(list);
}

}  // namespace orv
