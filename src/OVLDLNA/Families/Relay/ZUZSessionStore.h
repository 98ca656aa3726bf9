#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv {

// The remembered relay sessions ("VUV.sessions"), kept in a file only the user can read:
// a session id is the key to a relay session.
class ZUZSessionStore {
public:
    static constexpr const char* kSessionsKey = "VUV.sessions";

    // An empty path keeps nothing.
    explicit ZUZSessionStore(std::filesystem::path path);

    std::vector<std::string> sessions() const;
    void clearPreviousSessionIDs();
    // Appends, duplicates included; nothing when the stored value is not a list.
    void rememberSessionID(const std::string& sessionID);

    // How a session id appears in logs: a short hash, never the id.
    static std::string logName(const std::string& sessionID);

private:
    bool write(const std::vector<std::string>& sessions) const;

    std::filesystem::path path_;
};

}  // namespace orv
