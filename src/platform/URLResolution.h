#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/HttpClient.h"

namespace orv::platform {

// A reference resolved against an absolute base URL by the rules of RFC 3986 (section 5);
// none when either does not parse.
std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);

// The same, for a URL this system may fetch: an http or https URL with a host.
std::optional<std::string> resolveWebURL(std::string_view base, std::string_view reference);

// One hop of a redirect chain that the caller follows itself.
struct RedirectStep {
    enum class Outcome { Follow, UnsupportedLocation, TooMany };
    Outcome outcome = Outcome::UnsupportedLocation;
    std::string url;         // where to go next, with Follow
    bool temporary = false;  // 302 or 307: the original URL stays the one to ask again
};

// The Location of an answer that is a redirect to follow; none for any other answer.
std::optional<std::string> redirectLocation(const HttpResponseHead& head);

// Where the redirect answer of `answeredURL` leads, counting the hop in `redirects`.
RedirectStep followRedirect(int status, std::string_view answeredURL, std::string_view location, int& redirects,
                            int maxRedirects);

}  // namespace orv::platform
