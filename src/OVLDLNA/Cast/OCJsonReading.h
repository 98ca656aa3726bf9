#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/PeerInput.h"

namespace orv::ocjson {

// Readers for the JSON the receiver sends. A missing key and a JSON null both read as
// nothing; a value of another kind reads as nothing too, except numbers and flags, which
// stand in for each other.

// The text as a JSON object; anything else (bad JSON, an array, a number, nesting deeper than
// platform::kMaxNestingDepth) is an empty object, and `isObject` tells which.
inline nlohmann::json parseObject(const std::string& text, bool* isObject = nullptr) {
    nlohmann::json parsed;
    if (platform::jsonNestingWithin(text)) parsed = nlohmann::json::parse(text, nullptr, false);
    const bool ok = !parsed.is_discarded() && parsed.is_object();
    if (isObject) *isObject = ok;
    return ok ? std::move(parsed) : nlohmann::json::object();
}

inline const nlohmann::json* find(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

inline const nlohmann::json* findObject(const nlohmann::json& object, const char* key) {
    const auto* value = find(object, key);
    return value && value->is_object() ? value : nullptr;
}

inline std::optional<double> number(const nlohmann::json& object, const char* key) {
    const auto* value = find(object, key);
    if (!value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    return std::nullopt;
}

inline std::optional<int64_t> integer(const nlohmann::json& object, const char* key) {
    const auto* value = find(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_unsigned()) return static_cast<int64_t>(value->get<uint64_t>());
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;  // also NaN
        return static_cast<int64_t>(d);
    }
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    return std::nullopt;
}

inline std::optional<bool> boolean(const nlohmann::json& object, const char* key) {
    const auto* value = find(object, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    return std::nullopt;
}

inline std::optional<std::string> string(const nlohmann::json& object, const char* key) {
    const auto* value = find(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace orv::ocjson
