/*
 * Exercises the static string helpers of OVLStringAdditions through table-driven cases. These
 * cover substring search with and without case, Unicode case mapping and case-insensitive
 * equality, and ordered pairwise replacement. They also cover URL percent decoding and encoding,
 * ampersand-only XML escaping, HTML tag stripping in two forms, UTF-8 validation and RFC 3986
 * encoding. Each table row runs under SCOPED_TRACE so that a failure names its input.
 */
#include "OVLCommon/OVLStringAdditions.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace orv;
using S = OVLStringAdditions;

TEST(OVLStringAdditions, ContainsWithAndWithoutCase) {
    // Columns are text, needle, case-sensitive flag and expected result. An empty needle and a
    // needle longer than the text both give false, and the case-insensitive match reaches
    // non-ASCII letters such as É.
    const std::tuple<const char*, const char*, bool, bool> kCases[] = {
        {"SamsungTV", "samsung", false, true},
        {"SamsungTV", "samsung", true, false},
        {"SamsungTV", "TV", true, true},
        {"ÉCOLE TV", "école", false, true},
        {"abc", "", false, false},
        {"abc", "abcd", false, false},
    };
    for (const auto& [text, needle, caseSensitive, expected] : kCases) {
        SCOPED_TRACE(std::string(text) + " / " + needle);
        EXPECT_EQ(S::containsString(text, needle, caseSensitive), expected);
    }
}

TEST(OVLStringAdditions, CaseMappingAndComparison) {
    struct Case {
        const char* text;
        const char* upper;
        const char* lower;
    };
    const Case kCases[] = {
        {"SamsungTV", "SAMSUNGTV", "samsungtv"},
        {"video/QuickTime;x=1", "VIDEO/QUICKTIME;X=1", "video/quicktime;x=1"},
        {"École", "ÉCOLE", "école"},
        {"file", "FILE", "file"},  // the same in every locale: no dotted capital I
        {"straße", "STRASSE", "straße"},
        {"", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(S::uppercaseString(c.text), c.upper);
        EXPECT_EQ(S::lowercaseString(c.text), c.lower);
        // Equality ignoring case must hold even where the mapped lengths differ, as with straße
        // against STRASSE.
        EXPECT_TRUE(S::isEqualIgnoringCase(c.text, c.upper));
        EXPECT_TRUE(S::isEqualIgnoringCase(c.lower, c.text));
    }
    // A trailing space or one different letter breaks equality, and an empty string does not match
    // a one-letter one.
    EXPECT_FALSE(S::isEqualIgnoringCase("mp4", "mp4 "));
    EXPECT_FALSE(S::isEqualIgnoringCase("mp4", "m4v"));
    EXPECT_FALSE(S::isEqualIgnoringCase("", "a"));
}

TEST(OVLStringAdditions, ReplacesPairsInOrder) {
    // Pairs are applied one after another over the whole text: every a becomes b, then every b
    // becomes c, giving cc cc.
    EXPECT_EQ(S::stringByReplacingOccurrencesOfStrings("ab ab", {"a", "b"}, {"b", "c"}), "cc cc");
    // Replaced text is not rescanned, so each of the three a becomes aa, six characters in all.
    EXPECT_EQ(S::stringByReplacingOccurrencesOfStrings("aaa", {"a"}, {"aa"}), "aaaaaa");
    // An empty target leaves the text unchanged rather than inserting between characters.
    EXPECT_EQ(S::stringByReplacingOccurrencesOfStrings("abc", {""}, {"x"}), "abc");
    // Mismatched array lengths and empty arrays both throw std::logic_error.
    EXPECT_THROW(S::stringByReplacingOccurrencesOfStrings("a", {"a"}, {"b", "c"}), std::logic_error);
    EXPECT_THROW(S::stringByReplacingOccurrencesOfStrings("a", {}, {}), std::logic_error);
    // Checks the exact message of the length-mismatch error.
    try {
        S::stringByReplacingOccurrencesOfStrings("a", {"a", "b"}, {"c"});
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "The targets and replacements arrays lengths don't match");
    }
}

