/*
 * Tests URL handling against a base URL. resolveURL resolves references by RFC 3986 and
 * percent-encodes blanks and non-ASCII bytes. resolveWebURL accepts only http or https results
 * that have a host. redirectLocation decides whether a response head is a redirect. followRedirect
 * takes one hop, raising a caller-owned counter up to a limit. isURLOnAddress and addressOfURL
 * accept a URL only when its host is exactly an IP literal. Resolution returns an optional, and
 * failure is an empty optional, not an empty string.
 */
#include <gtest/gtest.h>

#include "platform/URLResolution.h"

namespace orv::platform {
namespace {

// The last segment "d;p" and the query "q" show which parts a reference replaces: "g" replaces
// only the last segment, "?y" replaces only the query, and "#s" keeps both and adds a fragment.
constexpr const char* kBase = "http://a/b/c/d;p?q";

// The reference resolution examples of RFC 3986, normal and abnormal, plus the forms
// playlists and descriptions use.
TEST(URLResolution, ResolvesByTheRulesOfRFC3986) {
    const std::pair<const char*, const char*> kCases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
        {"../../../g?y#s", "http://a/g?y#s"},
        {"../../..", "http://a/"},
    };
    // SCOPED_TRACE puts the reference into any failure message, so a failing row names itself.
    for (const auto& [reference, expected] : kCases) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(resolveURL(kBase, reference), expected);
    }
    // A base with an authority and no path resolves as if its path were "/", so the segment lands
    // at the root after the port.
    EXPECT_EQ(resolveURL("http://tv:8080", "seg-1.ts"), "http://tv:8080/seg-1.ts");
    // Blanks and non-ASCII bytes, as playlists and Location headers carry them.
    EXPECT_EQ(resolveURL(kBase, "my clip \xc3\xa9.ts"), "http://a/b/c/my%20clip%20%C3%A9.ts");
    // The base's query goes away together with its last segment, so token=x is not carried over to
    // the variant playlist.
    EXPECT_EQ(resolveURL("https://cdn/live/index.m3u8?token=x", "720p/index.m3u8"),
              "https://cdn/live/720p/index.m3u8");
}

TEST(URLResolution, UnparsableInputResolvesToNothing) {
    // Each case gives no value: a base with no scheme, a base that is only a path, a control byte
    // in the reference, and an IPv6 host with no closing bracket.
    EXPECT_FALSE(resolveURL("not a url", "/x"));
    EXPECT_FALSE(resolveURL("/relative/base", "x"));
    EXPECT_FALSE(resolveURL(kBase, "a\x01b"));
    EXPECT_FALSE(resolveURL(kBase, "http://[::1/x"));
}

// Only URLs this system may fetch: http or https, with a host.
TEST(URLResolution, WebURLsAreHttpOrHttpsWithAHost) {
    // A root-relative reference takes the base's scheme and host and passes. Every other refusal
    // comes from the scheme or from a missing or empty host, and the refusal is std::nullopt.
    const std::pair<const char*, std::optional<std::string>> kCases[] = {
        {"/desc.xml", "http://a/desc.xml"},
        {"https://b/x", "https://b/x"},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"ftp://b/x", std::nullopt},
        {"http:g", std::nullopt},      // no host
        {"http:///x", std::nullopt},   // empty host
    };
    for (const auto& [reference, expected] : kCases) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(resolveWebURL(kBase, reference), expected);
    }
}

// Builds a head with the status and, when one is given, a lower-case "location" header; with
// nullopt the header list stays empty.
HttpResponseHead answer(int status, std::optional<std::string> location) {
    HttpResponseHead head;
    head.status = status;
    if (location) head.headers.emplace_back("location", *location);
    return head;
}

