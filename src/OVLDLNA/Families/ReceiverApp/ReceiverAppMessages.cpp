/*
 * Turns a receiver app's text into an envelope, maps its status words to playback states, encodes
 * dictionaries as compact JSON, and builds the instruction dictionaries the families send back. No
 * function keeps state between calls.
 */
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppMessages.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "OVLCommon/OVLLogger.h"
#include "platform/PeerInput.h"

namespace orv {

namespace {

// A missing member or one that is not a string gives nothing.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

ReceiverEnvelope ReceiverAppMessages::parseEnvelope(std::string_view text) {
    ReceiverEnvelope envelope;
    // A recursive walk of hostile nesting would overflow the stack.
    if (!platform::jsonNestingWithin(text)) return envelope;
    // Parsing with exceptions off yields a discarded value for malformed text instead of throwing.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return envelope;
    envelope.uuid = stringMember(json, "uuid");
    envelope.host = stringMember(json, "host");
    // A message that is not an object is left empty, while uuid and host are still filled.
    if (auto it = json.find("message"); it != json.end() && it->is_object()) {
        auto value = platform::Value::fromJson(*it);
        if (auto* dictionary = value.dictionary()) envelope.message = std::move(*dictionary);
    }
    return envelope;
}

std::optional<ReceiverPlaybackState> ReceiverAppMessages::stateForStatus(std::string_view status) {
    static constexpr std::array<std::pair<std::string_view, ReceiverPlaybackState>, 8> kWords{{
        {"none", ReceiverPlaybackState::None},
        {"ready", ReceiverPlaybackState::Ready},
        {"playing", ReceiverPlaybackState::Playing},
        {"buffering", ReceiverPlaybackState::Buffering},
        {"paused", ReceiverPlaybackState::Paused},
        {"finished", ReceiverPlaybackState::Finished},
        {"stopped", ReceiverPlaybackState::Stopped},
        {"error", ReceiverPlaybackState::Error},
    }};
    // Matching is exact and case-sensitive: "Playing" yields nothing.
    for (const auto& [word, state] : kWords)
        if (word == status) return state;
    return std::nullopt;
}

std::optional<std::string> ReceiverAppMessages::toJSon(const platform::ValueDictionary& dictionary) {
    try {
        // The indent -1 gives one line; the strict handler throws on invalid UTF-8 in a string,
        // which is caught and logged below.
        return platform::Value(dictionary).toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& error) {
        OVLLogMessage(nullptr, std::string("Got an error: ") + error.what());
        return std::nullopt;
    }
}

platform::ValueDictionary ReceiverAppMessages::load(const std::string& url, const std::string& type,
                                                    const std::optional<std::string>& orientation,
                                                    const std::optional<std::string>& aspectRatio) {
    platform::ValueDictionary load{{"instruction", "LOAD"}, {"url", url}, {"type", type}};
    // Orientation and aspect ratio go only as a pair: one without the other sends neither.
    if (orientation && aspectRatio) {
        load.set("orientation", *orientation);
        load.set("aspectRatio", *aspectRatio);
    }
    return load;
}

platform::ValueDictionary ReceiverAppMessages::play() { return {{"instruction", "PLAY"}}; }
platform::ValueDictionary ReceiverAppMessages::pause() { return {{"instruction", "PAUSE"}}; }
platform::ValueDictionary ReceiverAppMessages::stop() { return {{"instruction", "STOP"}}; }

platform::ValueDictionary ReceiverAppMessages::seek(uint64_t position) {
    return {{"instruction", "SEEK"}, {"position", position}};
}

platform::ValueDictionary ReceiverAppMessages::update(platform::ValueDictionary information) {
    // Overwrites any "instruction" the information already carried.
    information.set("instruction", "UPDATE");
    return information;
}

}  // namespace orv
