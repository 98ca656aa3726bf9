#pragma once

#include <optional>
#include <string>

namespace orv {

// What alias resolution reads of a receiver record, and the alias it writes back. A
// missing field (nullopt) never equals or contains anything; an empty one is present.
// Callers holding a full receiver record copy these fields in and `alias` back out.
struct OVLRendererAliasInput {
    std::optional<std::string> alias{};
    std::optional<std::string> friendlyName{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> manufacturerURL{};
    std::optional<std::string> modelName{};
    std::optional<std::string> modelNumber{};
    std::optional<std::string> modelDescription{};
    std::optional<std::string> modelURL{};
};

}  // namespace orv
