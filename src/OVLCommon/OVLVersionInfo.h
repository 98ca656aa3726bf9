#pragma once

#include <optional>
#include <string>

namespace orv {

class OVLVersionInfo {
public:
    // The text of the resource "RevisionNumber.txt", read once; empty while it is
    // missing (the next call looks again).
    static std::optional<std::string> revision();
    // The version the SDK reports about itself (the facade's answer too); the build's own
    // version is not it.
    static std::string sdkVersion();
    static std::string bundleIdentifier();

#ifdef ORV_TESTING
    static void resetForTesting();
#endif
};

}  // namespace orv
