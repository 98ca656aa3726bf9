/*
 * Reports version facts. The revision is read from a text file in the resources folder and cached
 * under a mutex; the SDK version and the bundle identifier are fixed strings.
 */
#include "OVLCommon/OVLVersionInfo.h"

#include <fstream>
#include <sstream>

#include "platform/Paths.h"

namespace orv {

namespace {

constexpr const char* kBundleIdentifier = "org.orvanelle.Orvanelle";

}  // namespace

std::optional<std::string> OVLVersionInfo::Revision::read(const std::filesystem::path& resourcesDir) {
    std::lock_guard lock(mutex_);
    // After one successful read the file is never opened again. A missing file leaves revision_
    // empty, so the next call tries again.
    if (revision_) return revision_;
    std::ifstream in(resourcesDir / "RevisionNumber.txt", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::string revision = text.str();
    // Editors add a final line break that is not part of the revision.
    while (!revision.empty() && (revision.back() == '\n' || revision.back() == '\r')) revision.pop_back();
    revision_ = revision;
    return revision_;
}

std::optional<std::string> OVLVersionInfo::revision() {
    // One function-local static, initialised thread-safely, holds the cache for the whole process.
    static Revision processRevision;
    return processRevision.read(platform::Paths::resourcesDir());
}

std::string OVLVersionInfo::sdkVersion() { return "not defined"; }

std::string OVLVersionInfo::bundleIdentifier() { return kBundleIdentifier; }

}  // namespace orv
