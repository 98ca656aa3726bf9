#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/JsonLinePeer.h"

namespace orv::fakes {

// A test peer written for node under tests/peers/<dir>/, speaking JSON lines. Started on its
// own, or inside a network namespace.
class NodePeer : public JsonLinePeer {
public:
    // Null, with the reason, when node or the peer's packages are missing or it does not
    // print `readyEvent` in time. `package` is a module the peer needs, checked in node_modules.
    static std::unique_ptr<NodePeer> start(const std::string& peerDir, const std::string& script,
                                           const std::vector<std::string>& args, const std::string& package,
                                           std::string* whyNot, const std::string& readyEvent = "listening",
                                           const std::string& netnsName = "");

    static std::filesystem::path peerPath(const std::string& peerDir);

    // Sends without waiting; commandAndWait waits for the acknowledgement.
    void command(const nlohmann::json& cmd) { send(cmd); }

protected:
    NodePeer() = default;
    static bool launchNode(NodePeer& peer, const std::string& peerDir, const std::string& script,
                           const std::vector<std::string>& args, const std::string& package, std::string* whyNot,
                           const std::string& readyEvent, const std::string& netnsName);
};

// The same, with the arguments in the order the relay's rigs give them.
class NodeScriptPeer : public NodePeer {
public:
    static std::unique_ptr<NodeScriptPeer> start(const std::string& peerDir, const std::string& script,
                                                 const std::vector<std::string>& args, const std::string& readyEvent,
                                                 const std::string& requiredPackage, std::string* whyNot);

private:
    NodeScriptPeer() = default;
};

}  // namespace orv::fakes
