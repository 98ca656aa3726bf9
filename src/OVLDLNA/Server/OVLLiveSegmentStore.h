#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace orv {

// What the "/orvano_streaming" and "/thinstream" routes read of the live HLS segment
// store (`OVLHLSHandler`). No store at all answers like an empty one.
class OVLLiveSegmentStore {
public:
    virtual ~OVLLiveSegmentStore() = default;
    virtual std::vector<std::string> getKeysForDataSegments() = 0;
    virtual double durationForElementWithKey(const std::string& key) = 0;
    // The segment stays in the store; empty when the key is no longer stored.
    virtual std::optional<platform::Bytes> streamElementWithKey(const std::string& key) = 0;
    virtual void initialClear() = 0;
    virtual int64_t playlistSequencNumber() = 0;
};

}  // namespace orv
