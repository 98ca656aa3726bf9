/*
 * String helpers for case handling, searching, replacement, percent and XML escaping, and tag
 * stripping. Case-aware work converts UTF-8 to ICU UnicodeString and back and maps case with the
 * root locale, so results do not depend on the process locale. Byte-level helpers work directly on
 * std::string. The anonymous helpers are shared by several public methods: stringByURLEncoding
 * chains decoding into percent escaping, and both tag strippers end in trimmed().
 */
#include "OVLCommon/OVLStringAdditions.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>

#include "platform/PeerInput.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace {

// Scanning resumes after each hit and reads only the original text, so inserted text is never
// rescanned: replacing "a" with "aa" in "aa" gives "aaaa". An empty target returns at once,
// because find("") would match at every position.
void replaceAll(std::string& text, const std::string& target, const std::string& replacement) {
    if (target.empty()) return;
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(target, pos)) != std::string::npos; pos = hit + target.size()) {
        out.append(text, pos, hit - pos);
        out.append(replacement);
    }
    out.append(text, pos, std::string::npos);
    text.swap(out);
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Only the six ASCII white-space characters count; bytes above 0x7F never match, so UTF-8
// sequences at the ends are kept whole.
bool isSpaceOrLineEnd(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool OVLStringAdditions::isValidUTF8(std::string_view s) { return platform::isValidUTF8(s); }

std::string OVLStringAdditions::trimmed(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isSpaceOrLineEnd(text[b])) ++b;
    while (e > b && isSpaceOrLineEnd(text[e - 1])) --e;
    // When the text is all white space, b meets e and the result is empty.
    return std::string(text.substr(b, e - b));
}

bool OVLStringAdditions::containsString(std::string_view text, std::string_view needle, bool caseSensitive) {
    if (needle.empty()) return false;
    if (caseSensitive) return text.find(needle) != std::string_view::npos;
    icu::UnicodeString t = unicode(text);
    icu::UnicodeString n = unicode(needle);
    // Both sides are case-folded before the search, so "Straße" contains "SS" when the search is
    // case-insensitive.
    t.foldCase();
    n.foldCase();
    return t.indexOf(n) >= 0;
}

std::string OVLStringAdditions::uppercaseString(std::string_view text) {
    // The root locale keeps the mapping locale-independent: "i" becomes "I" even where Turkish
    // rules would give a dotted capital.
    return utf8(unicode(text).toUpper(icu::Locale::getRoot()));
}

std::string OVLStringAdditions::lowercaseString(std::string_view text) {
    return utf8(unicode(text).toLower(icu::Locale::getRoot()));
}

