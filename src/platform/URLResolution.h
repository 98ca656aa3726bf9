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

// The IP address an http or https URL names, in inet_ntop's form, when its authority is
// exactly an IP literal: a dotted-quad IPv4 address or a bracketed IPv6 address, optionally
// followed by ":" and a port number. None for anything else (a name, user info, percent
// escapes, a zone, leading zeros, an empty port, trailing characters, control characters
// anywhere), so that no reader of the URL, curl included, can take it for another host.
std::optional<std::string> addressOfURL(std::string_view url);

// `text` as an IP address in inet_ntop's form; none when it is not one.
std::optional<std::string> canonicalAddress(std::string_view text);

// True when `url` names `address` as addressOfURL reads it. This is the one test of "the
// URL is on the host that answered": never a name, never a prefix.
bool isURLOnAddress(std::string_view url, std::string_view address);

// Limits the request to the address its URL names (HttpRequest::onlyAddress); false, with
// the request left as it was, when the URL names no IP literal.
bool pinToURLAddress(HttpRequest& request);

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
