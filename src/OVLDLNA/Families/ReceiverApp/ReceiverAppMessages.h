#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace orv {

// What a receiver app last reported, as the receiver-app devices keep it.
enum class ReceiverPlaybackState : int32_t {
    None = 0,
    Ready = 1,
    Playing = 2,
    Buffering = 3,
    Paused = 4,
    Finished = 5,
    Stopped = 6,
    Error = 7,
};

// One message from a receiver app: {"uuid", "host", "message"}, every member optional.
struct ReceiverEnvelope {
    std::optional<std::string> uuid;
    std::optional<std::string> host;
    std::optional<platform::ValueDictionary> message;
};

// The words and instructions the maker's receiver apps speak over the websocket server.
class ReceiverAppMessages {
public:
    static constexpr std::string_view kPing = "__ping__";
    static constexpr std::string_view kPong = "__pong__";

    // Text that is not a JSON object, or members of the wrong type, yield nothing.
    static ReceiverEnvelope parseEnvelope(std::string_view text);

    // Empty for a word outside the vocabulary.
    static std::optional<ReceiverPlaybackState> stateForStatus(std::string_view status);

    // Compact JSON, or empty (logged) when the dictionary cannot be encoded.
    static std::optional<std::string> toJSon(const platform::ValueDictionary& dictionary);

    static platform::ValueDictionary load(const std::string& url, const std::string& type,
                                          const std::optional<std::string>& orientation,
                                          const std::optional<std::string>& aspectRatio);
    static platform::ValueDictionary play();
    static platform::ValueDictionary pause();
    static platform::ValueDictionary seek(uint64_t position);
    static platform::ValueDictionary stop();
    // The app information with "instruction" set to "UPDATE".
    static platform::ValueDictionary update(platform::ValueDictionary information);
};

}  // namespace orv
