/*
 * Answers whether a row lists a name by scanning every entry; entries that are not strings are
 * skipped.
 */
#include "OVLModel/OVLRendererWorkarounds.h"

namespace orv {

bool OVLRendererWorkarounds::isWorkaroundEnabled(std::string_view name) const {
    for (const platform::Value& entry : workarounds_) {
        if (const std::string* text = entry.string(); text && *text == name) return true;
    }
    return false;
}

}  // namespace orv
