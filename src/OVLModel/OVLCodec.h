#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace platform

// What a receiver or a resource carries: video codec, audio codec and container numbers,
// written as the server string "video/audio/container". Codecs are interned for the whole
// run (one object per server string, never freed), so pointer identity is equality.
class OVLCodec {
public:
    static constexpr const char* kArchiveClassName = "OVLCodec";

    // The interned codec, or null (and a log line) when the string does not parse.
    static const OVLCodec* codecWithServerString(const std::string& serverString);
    // The codecs of the strings that parse, in order.
    static std::vector<const OVLCodec*> codecsArrayWithArray(const std::vector<std::string>& serverStrings);
    static std::vector<std::string> codecStringsArrayWithCodecArray(
        const std::vector<const OVLCodec*>& codecs);

    const std::string& description() const { return serverString_; }
    const std::string& serverString() const { return serverString_; }
    size_t hash() const { return hash_; }
    int64_t videoCodec() const { return videoCodec_; }
    int64_t audioCodec() const { return audioCodec_; }
    int64_t container() const { return container_; }

    bool isEqual(const OVLCodec* other) const { return other == this; }
    // Comparing with a server string is a caller's mistake that still answers sensibly.
    bool isEqual(const std::string& serverString) const;

    // Archived as its server string; decoding answers the interned codec (null when the
    // stored string does not parse).
    void encodeWithCoder(platform::KeyedArchiver& coder) const;
    static const OVLCodec* initWithCoder(platform::KeyedUnarchiver& coder);

    OVLCodec(const OVLCodec&) = delete;
    OVLCodec& operator=(const OVLCodec&) = delete;

private:
    OVLCodec() = default;
    // False when the string is no codec triple.
    bool parseServerString(const std::string& serverString);

    size_t hash_ = 0;
    std::string serverString_;
    int64_t videoCodec_ = 0;
    int64_t audioCodec_ = 0;
    int64_t container_ = 0;
};

}  // namespace orv
