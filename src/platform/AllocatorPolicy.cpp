#include "platform/AllocatorPolicy.h"

#include <malloc.h>

namespace orv::platform {

bool AllocatorPolicy::apply() {
    // Setting it also turns off glibc's raising of the threshold (and of the trim threshold).
    return mallopt(M_MMAP_THRESHOLD, int(kMapThreshold)) == 1;
}

}  // namespace orv::platform
