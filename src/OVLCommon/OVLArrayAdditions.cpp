/*
 * Implements the string helpers: membership by exact or case-insensitive equality, a search for
 * the first regular expression that matches a text, and a one-line quoted rendering of a list.
 * Regular expressions go through ICU, with both pattern and subject converted from UTF-8.
 */
#include "OVLCommon/OVLArrayAdditions.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "OVLCommon/OVLStringAdditions.h"

namespace orv {

bool OVLArrayAdditions::containsStringFromArray(const std::vector<std::string>& list,
                                                const std::vector<std::string>& strings) {
    // An empty `strings` gives false; each string is searched linearly in `list`.
    return std::any_of(strings.begin(), strings.end(),
                       [&](const std::string& s) { return std::find(list.begin(), list.end(), s) != list.end(); });
}

bool OVLArrayAdditions::containsNSString(const std::vector<std::string>& list, const std::string& text,
                                         bool caseSensitive) {
    if (caseSensitive) return std::find(list.begin(), list.end(), text) != list.end();
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) {
        return OVLStringAdditions::isEqualIgnoringCase(e, text);
    });
}

std::optional<std::string> OVLArrayAdditions::firstRegexMatchingString(const std::vector<std::string>& patterns,
                                                                       const std::string& text) {
    // Converted once and shared by every pattern's matcher.
    const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(text);
    for (const auto& p : patterns) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<icu::RegexPattern> pattern(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(p), 0, parseError, status));
        // A pattern that fails to compile is skipped rather than ending the search.
        if (U_FAILURE(status) || !pattern) continue;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
        if (U_FAILURE(status) || !matcher) continue;
        // find looks for a match anywhere in the text, so pattern "b" matches "abc".
        const bool found = matcher->find(status);
        if (U_SUCCESS(status) && found) return p;
    }
    return std::nullopt;
}

std::string OVLArrayAdditions::descriptionsOfItemsInOneLine(const std::vector<std::string>& list) {
    // Elements are quoted but not escaped; an empty list gives "()".
    std::string out = "(";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + list[i] + "\"";
    }
    return out + ")";
}

}  // namespace orv
