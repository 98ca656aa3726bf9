#pragma once

#include <fstream>
#include <string>

namespace orv::fakes {

// GCC says so with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define ORV_PROCESS_MEMORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_PROCESS_MEMORY_SANITIZED 1
#endif
#endif

// The sanitizer keeps freed memory aside and pads every block: resident sizes say nothing.
#ifdef ORV_PROCESS_MEMORY_SANITIZED
inline constexpr bool kMemorySanitized = true;
#else
inline constexpr bool kMemorySanitized = false;
#endif

// The highest resident size of this process since the last resetPeakResident(), in KiB
// (0 when the kernel does not say).
inline long peakResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Starts a new peak at the present resident size; false when the kernel refuses.
inline bool resetPeakResident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace orv::fakes
