#pragma once

#include <QString>
#include <cmath>
#include <cstdint>

namespace orv {

// "hh:mm:ss" of a duration in seconds, the hours wrapping at 100.
inline QString statusTime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const int64_t whole = static_cast<int64_t>(seconds);
    return QString::asprintf("%02d:%02d:%02d", int((whole / 3600) % 100), int((whole / 60) % 60), int(whole % 60));
}

}  // namespace orv
