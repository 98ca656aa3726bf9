#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace orv {

// Named resource files: the user copy <name>.<extension> in the application's data folder
// wins over the copy shipped in the resources folder. Callers serialise access to their own
// resources.
class OVLResourceManager {
public:
    static OVLResourceManager& sharedResourceManager();

    std::filesystem::path pathForResourceInLibrary(const std::string& name, const std::string& extension) const;
    std::filesystem::path pathForResourceInDocuments(const std::string& name, const std::string& extension) const;
    // The user copy when it exists and reads, otherwise the shipped copy; empty when neither reads.
    std::optional<std::vector<uint8_t>> dataFromResource(const std::string& name, const std::string& extension) const;
    // Replaces the user copy atomically; answers whether it was written.
    bool updateResource(const std::string& name, const std::string& extension, const std::vector<uint8_t>& data);
    // The property list (XML or binary) of <name>.plist; empty when missing or unparsable.
    std::optional<platform::Value> propertyListWithContentsOfResource(const std::string& name) const;
    // Stores the value as a binary property list.
    bool updateResource(const std::string& name, const platform::Value& propertyList);

private:
    OVLResourceManager() = default;
};

}  // namespace orv
