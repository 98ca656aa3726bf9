#pragma once

#include <memory>

namespace orv {

class DialFinder;
class FireTVFinder;
class LGTVWSFinder;
class RokuFinder;
class SAMSUNGWSFinder;
class ZUZFinder;

// The receiver-app finders of the families this run has switched on, built once by the
// SDK's root from the features record; a family switched off has none. A new family is one
// member here and one line in the root.
struct OVLFamilyFinders {
    std::shared_ptr<SAMSUNGWSFinder> samsung;
    std::shared_ptr<LGTVWSFinder> lg;
    std::shared_ptr<FireTVFinder> fireTV;
    std::shared_ptr<RokuFinder> roku;
    std::shared_ptr<ZUZFinder> zuz;
    // DIAL devices have no switch: their finder always runs.
    std::shared_ptr<DialFinder> dial;
};

}  // namespace orv
