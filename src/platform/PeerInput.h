#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// What every boundary applies to a peer's data before it reaches JSON, logs, settings or a
// recursive walk: text made valid UTF-8, nesting bounded, dates kept in range.
namespace orv::platform {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUTF8(std::string_view text);

// UTF-8 stays as it is; anything else is read as Latin-1, which older TVs send.
std::string validUTF8(std::string_view text);

// The deepest nesting of arrays, dictionaries or elements read from JSON, XML or property
// lists; anything deeper is malformed (a recursive walk of it would overflow the stack).
inline constexpr int kMaxNestingDepth = 64;

// False when JSON text nests arrays and objects deeper than `limit`: a scan without parsing,
// so hostile text is refused before any recursive step.
bool jsonNestingWithin(std::string_view text, int limit = kMaxNestingDepth);

// True when arrays and dictionaries nest more than `levels` deep (a scalar is 0 deep).
bool nestsDeeperThan(const Value& value, int levels);

// Seconds since 1970 as a Date; none outside what a Date holds (about 1678 to 2262).
std::optional<Date> dateFromSeconds(int64_t seconds);

}  // namespace orv::platform
