/*
 * Keeps the remembered relay session ids as a JSON object in one file. Each read parses the whole
 * file, and each change rewrites the whole list through a temporary file that is then renamed over
 * the store. A missing, unreadable or malformed file reads as no sessions. logName gives the short
 * hash that logs show in place of an id.
 */
#include "OVLDLNA/Families/Relay/ZUZSessionStore.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "OVLCommon/OVLLogger.h"

namespace orv {

ZUZSessionStore::ZUZSessionStore(std::filesystem::path path) : path_(std::move(path)) {}

namespace {

std::optional<nlohmann::json> readStored(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // Parsing here throws no exceptions. Bad JSON yields a discarded value, which is treated like
    // a missing file.
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

}  // namespace

std::vector<std::string> ZUZSessionStore::sessions() const {
    std::vector<std::string> result;
    if (path_.empty()) return result;
    auto stored = readStored(path_);
    if (!stored) return result;
    auto it = stored->find(kSessionsKey);
    if (it == stored->end() || !it->is_array()) return result;
    for (const auto& id : *it)
        if (id.is_string()) result.push_back(id.get<std::string>());
    return result;
}

// Writes an empty list, so the file stays in place but holds no ids.
void ZUZSessionStore::clearPreviousSessionIDs() { write({}); }

void ZUZSessionStore::rememberSessionID(const std::string& sessionID) {
    if (path_.empty()) return;
    auto stored = readStored(path_);
    if (!stored) return;
    auto it = stored->find(kSessionsKey);
    if (it == stored->end() || !it->is_array()) return;
    // The list is read again through sessions(), which keeps only its string entries before the
    // new id is appended.
    auto sessions = this->sessions();
    sessions.push_back(sessionID);
    write(sessions);
}

bool ZUZSessionStore::write(const std::vector<std::string>& sessions) const {
    if (path_.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    const std::string text = nlohmann::json{{kSessionsKey, sessions}}.dump();
    const auto temporary = path_.string() + ".new";
    // O_NOFOLLOW refuses a symlink at the temporary name. The 0600 mode applies only when the file
    // is created, which is why fchmod follows for a file that already exists.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        OVLLogMessage(this, "WARNING: cannot write the relay session store");
        return false;
    }
    fchmod(fd, 0600);
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = ::close(fd) == 0 && ok;
    // The rename replaces the store in one step, so a reader sees either the old list or the new
    // one. On any failure the temporary file is removed and the store is left as it was.
    if (ok) ok = ::rename(temporary.c_str(), path_.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

std::string ZUZSessionStore::logName(const std::string& sessionID) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(sessionID.data()), sessionID.size(), digest);
    static const char* kHex = "0123456789abcdef";
    std::string name = "session#";
    // The first four digest bytes become eight lowercase hex digits, high nibble first: a byte
    // 0xA3 adds "a3".
    for (int i = 0; i < 4; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 15];
    }
    return name;
}

}  // namespace orv
