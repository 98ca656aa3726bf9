#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace orv {

class OVLMediaItem;

// One RendererSequences row: which command steps ("Stop", "Reset", "SetURI", "Play") take
// a renderer from the item it shows to the next one. Immutable once built.
class OVLRendererSequences {
public:
    using Sequence = std::vector<std::string>;

    // The renderer's transport state that counts as paused; every other state counts as playing.
    static constexpr int kPausedTransportState = 1;

    // `sequenceDescriptions` (sequence name -> steps) is shared by every row of one list.
    OVLRendererSequences(platform::ValueDictionary sequences,
                         std::shared_ptr<const platform::ValueDictionary> sequenceDescriptions);

    // From the item the renderer shows (null: none) in its transport state to the requested one.
    std::optional<Sequence> sequenceForTransitionFromMediaItem(
        const std::shared_ptr<OVLMediaItem>& current, int transportState,
        const std::shared_ptr<OVLMediaItem>& requested) const;
    // The same by media type codes; 0 stands for "no item".
    std::optional<Sequence> sequenceForTransition(int fromMediaType, int transportState,
                                                  int toMediaType) const;
    std::optional<Sequence> defaultSequence() const;
    std::optional<Sequence> resetSequence() const;

    // "Video", "Audio", "Image" or the empty string.
    static std::string _stringRepresentationOfMediaType(int mediaType);
    // "Playing" or "Paused" followed by the type name.
    static std::string _stringRepresentationOfMediaType(int mediaType, int transportState);

    const platform::ValueDictionary& sequences() const { return sequences_; }
    const platform::ValueDictionary& sequenceDescriptions() const;

private:
    std::optional<Sequence> sequenceNamed(const platform::Value& name) const;

    platform::ValueDictionary sequences_;
    std::shared_ptr<const platform::ValueDictionary> sequenceDescriptions_;
};

}  // namespace orv
