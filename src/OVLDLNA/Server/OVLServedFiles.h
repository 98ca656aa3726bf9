#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace orv {

// The files the system has handed out to receivers (media to play, remuxed copies). The
// HTTP server serves a document-root file only when its canonical path is listed here,
// so a request can never reach any other file of the user.
class OVLServedFiles {
public:
    // Stores the canonical form (symbolic links resolved); answers false when the path
    // names no regular file.
    bool registerFile(const std::filesystem::path& path);
    void unregisterFile(const std::filesystem::path& path);
    // One hash probe: asked for every file request.
    bool isRegistered(const std::filesystem::path& canonicalPath) const;
    void removeAll();

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> files_;
};

}  // namespace orv
