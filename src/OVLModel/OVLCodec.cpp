/*
 * Interns codecs parsed from "video/audio/container" server strings in a process-wide table
 * guarded by one mutex, so each distinct string maps to a single OVLCodec whose pointer is handed
 * out for the rest of the run. codecWithServerString is the only path that creates one: it looks
 * the string up, parses a new object on a miss, and stores it only when parsing succeeded. The
 * array helpers and archive decoding all go through it, so decoded and freshly built codecs
 * compare equal by pointer.
 */
#include "OVLModel/OVLCodec.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "OVLCommon/OVLLogger.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"

namespace orv {

namespace {

// The intern table is shared by every thread that builds receivers, resources and caches.
std::mutex& internMutex() {
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<std::string, std::unique_ptr<OVLCodec>>& internTable() {
    // Allocated and never deleted, so interned pointers stay valid even while other static objects
    // are being destroyed at exit.
    static auto* table = new std::unordered_map<std::string, std::unique_ptr<OVLCodec>>();
    return *table;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An integer at the start of the text: leading blanks and a sign allowed, anything after
// the digits ignored; values beyond the range are clamped.
bool scanInteger(const std::string& text, int64_t& out) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A text with no digit after the blanks and sign, such as "" or "-x", is no integer; out is
    // then left untouched.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The guard trips before magnitude * 10 + 9 could wrap, and any magnitude past it already
        // exceeds the int64 range, so twenty 9s clamp to INT64_MAX while "-9223372036854775808"
        // lands exactly on INT64_MIN.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + uint64_t(text[i] - '0');
    }
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
    if (negative)
        out = (overflow || magnitude > kMax) ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
    else
        out = (overflow || magnitude > kMax) ? std::numeric_limits<int64_t>::max() : int64_t(magnitude);
    return true;
}

}  // namespace

// Splits on every slash, keeping empty pieces: "1/2/3" gives three parts, "1/2" gives two and
// "1/2/3/" gives four, and only exactly three are read.
bool OVLCodec::parseServerString(const std::string& serverString) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t slash = serverString.find('/', start);
        parts.push_back(
            serverString.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    bool parsed = false;
    if (parts.size() == 3) {
        int64_t* targets[] = {&videoCodec_, &audioCodec_, &container_};
        // One part that scans is enough: "1//3" succeeds with the audio codec left at 0, while
        // "a/b/c" fails; parts that fail keep their earlier value.
        for (size_t i = 0; i < 3; ++i) parsed = scanInteger(parts[i], *targets[i]) || parsed;
    }
    if (!parsed) {
        OVLLogMessage(
            this,
            fmt::format("[Codec]: Error while parsing codec information from the server (invalid string: {})",
                        serverString));
        return false;
    }
    serverString_ = serverString;
    hash_ = std::hash<std::string>()(serverString_);
    return true;
}

const OVLCodec* OVLCodec::codecWithServerString(const std::string& serverString) {
    std::lock_guard lock(internMutex());
    auto& table = internTable();
    if (auto it = table.find(serverString); it != table.end()) return it->second.get();
    std::unique_ptr<OVLCodec> codec(new OVLCodec());
    // A string that fails is not stored, so every later request for it parses and logs again.
    if (!codec->parseServerString(serverString)) return nullptr;
    const OVLCodec* result = codec.get();
    table.emplace(serverString, std::move(codec));
    return result;
}

std::vector<const OVLCodec*> OVLCodec::codecsArrayWithArray(const std::vector<std::string>& serverStrings) {
    std::vector<const OVLCodec*> out;
    for (const auto& s : serverStrings)
        if (const OVLCodec* codec = codecWithServerString(s)) out.push_back(codec);
    return out;
}

std::vector<std::string> OVLCodec::codecStringsArrayWithCodecArray(
    const std::vector<const OVLCodec*>& codecs) {
    std::vector<std::string> out;
    // Null entries are skipped, so the result can be shorter than the input.
    for (const OVLCodec* codec : codecs)
        if (codec) out.push_back(codec->serverString());
    return out;
}

bool OVLCodec::isEqual(const std::string& serverString) const {
    OVLLogMessage(this, "FIXME: CODEC AS STRING!!");
    return serverString_ == serverString;
}

void OVLCodec::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeUnkeyedObject(serverString_);
}

// Null when no string was archived or when the stored string does not parse.
const OVLCodec* OVLCodec::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto serverString = coder.decodeUnkeyedString();
    if (!serverString) return nullptr;
    return codecWithServerString(*serverString);
}

}  // namespace orv
