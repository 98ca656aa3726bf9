#include "fakes/NodePeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/SourceTree.h"

namespace orv::fakes {

namespace fs = std::filesystem;

fs::path NodePeer::peerPath(const std::string& peerDir) { return sourceRoot() / "tests" / "peers" / peerDir; }

std::unique_ptr<NodePeer> NodePeer::start(const std::string& peerDir, const std::string& script,
                                          const std::vector<std::string>& args, const std::string& package,
                                          std::string* whyNot, const std::string& readyEvent,
                                          const std::string& netnsName) {
    auto fail = [&](std::string reason) -> std::unique_ptr<NodePeer> {
        if (whyNot) *whyNot = std::move(reason);
        return nullptr;
    };
    const fs::path dir = peerPath(peerDir);
    if (access("/usr/bin/node", X_OK) != 0) return fail("node is not installed (scripts/install-deps)");
    if (!package.empty() && !fs::exists(dir / "node_modules" / package))
        return fail("the " + package + " package is not installed in " + dir.string() + " (scripts/install-deps)");

    std::vector<std::string> argv;
    if (!netnsName.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netnsName};
    argv.push_back("/usr/bin/node");
    argv.push_back("--no-deprecation");
    argv.push_back((dir / script).string());
    argv.insert(argv.end(), args.begin(), args.end());
    if (!netnsName.empty() && access("/usr/sbin/ip", X_OK) != 0) return fail("ip is not installed");

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return fail("no pipes");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return fail("no pipes");
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::unique_ptr<NodePeer> peer(new NodePeer());
    peer->pid_ = fork();
    if (peer->pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    peer->stdinFd_ = in[1];
    peer->stdoutFd_ = out[0];
    if (peer->pid_ < 0) return fail("fork failed");
    peer->reader_ = std::thread([p = peer.get()] { p->readLoop(); });
    if (!readyEvent.empty() && !peer->waitForEvent(readyEvent)) return fail(script + " did not come up");
    return peer;
}

NodePeer::~NodePeer() {
    if (stdinFd_ >= 0) close(stdinFd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stdoutFd_ >= 0) close(stdoutFd_);
}

void NodePeer::readLoop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            auto event = nlohmann::json::parse(pending.substr(0, newline), nullptr, false);
            pending.erase(0, newline + 1);
            if (event.is_discarded()) continue;
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        }
    }
}

void NodePeer::command(const nlohmann::json& cmd) {
    const std::string line = cmd.dump() + "\n";
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(stdinFd_, line.data() + written, line.size() - written);
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

bool NodePeer::commandAndWait(const nlohmann::json& cmd) {
    const size_t before = count("done");
    command(cmd);
    return waitForEvent("done", before + 1);
}

std::vector<NodePeer::Event> NodePeer::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<NodePeer::Event> NodePeer::eventsNamed(const std::string& name) const {
    std::vector<Event> result;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
        if (e.value("event", "") == name) result.push_back(e);
    return result;
}

size_t NodePeer::count(const std::string& name) const { return eventsNamed(name).size(); }

bool NodePeer::waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool NodePeer::waitForEvent(const std::string& name, size_t occurrences, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<Event>& events) {
            size_t n = 0;
            for (const auto& e : events) n += e.value("event", "") == name;
            return n >= occurrences;
        },
        timeout);
}

}  // namespace orv::fakes
