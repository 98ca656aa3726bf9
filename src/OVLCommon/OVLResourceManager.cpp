/*
 * Reads and writes named resource files. The user copy in the data folder is looked up first, with
 * the shipped copy in the resources folder as fallback. Names are checked by safeName before any
 * path is built, and writes go through a temporary file renamed over the target. The property-list
 * methods wrap the byte methods with the name's .plist file.
 */
#include "OVLCommon/OVLResourceManager.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "OVLCommon/OVLCommon.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"

namespace orv {

namespace fs = std::filesystem;
using platform::Value;

namespace {

// Empty when the file cannot be opened or a read error occurs; an empty file gives an empty
// vector, not empty.
std::optional<std::vector<uint8_t>> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// Rejects an empty name, "." and "..", and a slash in the name or extension, so paths cannot leave
// the folder: "../x" fails on its slash.
bool safeName(const std::string& name, const std::string& extension) {
    return !name.empty() && name.find('/') == std::string::npos && extension.find('/') == std::string::npos &&
           name != "." && name != "..";
}

}  // namespace

OVLResourceManager& OVLResourceManager::sharedResourceManager() {
    static OVLResourceManager* instance = new OVLResourceManager();  // lives for the whole process
    return *instance;
}

fs::path OVLResourceManager::pathForResourceInLibrary(const std::string& name,
                                                      const std::string& extension) const {
    return platform::Paths::dataDir() / (name + "." + extension);
}

fs::path OVLResourceManager::pathForResourceInDocuments(const std::string& name,
                                                        const std::string& extension) const {
    return OVLCommon::GetAppDocumentsDirectory() / (name + "." + extension);
}

std::optional<std::vector<uint8_t>> OVLResourceManager::dataFromResource(const std::string& name,
                                                                         const std::string& extension) const {
    if (!safeName(name, extension)) return std::nullopt;
    std::error_code ec;
    const fs::path user = pathForResourceInLibrary(name, extension);
    // An error while checking counts as missing. A user copy that exists but does not read also
    // falls through to the shipped copy.
    if (fs::exists(user, ec)) {
        if (auto data = readFile(user)) return data;
    }
    return readFile(platform::Paths::resourcesDir() / (name + "." + extension));
}

bool OVLResourceManager::updateResource(const std::string& name, const std::string& extension,
                                        const std::vector<uint8_t>& data) {
    if (!safeName(name, extension)) return false;
    const fs::path target = pathForResourceInLibrary(name, extension);
    if (!platform::Paths::ensureDirectory(target.parent_path())) return false;
    // Written beside the target and renamed over it, so readers see the old or the new copy.
    std::string tmpl = (target.parent_path() / ("." + name + ".XXXXXX")).string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return false;
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        // A failed or zero-length write stops the loop, and the size check below then fails.
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // fsync before the rename, so the new content is on disk before it replaces the old copy.
    const bool ok = written == data.size() && ::fsync(fd) == 0;
    ::close(fd);
    std::error_code ec;
    // The comma operator runs the rename and then tests its error. On any failure the temporary
    // file is removed and the old copy stays.
    if (!ok || (fs::rename(tmpl, target, ec), ec)) {
        fs::remove(tmpl, ec);
        return false;
    }
    return true;
}

std::optional<Value> OVLResourceManager::propertyListWithContentsOfResource(const std::string& name) const {
    auto data = dataFromResource(name, "plist");
    if (!data) return std::nullopt;
    return platform::PropertyList::propertyListWithData(*data);
}

bool OVLResourceManager::updateResource(const std::string& name, const Value& propertyList) {
    // Always binary, whatever format the resource was read in.
    auto data =
        platform::PropertyList::dataWithPropertyList(propertyList, platform::PropertyList::Format::Binary);
    if (!data) return false;
    return updateResource(name, "plist", *data);
}

}  // namespace orv
