#include "OVLCommon/OVLVersionInfo.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/Paths.h"

namespace orv {

namespace {

constexpr const char* kBundleIdentifier = "org.orvanelle.Orvanelle";

std::mutex gRevisionMutex;
std::optional<std::string> gRevision;

}  // namespace

std::optional<std::string> OVLVersionInfo::revision() {
    std::lock_guard lock(gRevisionMutex);
    if (gRevision) return gRevision;
    std::ifstream in(platform::Paths::resourcesDir() / "RevisionNumber.txt", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::string revision = text.str();
    // Editors add a final line break that is not part of the revision.
    while (!revision.empty() && (revision.back() == '\n' || revision.back() == '\r')) revision.pop_back();
    gRevision = revision;
    return gRevision;
}

std::string OVLVersionInfo::sdkVersion() { return "not defined"; }

std::string OVLVersionInfo::bundleIdentifier() { return kBundleIdentifier; }

#ifdef ORV_TESTING
void OVLVersionInfo::resetForTesting() {
    std::lock_guard lock(gRevisionMutex);
    gRevision.reset();
}
#endif

}  // namespace orv
