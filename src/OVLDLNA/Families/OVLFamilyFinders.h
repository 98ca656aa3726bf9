#pragma once

#include <functional>
#include <memory>
#include <string>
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
        // A family kept for the cloud relay's players of its kind is asked about records
        // while the relay is on, whatever its own switch says; unset: never.
        std::function<bool()> relayOn;
        // The id of its receiver app in the features the SDK started with; unset: none.
        std::function<std::string()> appID;

        bool on() const { return family && (!switchedOn || switchedOn()); }
        bool askedAboutRecords() const { return on() || (family && relayOn && relayOn()); }
    };
    // In the order they are asked: a family earlier in the list adopts a record first.
    std::vector<Member> families;

    // The members whose switch is on now.
    std::vector<std::shared_ptr<ReceiverFamily>> switchedOn() const {
        std::vector<std::shared_ptr<ReceiverFamily>> on;
        for (const auto& m : families)
            if (m.on()) on.push_back(m.family);
        return on;
    }
    // The members that may be asked about a record now.
    std::vector<std::shared_ptr<ReceiverFamily>> askedAboutRecords() const {
        std::vector<std::shared_ptr<ReceiverFamily>> asked;
        for (const auto& m : families)
            if (m.askedAboutRecords()) asked.push_back(m.family);
        return asked;
    }
    // Every member, whatever its switch says.
    std::vector<std::shared_ptr<ReceiverFamily>> all() const {
        std::vector<std::shared_ptr<ReceiverFamily>> every;
        for (const auto& m : families)
            if (m.family) every.push_back(m.family);
        return every;
    }
    // The family that plays on the record, among those that may be asked now; null: none does.
    std::shared_ptr<ReceiverFamily> playing(const OVLRendererDevice& device) const {
        for (auto& family : askedAboutRecords())
            if (family->playsOn(device)) return family;
        return nullptr;
    }
    // The same whatever the switches say.
    std::shared_ptr<ReceiverFamily> owner(const OVLRendererDevice& device) const {
        for (auto& family : all())
            if (family->playsOn(device)) return family;
        return nullptr;
    }

    // Puts a family in its typed slot and at the end of the list; a null family is left out.
    template <class Family>
    void add(std::shared_ptr<Family> OVLFamilyFinders::*slot, std::shared_ptr<Family> family,
             std::function<bool()> switchedOn = {}, std::function<bool()> relayOn = {},
             std::function<std::string()> appID = {}) {
        this->*slot = family;
        if (family) families.push_back({std::move(family), std::move(switchedOn), std::move(relayOn), std::move(appID)});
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
