#pragma once

#include <string>

#include "platform/Value.h"

namespace orv {

// String-table lookups of the SDK. A language's table is the flat JSON object
// resources/strings/<language>.json; a missing table or key answers "".
class OVLLocale {
public:
    static std::string GetCurrentLocale();    // "en"
    static std::string GetCurrentLanguage();  // "en"
    static std::string GetString(const std::string& key);
    static std::string GetStringForLanguage(const std::string& key, const std::string& language);
    // Replaces each key of `format` found in the text by its value.
    static std::string GetFormattedString(const std::string& key, const platform::ValueDictionary& format);
    // When the text is longer than limit - 3 characters, the value under `limitPhrase` is cut
    // and ended with "..." so that the text has limit - 1 characters (one occurrence). The
    // text stays as it is when the phrase is missing or too short to absorb the cut.
    static std::string GetFormattedString(const std::string& key, const platform::ValueDictionary& format,
                                          int limit, const std::string& limitPhrase);

    // The text-only half of the lookup, for any text.
    static std::string FormatText(std::string text, const platform::ValueDictionary& format, int limit,
                                  const std::string& limitPhrase);
};

}  // namespace orv