TEST(URLResolution, OnlyRedirectStatusesWithALocationAreRedirects) {
    // Only 301, 302, 303, 307 and 308 count. 300, 304, 305 and 306 are 3xx codes yet yield
    // nothing, and so does a redirect status with no location.
    for (int status : {301, 302, 303, 307, 308}) EXPECT_EQ(redirectLocation(answer(status, "/n")), "/n") << status;
    for (int status : {200, 300, 304, 305, 306, 404}) EXPECT_FALSE(redirectLocation(answer(status, "/n"))) << status;
    EXPECT_FALSE(redirectLocation(answer(302, std::nullopt)));
}

TEST(URLResolution, ARedirectStepResolvesCountsAndStopsAtTheLimit) {
    // redirects carries the hop count across calls. With a limit of 2, the third call finds two
    // hops already taken and returns TooMany with an empty url.
    int redirects = 0;
    auto step = followRedirect(302, "http://a/b/c", "../d", redirects, 2);
    EXPECT_EQ(step.outcome, RedirectStep::Outcome::Follow);
    EXPECT_EQ(step.url, "http://a/d");
    EXPECT_TRUE(step.temporary);
    EXPECT_EQ(redirects, 1);

    step = followRedirect(301, step.url, "https://e/f", redirects, 2);
    EXPECT_EQ(step.outcome, RedirectStep::Outcome::Follow);
    EXPECT_FALSE(step.temporary);

    step = followRedirect(307, step.url, "/g", redirects, 2);
    EXPECT_EQ(step.outcome, RedirectStep::Outcome::TooMany);
    EXPECT_TRUE(step.url.empty());

    // A refused location is no hop.
    int unused = 0;
    // A location that resolves to a non-web scheme is refused before the counter moves, so unused
    // stays 0. An empty current URL likewise cannot anchor "/x".
    step = followRedirect(302, "http://a/", "file:///etc/passwd", unused, 2);
    EXPECT_EQ(step.outcome, RedirectStep::Outcome::UnsupportedLocation);
    EXPECT_EQ(unused, 0);
    EXPECT_EQ(followRedirect(302, "", "/x", unused, 2).outcome, RedirectStep::Outcome::UnsupportedLocation);
}

