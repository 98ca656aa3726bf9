#include <gtest/gtest.h>

#include "platform/URLResolution.h"

namespace orv::platform {
namespace {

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
    for (const auto& [reference, expected] : kCases) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(resolveURL(kBase, reference), expected);
    }
    EXPECT_EQ(resolveURL("http://tv:8080", "seg-1.ts"), "http://tv:8080/seg-1.ts");
    // Blanks and non-ASCII bytes, as playlists and Location headers carry them.
    EXPECT_EQ(resolveURL(kBase, "my clip \xc3\xa9.ts"), "http://a/b/c/my%20clip%20%C3%A9.ts");
    EXPECT_EQ(resolveURL("https://cdn/live/index.m3u8?token=x", "720p/index.m3u8"),
              "https://cdn/live/720p/index.m3u8");
}

TEST(URLResolution, UnparsableInputResolvesToNothing) {
    EXPECT_FALSE(resolveURL("not a url", "/x"));
    EXPECT_FALSE(resolveURL("/relative/base", "x"));
    EXPECT_FALSE(resolveURL(kBase, "a\x01b"));
    EXPECT_FALSE(resolveURL(kBase, "http://[::1/x"));
}

// Only URLs this system may fetch: http or https, with a host.
TEST(URLResolution, WebURLsAreHttpOrHttpsWithAHost) {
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

HttpResponseHead answer(int status, std::optional<std::string> location) {
    HttpResponseHead head;
    head.status = status;
    if (location) head.headers.emplace_back("location", *location);
    return head;
}

TEST(URLResolution, OnlyRedirectStatusesWithALocationAreRedirects) {
    for (int status : {301, 302, 303, 307, 308}) EXPECT_EQ(redirectLocation(answer(status, "/n")), "/n") << status;
    for (int status : {200, 300, 304, 305, 306, 404}) EXPECT_FALSE(redirectLocation(answer(status, "/n"))) << status;
    EXPECT_FALSE(redirectLocation(answer(302, std::nullopt)));
}

TEST(URLResolution, ARedirectStepResolvesCountsAndStopsAtTheLimit) {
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
    step = followRedirect(302, "http://a/", "file:///etc/passwd", unused, 2);
    EXPECT_EQ(step.outcome, RedirectStep::Outcome::UnsupportedLocation);
    EXPECT_EQ(unused, 0);
    EXPECT_EQ(followRedirect(302, "", "/x", unused, 2).outcome, RedirectStep::Outcome::UnsupportedLocation);
}

}  // namespace
}  // namespace orv::platform
