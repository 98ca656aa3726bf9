/*
 * Runs a node script as a child process joined to the test by two pipes. The test writes JSON-line
 * commands to the child's stdin. A reader thread splits the child's stdout into lines, parses each
 * one, and appends the events under `mutex_`, notifying `changed_`. The waiting calls re-check
 * their predicate against the collected events on every notification, with a real-time bound. The
 * destructor closes stdin, kills and reaps the child, and joins the reader before closing stdout,
 * in that order.
 */
#include "fakes/NodeScriptPeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/SourceTree.h"

namespace orv::fakes {

namespace fs = std::filesystem;

std::unique_ptr<NodeScriptPeer> NodeScriptPeer::start(const std::string& peerDir, const std::string& script,
                                                      const std::vector<std::string>& args,
                                                      const std::string& readyEvent,
                                                      const std::string& requiredPackage, std::string* whyNot) {
    auto fail = [&](std::string reason) -> std::unique_ptr<NodeScriptPeer> {
        if (whyNot) *whyNot = std::move(reason);
        return nullptr;
    };
    const fs::path dir = sourceRoot() / "tests" / "peers" / peerDir;
    if (access("/usr/bin/node", X_OK) != 0) return fail("node is not installed (scripts/install-deps)");
    if (!requiredPackage.empty() && !fs::exists(dir / "node_modules" / requiredPackage))
        return fail("the " + requiredPackage + " package is not installed in " + dir.string() + " (scripts/install-deps)");

    std::unique_ptr<NodeScriptPeer> peer(new NodeScriptPeer());
    int in[2], out[2];
    // `O_CLOEXEC` keeps the four pipe ends out of the exec'ed program. The two that `dup2` copies
    // onto stdin and stdout do not carry the flag, so only those stay open in node.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return fail("no pipes");
    const std::string path = (dir / script).string();
    std::vector<std::string> argv = {"node", "--no-deprecation", path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The raw pointers point into the strings in `argv`, which outlives the `execv` call. The
    // trailing null ends the list as `execv` requires.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    peer->pid_ = fork();
    // Child side: the pipe ends become stdin and stdout. When `execv` fails, `_exit(127)` ends the
    // child without running the parent's destructors or atexit handlers.
    if (peer->pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execv("/usr/bin/node", raw.data());
        _exit(127);
    }
    // The parent closes the child's ends. Once the child exits, no writer is left on the stdout
    // pipe, so the reader's `read` returns 0 and the loop ends.
    close(in[0]);
    close(out[1]);
    peer->stdinFd_ = in[1];
    peer->stdoutFd_ = out[0];
    if (peer->pid_ < 0) return fail("fork failed");
    // The thread holds a raw pointer. This is sound because the destructor joins it before any
    // member is destroyed.
    peer->reader_ = std::thread([p = peer.get()] { p->readLoop(); });
    // An empty `readyEvent` returns at once. Otherwise the wait is bounded by `kWait`, 10 seconds.
    if (!readyEvent.empty() && !peer->waitForEvent(readyEvent)) return fail(script + " did not start");
    return peer;
}

NodeScriptPeer::~NodeScriptPeer() {
    if (stdinFd_ >= 0) close(stdinFd_);  // the scripts exit when their input ends
    kill();
    // Joining comes after `kill`: with the child reaped, the reader's `read` sees end of file and
    // the thread can finish.
    if (reader_.joinable()) reader_.join();
    if (stdoutFd_ >= 0) close(stdoutFd_);
}

void NodeScriptPeer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Resetting to -1 makes a later call, such as the destructor's after an explicit `kill()`,
        // do nothing.
        pid_ = -1;
    }
}

void NodeScriptPeer::readLoop() {
    std::string pending;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, size_t(n));
        size_t newline;
        // Only whole lines are parsed. Reads delivering `{"event":"a"}\n{"ev` yield one event and
        // keep `{"ev` in `pending` until its newline arrives.
        while ((newline = pending.find('\n')) != std::string::npos) {
            // The non-throwing parse discards lines that are not JSON, such as stray log output,
            // instead of ending the reader.
            auto event = nlohmann::json::parse(pending.substr(0, newline), nullptr, false);
            pending.erase(0, newline + 1);
            if (event.is_discarded()) continue;
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        }
    }
}

void NodeScriptPeer::command(const nlohmann::json& cmd) {
    const std::string line = cmd.dump() + "\n";
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(stdinFd_, line.data() + written, line.size() - written);
        // Gives up silently on a failed or zero write, for instance after the child has gone. The
        // command is then lost.
        if (n <= 0) return;
        written += size_t(n);
    }
}

std::vector<NodeScriptPeer::Event> NodeScriptPeer::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller inspects a snapshot without holding the lock.
    return events_;
}

std::vector<NodeScriptPeer::Event> NodeScriptPeer::eventsNamed(const std::string& name) const {
    std::vector<Event> result;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
        if (e.value("event", "") == name) result.push_back(e);
    return result;
}

bool NodeScriptPeer::waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs before the first wait and after each notification, with `mutex_` held.
    // `done` must therefore not call `events()` or `eventsNamed()`, which would lock the same
    // non-recursive mutex. The result is false only if `done` still fails at the timeout.
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool NodeScriptPeer::waitForEvent(const std::string& name, size_t occurrences, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<Event>& events) {
            size_t n = 0;
            // The boolean comparison adds 1 per matching event. An event without an "event" key
            // compares as "".
            for (const auto& e : events) n += e.value("event", "") == name;
            return n >= occurrences;
        },
        timeout);
}

}  // namespace orv::fakes
