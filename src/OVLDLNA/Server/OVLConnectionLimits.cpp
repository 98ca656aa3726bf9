/*
 * Derives the default total connection cap from the process's open-descriptor limit.
 */
#include "OVLDLNA/Server/OVLConnectionLimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace orv {

size_t OVLConnectionLimits::defaultTotal() {
    rlimit limit{};
    // When getrlimit fails, 1024 descriptors are assumed, giving 256; a soft limit of 40 clamps up
    // to 16, and one of 10240 or an unlimited one clamps down to 512.
    const rlim_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    return static_cast<size_t>(std::clamp<rlim_t>(descriptors / 4, 16, 512));
}

}  // namespace orv
