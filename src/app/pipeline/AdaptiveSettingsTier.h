#pragma once

#include "app/pipeline/DataRateSettings.h"

namespace orv {

// One adaptive quality tier: tier 0 is the best quality, tier 3 the lowest.
struct AdaptiveSettingsTier {
    DataRateSettings dataRate;
    double playbackAccelerationMargin = 0.0;  // seconds

    bool operator==(const AdaptiveSettingsTier&) const = default;
};

}  // namespace orv
