#include "OVLCommon/OVLResourceManager.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>

#include "OVLCommon/OVLCommon.h"
#include "platform/Paths.h"

namespace orv {

namespace fs = std::filesystem;
using platform::Value;

namespace {

// Value <-> property list through libplist. Kept private here until the platform layer
// offers one shared conversion.
constexpr int64_t kAppleEpochOffset = 978307200;  // 2001-01-01 in Unix seconds
constexpr int kMaxDepth = 256;

std::optional<Value> fromPlist(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            Value v(std::string(s ? s : ""));
            std::free(s);
            return v;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            return Value(platform::Bytes(p, p + length));
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return Value(platform::Date(std::chrono::seconds(sec + kAppleEpochOffset) + std::chrono::microseconds(usec)));
        }
        case PLIST_ARRAY: {
            platform::ValueArray a;
            const uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = fromPlist(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                a.push_back(std::move(*item));
            }
            return Value(std::move(a));
        }
        case PLIST_DICT: {
            platform::ValueDictionary d;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                auto item = fromPlist(value, depth + 1);
                if (!item) {
                    std::free(key);
                    std::free(it);
                    return std::nullopt;
                }
                d.set(key ? key : "", std::move(*item));
                std::free(key);
            }
            std::free(it);
            return Value(std::move(d));
        }
        default:
            return std::nullopt;
    }
}

plist_t toPlist(const Value& v, int depth) {
    if (depth > kMaxDepth) return nullptr;
    switch (v.type()) {
        case Value::Type::Bool:
            return plist_new_bool(*v.boolean() ? 1 : 0);
        case Value::Type::Integer:
            return plist_new_uint(static_cast<uint64_t>(*v.integer()));
        case Value::Type::Real:
            return plist_new_real(*v.real());
        case Value::Type::String:
            return plist_new_string(v.string()->c_str());
        case Value::Type::Bytes:
            return plist_new_data(reinterpret_cast<const char*>(v.bytes()->data()), v.bytes()->size());
        case Value::Type::Date: {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(v.date()->time_since_epoch()).count();
            const int64_t sec = us / 1000000 - kAppleEpochOffset;
            return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(us % 1000000));
        }
        case Value::Type::Array: {
            plist_t a = plist_new_array();
            for (const auto& item : *v.array()) {
                plist_t child = toPlist(item, depth + 1);
                if (!child) {
                    plist_free(a);
                    return nullptr;
                }
                plist_array_append_item(a, child);
            }
            return a;
        }
        case Value::Type::Dictionary: {
            plist_t d = plist_new_dict();
            for (const auto& [key, item] : *v.dictionary()) {
                plist_t child = toPlist(item, depth + 1);
                if (!child) {
                    plist_free(d);
                    return nullptr;
                }
                plist_dict_set_item(d, key.c_str(), child);
            }
            return d;
        }
        case Value::Type::Null:
        default:
            return nullptr;  // property lists have no null
    }
}

std::optional<std::vector<uint8_t>> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

bool safeName(const std::string& name, const std::string& extension) {
    return !name.empty() && name.find('/') == std::string::npos && extension.find('/') == std::string::npos &&
           name != "." && name != "..";
}

}  // namespace

OVLResourceManager& OVLResourceManager::sharedResourceManager() {
    static OVLResourceManager* instance = new OVLResourceManager();  // lives for the whole process
    return *instance;
}

fs::path OVLResourceManager::pathForResourceInLibrary(const std::string& name, const std::string& extension) const {
    return platform::Paths::dataDir() / (name + "." + extension);
}

fs::path OVLResourceManager::pathForResourceInDocuments(const std::string& name, const std::string& extension) const {
    return OVLCommon::GetAppDocumentsDirectory() / (name + "." + extension);
}

std::optional<std::vector<uint8_t>> OVLResourceManager::dataFromResource(const std::string& name,
                                                                          const std::string& extension) const {
    if (!safeName(name, extension)) return std::nullopt;
    std::error_code ec;
    const fs::path user = pathForResourceInLibrary(name, extension);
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
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const bool ok = written == data.size() && ::fsync(fd) == 0;
    ::close(fd);
    std::error_code ec;
    if (!ok || (fs::rename(tmpl, target, ec), ec)) {
        fs::remove(tmpl, ec);
        return false;
    }
    return true;
}

std::optional<Value> OVLResourceManager::propertyListWithContentsOfResource(const std::string& name) const {
    auto data = dataFromResource(name, "plist");
    if (!data || data->empty() || data->size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data->data()), static_cast<uint32_t>(data->size()), &root);
    if (!root) return std::nullopt;
    auto value = fromPlist(root, 0);
    plist_free(root);
    return value;
}

bool OVLResourceManager::updateResource(const std::string& name, const Value& propertyList) {
    plist_t root = toPlist(propertyList, 0);
    if (!root) return false;
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    plist_free(root);
    if (!bin) return false;
    std::vector<uint8_t> data(bin, bin + length);
    plist_to_bin_free(bin);
    return updateResource(name, "plist", data);
}

}  // namespace orv
