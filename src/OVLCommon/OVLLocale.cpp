/*
 * Looks up UI strings in per-language JSON tables and fills in placeholders. It can also shorten
 * one substituted value so that the text fits a length limit. The current locale and language are
 * fixed to "en". Lengths for the limit are counted in UTF-16 units through ICU, not in bytes.
 */
#include "OVLCommon/OVLLocale.h"

#include <unicode/unistr.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "OVLCommon/OVLStringAdditions.h"
#include "platform/Paths.h"

namespace orv {

namespace {

// Lengths count UTF-16 units, as the platform's strings do.
int32_t length16(const std::string& s) { return icu::UnicodeString::fromUTF8(s).length(); }

// Keeps the first `units` UTF-16 units of s and converts them back to UTF-8.
std::string prefix16(const std::string& s, int32_t units) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).tempSubString(0, units).toUTF8String(out);
    return out;
}

}  // namespace

std::string OVLLocale::GetCurrentLocale() { return "en"; }

std::string OVLLocale::GetCurrentLanguage() { return "en"; }

std::string OVLLocale::GetString(const std::string& key) { return GetStringForLanguage(key, GetCurrentLanguage()); }

std::string OVLLocale::GetStringForLanguage(const std::string& key, const std::string& language) {
    // A language containing "/" or ".." gives "" before any path is built from it.
    if (language.find('/') != std::string::npos || language.find("..") != std::string::npos) return {};
    // The table file is opened and parsed anew on every lookup; nothing is cached.
    std::ifstream in(platform::Paths::resourcesDir() / "strings" / (language + ".json"));
    if (!in) return {};
    // The non-throwing parse gives a discarded value for bad JSON, which is_object then turns
    // away.
    auto table = nlohmann::json::parse(in, nullptr, false);
    if (!table.is_object()) return {};
    auto it = table.find(key);
    // A key holding a number or any other non-string value gives "", as a missing key does.
    return (it != table.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::string OVLLocale::GetFormattedString(const std::string& key, const platform::ValueDictionary& format) {
    // A limit of 0 turns the shortening off.
    return GetFormattedString(key, format, 0, {});
}

std::string OVLLocale::GetFormattedString(const std::string& key, const platform::ValueDictionary& format, int limit,
                                          const std::string& limitPhrase) {
    return FormatText(GetString(key), format, limit, limitPhrase);
}

std::string OVLLocale::FormatText(std::string text, const platform::ValueDictionary& format, int limit,
                                  const std::string& limitPhrase) {
    if (!format.empty()) {
        std::vector<std::string> targets, replacements;
        // Keys become targets in the dictionary's order; how overlapping keys interact is left to
        // stringByReplacingOccurrencesOfStrings.
        for (const auto& [k, v] : format) {
            targets.push_back(k);
            replacements.push_back(v.stringValue());
        }
        text = OVLStringAdditions::stringByReplacingOccurrencesOfStrings(text, targets, replacements);
    }
    const int32_t textLength = length16(text);
    if (limit > 0 && !limitPhrase.empty() && textLength > limit - 3) {
        const platform::Value* phrase = format.find(limitPhrase);
        if (!phrase) return text;
        const std::string value = phrase->stringValue();
        // With limit 20, a 25-unit text and a 10-unit phrase, keep = 10 + (20 - 25 - 4) = 1. The
        // phrase becomes one unit plus "...", and the text becomes 25 - 10 + 4 = 19 units, which
        // is limit - 1.
        const int32_t keep = length16(value) + (limit - textLength - 4);
        if (value.empty() || keep < 0) return text;
        // Every occurrence of the value is replaced, so the target length holds only when the
        // value occurs once.
        text = OVLStringAdditions::stringByReplacingOccurrencesOfStrings(text, {value}, {prefix16(value, keep) + "..."});
    }
    return text;
}

}  // namespace orv
