/*
 * Builds the answer time-outs for each action from one configuration row. Each value is looked up
 * under the name OVLRendererUPnPActions gives that action, with that class's default as fallback.
 * The table is filled once in the constructor, and timeoutForAction reads it by action code.
 */
#include "OVLModel/OVLRendererResponseTimeouts.h"

#include "OVLModel/OVLRendererUPnPActions.h"

namespace orv {

OVLRendererResponseTimeouts::OVLRendererResponseTimeouts(const platform::ValueDictionary& row) {
    // The unknown-response time-out is fixed and is never read from the row.
    unknownResponseTimeout_ = 15.0;
    for (int action = 0; action < kActionCount; ++action) {
        // Whole seconds: 7.9 reads as 7. Missing, zero or non-numeric values take the default.
        const int64_t seconds = row[*OVLRendererUPnPActions::nameForAction(action)].integerValue();
        timeouts_[action] = seconds != 0 ? static_cast<double>(seconds)
                                         : OVLRendererUPnPActions::defaultTimeoutForAction(action);
    }
}

double OVLRendererResponseTimeouts::timeoutForAction(int action) const {
    if (action >= 0 && action < kActionCount) return timeouts_[action];
    return OVLRendererUPnPActions::defaultTimeoutForAction(action);
}

}  // namespace orv
