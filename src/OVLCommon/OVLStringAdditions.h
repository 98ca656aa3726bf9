#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// String helpers of the SDK.
class OVLStringAdditions {
public:
    // True when `needle` occurs in `text`; case-insensitive search folds case as the
    // platform's localized comparison does. An empty needle is never found.
    static bool containsString(std::string_view text, std::string_view needle, bool caseSensitive);
    // Case mapping and comparison by the Unicode rules, the same in every locale, as the
    // platform's strings do them.
    static std::string uppercaseString(std::string_view text);
    static std::string lowercaseString(std::string_view text);
    static bool isEqualIgnoringCase(std::string_view a, std::string_view b);
    // Replaces the targets by the replacements at the same index, pair after pair (later pairs
    // see earlier results). Throws std::logic_error when either list is empty or their lengths
    // differ. An empty target replaces nothing.
    static std::string stringByReplacingOccurrencesOfStrings(std::string text, const std::vector<std::string>& targets,
                                                             const std::vector<std::string>& replacements);
    // Removes percent escapes, then escapes, as UTF-8, what is not legal in a URL; reserved
    // characters stay as they are.
    static std::string stringByURLEncoding(const std::string& text);
    // Every byte of the text outside `allowed` becomes "%XX" with capital hex digits.
    static std::string stringByAddingPercentEscapes(std::string_view text, std::string_view allowed);
    // Percent-encodes (UTF-8 bytes as "%XX") every character but Unicode letters, marks and
    // digits and "-._~/?".
    static std::string stringByAddingPercentEncodingForRFC3986(std::string_view text);
    // Empty when an escape is malformed or the bytes are not UTF-8.
    static std::optional<std::string> stringByURLDecoding(const std::string& text);
    static std::string stringByXMLBracketsEncoding(const std::string& text);  // "&" -> "&amp;" only
    // All five XML special characters as entities, for text and attribute values.
    static std::string stringByXMLEscaping(const std::string& text);
    static std::string stringByXMLBracketsDecoding(const std::string& text);  // "&amp;" -> "&" only
    static std::optional<std::string> stringByRemovingHTMLTags(const std::optional<std::string>& text);
    static std::string stringByRemovingHTMLTags2(const std::string& text);

    static bool isValidUTF8(std::string_view bytes);
    // White space and line ends removed at both ends.
    static std::string trimmed(std::string_view text);
};

}  // namespace orv