bool OVLStringAdditions::isEqualIgnoringCase(std::string_view a, std::string_view b) {
    // Header names and keys are ASCII: compare those without converting them (the server
    // asks this for every header of every request).
    const auto ascii = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // This fast path compares the byte lengths first and lowers only A to Z, so "Content-Type"
    // equals "content-type" without any ICU conversion.
    if (ascii(a) && ascii(b)) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
                   return lower(x) == lower(y);
               });
    }
    // Any non-ASCII byte on either side falls through to ICU's full case-folding comparison, where
    // the byte lengths may differ: "STRASSE" equals "straße".
    return unicode(a).caseCompare(unicode(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::string OVLStringAdditions::stringByReplacingOccurrencesOfStrings(
    std::string text, const std::vector<std::string>& targets, const std::vector<std::string>& replacements) {
    // Empty lists are rejected along with mismatched ones, so a call with no pairs throws instead
    // of returning the text unchanged.
    if (targets.empty() || replacements.empty() || targets.size() != replacements.size()) {
        throw std::logic_error("The targets and replacements arrays lengths don't match");
    }
    // For example, targets {"a","b"} with replacements {"b","c"} turn "a" into "c", because the
    // second pair sees the result of the first.
    for (size_t i = 0; i < targets.size(); ++i) replaceAll(text, targets[i], replacements[i]);
    return text;
}

std::optional<std::string> OVLStringAdditions::stringByURLDecoding(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A '%' needs two more characters after it, so a trailing "%4" or a lone "%" rejects the
        // whole text.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = platform::hexValue(text[i + 1]), lo = platform::hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // A negative value from hexValue counts as malformed. Otherwise "%41" gives 4*16+1 = 65,
        // which is 'A'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // The escapes may decode to bytes that are not UTF-8, such as "%FF"; the whole result is then
    // refused.
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

std::string OVLStringAdditions::stringByURLEncoding(const std::string& text) {
    static const std::string_view kLegal =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'();/?:@&=+$,#";
    // Decoding first keeps existing escapes from being escaped twice: "a%20b" decodes to "a b" and
    // comes back as "a%20b" rather than "a%2520b". When decoding fails, as with "100%", the
    // original text is escaped instead and becomes "100%25".
    return stringByAddingPercentEscapes(stringByURLDecoding(text).value_or(text), kLegal);
}

std::string OVLStringAdditions::stringByAddingPercentEscapes(std::string_view text,
                                                             std::string_view allowed) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The text is handled byte by byte, so a multi-byte character gets one escape per byte: "é"
    // becomes "%C3%A9".
    for (unsigned char c : text) {
        if (allowed.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string OVLStringAdditions::stringByXMLBracketsEncoding(const std::string& text) {
    std::string out = text;
    replaceAll(out, "&", "&amp;");
    return out;
}

std::string OVLStringAdditions::stringByXMLEscaping(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // XML has no form for the other control characters, not even escaped: one of
                // them would make the whole document unreadable to the receiver.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                out += c;
        }
    }
    return out;
}

std::string OVLStringAdditions::stringByXMLBracketsDecoding(const std::string& text) {
    std::string out = text;
    // Only "&amp;" is restored; "&lt;" and the other entities stay as they are.
    replaceAll(out, "&amp;", "&");
    return out;
}

// Each "<...>" span is located in the unchanged source, and every occurrence of that exact span in
// the working copy is replaced by a space. For example, "<b>Hi</b>" becomes " Hi " and then "Hi"
// after trimming.
std::optional<std::string> OVLStringAdditions::stringByRemovingHTMLTags(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string& source = *text;
    std::string working = source;
    size_t pos = 0;
    while (pos < source.size()) {
        const size_t open = source.find('<', pos);
        if (open == std::string::npos) break;
        size_t close = source.find('>', open);
        if (close == std::string::npos) close = source.size();
        // Positions come from source, not working, because working changes length as spans are
        // replaced. Replacing all occurrences means a repeated tag is gone after its first
        // sighting.
        replaceAll(working, source.substr(open, close - open) + ">", " ");
        pos = close;
    }
    return trimmed(working);
}

// Collects the text runs between tags, each followed by one space, with the leading white space of
// each run skipped. For example, "x<br>y" gives the runs "x" and "y", so the result is "x y ".
std::string OVLStringAdditions::stringByRemovingHTMLTags2(const std::string& text) {
    std::string result;
    size_t pos = 0;
    while (pos < text.size()) {
        // The scanner skips white space before it reads.
        while (pos < text.size() && isSpaceOrLineEnd(text[pos])) ++pos;
        size_t open = text.find('<', pos);
        if (open == std::string::npos) open = text.size();
        const std::string read = text.substr(pos, open - pos);
        const size_t close = text.find('>', open);
        // When a '<' has no closing '>', the scan jumps to the end, so the text after that '<' is
        // not read.
        pos = close == std::string::npos ? text.size() : close + 1;
        result += read + " ";
    }
    // Trimming removes the final separator space, so "x y " becomes "x y".
    return trimmed(result);
}

}  // namespace orv

namespace orv {

// Walks the text one UTF-8 code point at a time. A kept character is copied as its original bytes;
// any other is escaped byte by byte. For example, "a é!" becomes "a%20é%21": "é" is a letter and
// stays raw.
std::string OVLStringAdditions::stringByAddingPercentEncodingForRFC3986(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKept = "-._~/?";
    std::string out;
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the code point and sets c negative for an ill-formed sequence. The
        // c >= 0 tests then send those bytes to escaping.
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
        const bool alphanumeric =
            c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        if (alphanumeric ||
            (c >= 0 && c < 0x80 && kKept.find(static_cast<char>(c)) != std::string_view::npos)) {
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            continue;
        }
        for (int32_t b = start; b < i; ++b) {
            const auto byte = static_cast<uint8_t>(text[static_cast<size_t>(b)]);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

}  // namespace orv