// A device's URL counts as on the address that answered only when every reader of it,
// curl included, must take the same host: an IP literal and nothing around it.
TEST(URLResolution, AURLIsOnTheAnsweringAddressOnlyWhenItsHostIsThatLiteral) {
    // A URL, the address that answered, and whether the URL counts as on that address.
    struct Case {
        const char* url;
        const char* sender;
        bool on;
    };
    // The refusals cover these forms: a host that merely starts with the literal; userinfo before
    // or after it; an empty, zero, out-of-range or non-digit port; percent-encoded, zero-padded,
    // integer or hex spellings; a trailing dot; blanks or control bytes; other schemes; missing
    // slashes. IPv6 must be bracketed with no zone and no future-format prefix, and it matches
    // after case and zero runs are normalised.
    const Case kCases[] = {
        {"http://10.0.0.2/d.xml", "10.0.0.2", true},
        {"http://10.0.0.2:49152/d.xml", "10.0.0.2", true},
        {"http://10.0.0.2", "10.0.0.2", true},
        {"HTTP://10.0.0.2:80/", "10.0.0.2", true},
        {"https://10.0.0.2:443/x?y#z", "10.0.0.2", true},
        {"http://10.0.0.2?q=1", "10.0.0.2", true},
        {"http://10.0.0.2/@10.9.9.9/", "10.0.0.2", true},  // "@" in the path names no host
        {"http://10.0.0.3/d.xml", "10.0.0.2", false},
        {"http://10.0.0.22/d.xml", "10.0.0.2", false},
        {"http://10.0.0.2/d.xml", "10.0.0.22", false},
        {"http://tv.local:49152/d.xml", "10.0.0.2", false},
        {"http://10.0.0.2.evil:49152/d.xml", "10.0.0.2", false},
        {"http://10.0.0.2uuid:/desc.xml", "10.0.0.2", false},
        {"http://10.0.0.2:/d.xml", "10.0.0.2", false},
        {"http://10.0.0.2:0/", "10.0.0.2", false},
        {"http://10.0.0.2:65536/", "10.0.0.2", false},
        {"http://10.0.0.2:100000/", "10.0.0.2", false},
        {"http://10.0.0.2:80x/", "10.0.0.2", false},
        {"http://10.0.0.2:+80/", "10.0.0.2", false},
        {"http://evil@10.0.0.2/", "10.0.0.2", false},
        {"http://10.0.0.2@evil/", "10.0.0.2", false},
        {"http://10.0.0.2:80@evil/", "10.0.0.2", false},
        {"http://10.0.0.2%2e/", "10.0.0.2", false},
        {"http://%31%30.0.0.2/", "10.0.0.2", false},
        {"http://010.0.0.2/", "10.0.0.2", false},  // octal to some readers
        {"http://10.0.0.02/", "10.0.0.2", false},
        {"http://167772162/", "10.0.0.2", false},
        {"http://0x0a.0.0.2/", "10.0.0.2", false},
        {"http://10.0.2/", "10.0.0.2", false},
        {"http://10.0.0.2./", "10.0.0.2", false},
        {"http://10.0.0.256/", "10.0.0.2", false},
        {"http://10.0.0.2\\@evil/", "10.0.0.2", false},
        {"http://10.0.0.2 /", "10.0.0.2", false},
        {"http://10.0.0.2\t/", "10.0.0.2", false},
        {"http://10.0.0.2/d.xml\r\nHost: evil", "10.0.0.2", false},
        {" http://10.0.0.2/", "10.0.0.2", false},
        {"ftp://10.0.0.2/", "10.0.0.2", false},
        {"file://10.0.0.2/etc/passwd", "10.0.0.2", false},
        {"//10.0.0.2/d.xml", "10.0.0.2", false},
        {"http:/10.0.0.2/d.xml", "10.0.0.2", false},
        {"http:10.0.0.2/d.xml", "10.0.0.2", false},
        {"", "10.0.0.2", false},
        {"http://10.0.0.2/", "", false},
        {"http://10.0.0.2/", "tv.local", false},
        {"http://[fe80::1]:8080/d.xml", "fe80::1", true},
        {"http://[FE80:0:0::1]/d.xml", "fe80::1", true},
        {"http://[fe80::1]/", "fe80:0::0:1", true},
        {"http://[fe80::1%25eth0]/", "fe80::1", false},
        {"http://[fe80::1]x/", "fe80::1", false},
        {"http://[fe80::1/", "fe80::1", false},
        {"http://fe80::1/", "fe80::1", false},
        {"http://[10.0.0.2]/", "10.0.0.2", false},
        {"http://[::ffff:10.0.0.2]/", "10.0.0.2", false},
        {"http://[v1.fe80::1]/", "fe80::1", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.url) + " from " + c.sender);
        EXPECT_EQ(isURLOnAddress(c.url, c.sender), c.on);
    }
    // addressOfURL returns the host in canonical form without its port, so "FE80:0:0::1" comes
    // back as "fe80::1". A host that is not a bare literal gives nullopt.
    EXPECT_EQ(addressOfURL("http://[FE80:0:0::1]:1/"), "fe80::1");
    EXPECT_EQ(addressOfURL("http://10.0.0.2:1/"), "10.0.0.2");
    EXPECT_EQ(addressOfURL("http://10.0.0.2.evil/"), std::nullopt);

    // pinToURLAddress copies the URL's literal host into onlyAddress and returns true. When the
    // host is not a literal it returns false and onlyAddress stays empty.
    HttpRequest request;
    request.url = "http://10.0.0.2.evil/";
    EXPECT_FALSE(pinToURLAddress(request));
    EXPECT_EQ(request.onlyAddress, "");
    request.url = "http://10.0.0.2:8060/query";
    EXPECT_TRUE(pinToURLAddress(request));
    EXPECT_EQ(request.onlyAddress, "10.0.0.2");
}

}  // namespace
}  // namespace orv::platform
