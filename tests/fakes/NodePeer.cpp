/*
 * Starts test peers written for node from the source tree's tests/peers directory. `launchNode`
 * checks that node, the peer's required package and, when a network namespace is asked for, the ip
 * tool are present. It then builds the command line and hands it to the inherited `launch`
 * together with the peer directory. Both `start` functions allocate the peer, delegate to
 * `launchNode`, and return null with the reason left in `whyNot` when any step fails.
 */
#include "fakes/NodePeer.h"

#include <unistd.h>

#include "fakes/SourceTree.h"

namespace orv::fakes {

namespace fs = std::filesystem;

// Resolved against `sourceRoot()`, so the result does not depend on the test's working directory.
fs::path NodePeer::peerPath(const std::string& peerDir) { return sourceRoot() / "tests" / "peers" / peerDir; }

bool NodePeer::launchNode(NodePeer& peer, const std::string& peerDir, const std::string& script,
                          const std::vector<std::string>& args, const std::string& package, std::string* whyNot,
                          const std::string& readyEvent, const std::string& netnsName) {
    // Writes the reason only when the caller passed a non-null `whyNot`, so callers that do not
    // care may pass null.
    auto fail = [&](std::string reason) {
        if (whyNot) *whyNot = std::move(reason);
        return false;
    };
    const fs::path dir = peerPath(peerDir);
    // Checks run cheapest first and stop at the first missing piece, so `whyNot` names one thing
    // to install.
    if (access("/usr/bin/node", X_OK) != 0) return fail("node is not installed (scripts/install-deps)");
    if (!package.empty() && !fs::exists(dir / "node_modules" / package))
        return fail("the " + package + " package is not installed in " + dir.string() + " (scripts/install-deps)");
    if (!netnsName.empty() && access("/usr/sbin/ip", X_OK) != 0) return fail("ip is not installed");
    std::vector<std::string> argv;
    // With a namespace the command is wrapped. For example, namespace "n1", script "peer.js" and
    // args {"--port","9000"} give: /usr/sbin/ip netns exec n1 /usr/bin/node --no-deprecation
    // <dir>/peer.js --port 9000.
    if (!netnsName.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netnsName};
    argv.push_back("/usr/bin/node");
    argv.push_back("--no-deprecation");
    argv.push_back((dir / script).string());
    argv.insert(argv.end(), args.begin(), args.end());
    return launch(peer, argv, readyEvent, dir.string(), whyNot);
}

std::unique_ptr<NodePeer> NodePeer::start(const std::string& peerDir, const std::string& script,
                                          const std::vector<std::string>& args, const std::string& package,
                                          std::string* whyNot, const std::string& readyEvent,
                                          const std::string& netnsName) {
    // Built with `new` because the constructor is protected, which `std::make_unique` cannot
    // reach.
    std::unique_ptr<NodePeer> peer(new NodePeer());
    if (!launchNode(*peer, peerDir, script, args, package, whyNot, readyEvent, netnsName)) return nullptr;
    return peer;
}

std::unique_ptr<NodeScriptPeer> NodeScriptPeer::start(const std::string& peerDir, const std::string& script,
                                                      const std::vector<std::string>& args,
                                                      const std::string& readyEvent,
                                                      const std::string& requiredPackage, std::string* whyNot) {
    std::unique_ptr<NodeScriptPeer> peer(new NodeScriptPeer());
    // Passes no namespace, so this peer always runs in the test's own network namespace.
    if (!launchNode(*peer, peerDir, script, args, requiredPackage, whyNot, readyEvent, "")) return nullptr;
    return peer;
}

}  // namespace orv::fakes
