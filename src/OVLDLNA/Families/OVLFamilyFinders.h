#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "OVLDLNA/Families/ReceiverFamily.h"

namespace orv {

class DialFinder;
class FireTVFinder;
class LGTVWSFinder;
class RokuFinder;
class SAMSUNGWSFinder;
class ZUZFinder;

// The TV families this run has built, made once by the SDK's root from the features record;
// a family switched off has none. Callers iterate `families`; the typed members serve the
// few calls that are one family's own. A new family is one line in the root.
struct OVLFamilyFinders {
    struct Member {
        std::shared_ptr<ReceiverFamily> family;
        // The family's switch in the features record the SDK started with; unset: always on.
        std::function<bool()> switchedOn;
    };
    // In the order they are asked: a family earlier in the list adopts a record first.
    std::vector<Member> families;

    // The members whose switch is on now.
    std::vector<std::shared_ptr<ReceiverFamily>> switchedOn() const {
        std::vector<std::shared_ptr<ReceiverFamily>> on;
        for (const auto& m : families)
            if (m.family && (!m.switchedOn || m.switchedOn())) on.push_back(m.family);
        return on;
    }
    // Every member, whatever its switch says.
    std::vector<std::shared_ptr<ReceiverFamily>> all() const {
        std::vector<std::shared_ptr<ReceiverFamily>> every;
        for (const auto& m : families)
            if (m.family) every.push_back(m.family);
        return every;
    }
    // The switched-on family that plays on the record; null: none does.
    std::shared_ptr<ReceiverFamily> playing(const OVLRendererDevice& device) const {
        for (auto& family : switchedOn())
            if (family->playsOn(device)) return family;
        return nullptr;
    }

    // Puts a family in its typed slot and at the end of the list; a null family is left out.
    template <class Family>
    void add(std::shared_ptr<Family> OVLFamilyFinders::*slot, std::shared_ptr<Family> family,
             std::function<bool()> switchedOn = {}) {
        this->*slot = family;
        if (family) families.push_back({std::move(family), std::move(switchedOn)});
    }

    std::shared_ptr<SAMSUNGWSFinder> samsung;
    std::shared_ptr<LGTVWSFinder> lg;
    std::shared_ptr<FireTVFinder> fireTV;
    std::shared_ptr<RokuFinder> roku;
    std::shared_ptr<ZUZFinder> zuz;
    // DIAL devices have no switch: their finder always runs.
    std::shared_ptr<DialFinder> dial;
};

}  // namespace orv