TEST(OVLStringAdditions, URLEscapes) {
    // Decoding yields nullopt for a non-hex escape, for a lone %E9 that is not valid UTF-8, for a
    // trailing percent and for a percent with a single digit.
    const std::pair<const char*, std::optional<std::string>> kDecode[] = {
        {"a%20b", "a b"}, {"%C3%A9", "é"}, {"plain", "plain"}, {"%zz", std::nullopt},
        {"%E9", std::nullopt}, {"100%", std::nullopt}, {"%4", std::nullopt},
    };
    for (const auto& [text, expected] : kDecode) {
        SCOPED_TRACE(text);
        EXPECT_EQ(S::stringByURLDecoding(text), expected);
    }
    // Encoding keeps an existing %20 but turns a bare % into %25. It leaves ? = & # untouched and
    // escapes the listed unsafe ASCII marks in uppercase hex.
    const std::pair<const char*, const char*> kEncode[] = {
        {"a b", "a%20b"}, {"a%20b", "a%20b"}, {"é", "%C3%A9"}, {"x?y=1&z#f", "x?y=1&z#f"}, {"50%", "50%25"},
        {"<\"{}|\\^`>", "%3C%22%7B%7D%7C%5C%5E%60%3E"},
    };
    for (const auto& [text, expected] : kEncode) {
        SCOPED_TRACE(text);
        EXPECT_EQ(S::stringByURLEncoding(text), expected);
    }
    // Each byte outside the allowed set on its own, the bytes of "é" included.
    EXPECT_EQ(S::stringByAddingPercentEscapes("a b%é&", "ab&"), "a%20b%25%C3%A9&");
    // The explicit length of two keeps the NUL byte, at which a plain C string would end.
    EXPECT_EQ(S::stringByAddingPercentEscapes(std::string_view("\0\xff", 2), ""), "%00%FF");
}

TEST(OVLStringAdditions, AmpersandsOnly) {
    // Only the ampersand is escaped or unescaped, and decoding removes a single level: &amp;amp;
    // becomes &amp;, and &lt; stays as it is.
    EXPECT_EQ(S::stringByXMLBracketsEncoding("a&b<c>"), "a&amp;b<c>");
    EXPECT_EQ(S::stringByXMLBracketsDecoding("a&amp;amp;b&lt;"), "a&amp;b&lt;");
}

TEST(OVLStringAdditions, RemovesHTMLTags) {
    // The first form turns each tag into a space and trims the ends, so <p>Hello <b>World</b></p>
    // gives " Hello  World  ", trimmed to two inner spaces. The second form drops an unclosed tag
    // through to the end of the text.
    const std::tuple<const char*, const char*, const char*> kCases[] = {
        // text, first form, second form
        {"<p>Hello <b>World</b></p>", "Hello  World", "Hello  World"},
        {"a<br>b", "a b", "a b"},
        {"  plain  ", "plain", "plain"},
        {"x <unclosed", "x <unclosed", "x"},
        {"<i>a</i> <i>b</i>", "a   b", "a  b"},
    };
    for (const auto& [text, first, second] : kCases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(S::stringByRemovingHTMLTags(std::string(text)), first);
        EXPECT_EQ(S::stringByRemovingHTMLTags2(text), second);
    }
    // Only the first form takes an optional, and an absent input comes back absent.
    EXPECT_EQ(S::stringByRemovingHTMLTags(std::nullopt), std::nullopt);
}

TEST(OVLStringAdditions, RecognisesUTF8) {
    // Accepts two-, three- and four-byte sequences, emoji included. Rejects a truncated two-byte
    // sequence, an overlong encoding, an encoded UTF-16 surrogate and the byte FF.
    EXPECT_TRUE(S::isValidUTF8("abc é € 😀"));
    EXPECT_FALSE(S::isValidUTF8("\xC3"));          // cut short
    EXPECT_FALSE(S::isValidUTF8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(S::isValidUTF8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(S::isValidUTF8("\xFF"));
}

TEST(OVLStringAdditionsRFC3986, EncodesAllButLettersDigitsAndSafeMarks) {
    // Unreserved marks, / and ? stay, and so do non-ASCII letters such as ü. Space, + = & and the
    // euro sign are escaped byte by byte.
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"a b", "a%20b"},
        {"1+1", "1%2B1"},
        {"/path/x?y", "/path/x?y"},
        {"-._~", "-._~"},
        {"\xC3\xBC" "ber", "\xC3\xBC" "ber"},  // u with diaeresis stays
        {"a=b&c", "a%3Db%26c"},
        {"\xE2\x82\xAC", "%E2%82%AC"},  // the euro sign is no letter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(orv::OVLStringAdditions::stringByAddingPercentEncodingForRFC3986(c.in), c.out);
    }
}
