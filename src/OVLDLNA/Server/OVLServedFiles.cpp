/*
 * Keeps a mutex-guarded set of canonical path strings. isRegistered compares its argument as
 * given, so callers must canonicalize it first.
 */
#include "OVLDLNA/Server/OVLServedFiles.h"

namespace orv {

namespace fs = std::filesystem;

bool OVLServedFiles::registerFile(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(canonical, ec)) return false;
    std::lock_guard lock(mutex_);
    files_.insert(canonical.string());
    return true;
}

void OVLServedFiles::unregisterFile(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    std::lock_guard lock(mutex_);
    // A path that no longer resolves is erased in its given form, which matches only if that form
    // was canonical.
    files_.erase((ec ? path : canonical).string());
}

bool OVLServedFiles::isRegistered(const fs::path& canonicalPath) const {
    std::lock_guard lock(mutex_);
    return files_.count(canonicalPath.native()) != 0;
}

void OVLServedFiles::removeAll() {
    std::lock_guard lock(mutex_);
    files_.clear();
}

}  // namespace orv
