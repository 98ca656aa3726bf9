/*
 * Chooses the ordered step names to run when a renderer moves from one media item to another.
 * sequences_ maps a from-key such as "PlayingVideo" to a to-key such as "Audio", and from there to
 * a sequence name. That name is looked up in sequenceDescriptions, whose array of strings becomes
 * the steps. If no name is found, the "Default" sequence is used, and the result is null only when
 * that lookup fails too.
 */
#include "OVLModel/OVLRendererSequences.h"

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "OVLModel/OVLMediaItem.h"

namespace orv {

using platform::Value;
using platform::ValueArray;
using platform::ValueDictionary;

OVLRendererSequences::OVLRendererSequences(ValueDictionary sequences,
                                           std::shared_ptr<const ValueDictionary> sequenceDescriptions)
    : sequences_(std::move(sequences)), sequenceDescriptions_(std::move(sequenceDescriptions)) {}

const ValueDictionary& OVLRendererSequences::sequenceDescriptions() const {
    // With no descriptions given, every lookup uses this empty dictionary and fails.
    static const ValueDictionary kEmpty;
    return sequenceDescriptions_ ? *sequenceDescriptions_ : kEmpty;
}

std::string OVLRendererSequences::_stringRepresentationOfMediaType(int mediaType) {
    // Two codes map to "Video" and two to "Audio". Any other code gives "", so a from-key can be
    // just "Playing" or "Paused".
    switch (mediaType) {
        case 1:
        case 257:
            return "Video";
        case 2:
        case 258:
            return "Audio";
        case 4:
            return "Image";
        default:
            return "";
    }
}

std::string OVLRendererSequences::_stringRepresentationOfMediaType(int mediaType, int transportState) {
    // Only the paused state gives "Paused"; every other state counts as "Playing". Media type 2
    // while paused gives "PausedAudio".
    const char* prefix = transportState == kPausedTransportState ? "Paused" : "Playing";
    return prefix + _stringRepresentationOfMediaType(mediaType);
}

std::optional<OVLRendererSequences::Sequence> OVLRendererSequences::sequenceNamed(const Value& name) const {
    const std::string* text = name.string();
    if (!text) return std::nullopt;
    const ValueArray* steps = sequenceDescriptions()[*text].array();
    if (!steps) return std::nullopt;
    Sequence sequence;
    for (const Value& step : *steps) {
        // Steps that are not strings are dropped. An array with no strings gives an empty
        // sequence, not null.
        if (const std::string* stepName = step.string()) sequence.push_back(*stepName);
    }
    return sequence;
}

std::optional<OVLRendererSequences::Sequence> OVLRendererSequences::sequenceForTransitionFromMediaItem(
    const std::shared_ptr<OVLMediaItem>& current, int transportState,
    const std::shared_ptr<OVLMediaItem>& requested) const {
    auto typeOf = [](const std::shared_ptr<OVLMediaItem>& item) {
        // A missing item counts as the Unknown media type.
        return item ? static_cast<int>(item->mediaType()) : static_cast<int>(OVLMediaType::Unknown);
    };
    return sequenceForTransition(typeOf(current), transportState, typeOf(requested));
}

std::optional<OVLRendererSequences::Sequence> OVLRendererSequences::sequenceForTransition(
    int fromMediaType, int transportState, int toMediaType) const {
    const std::string fromKey = _stringRepresentationOfMediaType(fromMediaType, transportState);
    const std::string toKey = _stringRepresentationOfMediaType(toMediaType);
    OVLLogMessage(this,
                  fmt::format("Current MediaItem type: {}, Requested MediaItem type: {}", fromKey, toKey));
    // A missing key at either level gives a value with no string, so sequenceNamed fails and the
    // default is used.
    if (auto sequence = sequenceNamed(sequences_[fromKey][toKey])) return sequence;
    return defaultSequence();
}

std::optional<OVLRendererSequences::Sequence> OVLRendererSequences::defaultSequence() const {
    return sequenceNamed(sequences_["Default"]);
}

std::optional<OVLRendererSequences::Sequence> OVLRendererSequences::resetSequence() const {
    // Once "Reset" is present, its value alone decides: if it names no described sequence the
    // answer is null, with no fall back to "Default".
    if (const Value* reset = sequences_.find("Reset")) return sequenceNamed(*reset);
    return defaultSequence();
}

}  // namespace orv
