/*
 * Runs a node script as a child process that acts as a Cast V2 receiver, and turns its standard
 * output into a shared list of JSON events. start writes a certificate and key into a fresh
 * temporary folder, forks node with pipes on its stdin and stdout, and starts a reader thread that
 * parses each output line into events_ under mutex_, waking waiters through changed_. Commands go
 * out as one JSON line each on the child's stdin; the wait helpers block on changed_ until enough
 * matching events exist, the output ends, or the timeout passes. The destructor closes stdin,
 * stops and reaps the child, and joins the reader before removing the folder.
 */
#include "fakes/CastV2Receiver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>

#include "fakes/TestCertificate.h"
#include "fakes/SourceTree.h"

namespace orv::fakes {

namespace fs = std::filesystem;

namespace {

fs::path sourceDir() {
    return sourceRoot();
}

// A port nobody listens on right now, chosen by the kernel.
uint16_t freeLoopbackPort() {
    // Binding port 0 makes the kernel pick an unused port; the acceptor closes on return, leaving
    // the number for the child to bind.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace

std::unique_ptr<CastV2Receiver> CastV2Receiver::start(std::string* whyNot, uint16_t port) {
    // Every early return goes through fail, which fills whyNot only when the caller passed one,
    // and yields null.
    auto fail = [&](std::string reason) -> std::unique_ptr<CastV2Receiver> {
        if (whyNot) *whyNot = std::move(reason);
        return nullptr;
    };
    const fs::path peerDir = sourceDir() / "tests" / "peers" / "castv2-receiver";
    if (access("/usr/bin/node", X_OK) != 0) return fail("node is not installed (scripts/install-deps)");
    if (!fs::exists(peerDir / "node_modules" / "castv2"))
        return fail("the castv2 package is not installed in " + peerDir.string() + " (scripts/install-deps)");

    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<CastV2Receiver> peer(new CastV2Receiver());
    // mkdtemp rewrites the six X characters in place, so the array must be writable; afterwards it
    // holds the folder's path.
    char pattern[] = "/tmp/orv-castv2-XXXXXX";
    if (!mkdtemp(pattern)) return fail("no temporary folder");
    peer->dir_ = pattern;
    const auto certificate = TestCertificate::create();
    std::ofstream(peer->dir_ / "cert.pem") << certificate.certPem;
    std::ofstream(peer->dir_ / "key.pem") << certificate.keyPem;
    // A given port is kept, so a receiver started again comes back on the same number; 0 asks the
    // kernel for one.
    peer->port_ = port ? port : freeLoopbackPort();

    int in[2], out[2];
    // O_CLOEXEC keeps these pipe ends out of other children; dup2 in the child makes copies
    // without that flag, so stdin and stdout survive execv.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return fail("no pipes");
    // The strings are built before fork so that the child only reads them between fork and execv.
    const std::string script = (peerDir / "receiver.js").string();
    const std::string portText = std::to_string(peer->port_);
    const std::string cert = (peer->dir_ / "cert.pem").string();
    const std::string key = (peer->dir_ / "key.pem").string();
    peer->pid_ = fork();
    if (peer->pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        const char* argv[] = {"node",   "--no-deprecation", script.c_str(), "--port",    portText.c_str(),
                              "--cert", cert.c_str(),       "--key",        key.c_str(), nullptr};
        execv("/usr/bin/node", const_cast<char* const*>(argv));
        // Reached only if execv fails; _exit leaves without running the parent's destructors or
        // atexit handlers in the child.
        _exit(127);
    }
    // The parent drops the child's ends so that closing stdinFd_ gives the script end of input,
    // and stdout reads end of file once the child exits.
    close(in[0]);
    close(out[1]);
    peer->stdinFd_ = in[1];
    peer->stdoutFd_ = out[0];
    if (peer->pid_ < 0) return fail("fork failed");
    // The thread holds a raw pointer; the destructor joins it before the object is gone.
    peer->reader_ = std::thread([p = peer.get()] { p->readLoop(); });

    // If the script's listening event does not come within kWait, or its output ends first, the
    // returned null drops the peer and its destructor stops the child.
    if (!peer->waitForEvent("listening")) return fail("the castv2 receiver did not start listening");
    return peer;
}

CastV2Receiver::~CastV2Receiver() {
    if (stdinFd_ >= 0) close(stdinFd_);  // the script exits when its input ends
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Reaping the child ends its hold on the stdout pipe, so the reader's read returns end of
        // file and the join below can finish.
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    // Closed only after the join, since the reader thread reads this descriptor until then.
    if (stdoutFd_ >= 0) close(stdoutFd_);
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

void CastV2Receiver::readLoop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        // Bytes after the last newline wait in pending for the rest of their line: reads of
        // {"event":"lis and tening"}\n give one event, after the second read.
        while ((newline = pending.find('\n')) != std::string::npos) {
            // The non-throwing parse returns a discarded value for a line that is not JSON; that
            // line is skipped and the reader goes on.
            auto event = nlohmann::json::parse(pending.substr(0, newline), nullptr, false);
            pending.erase(0, newline + 1);
            if (event.is_discarded()) continue;
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // ended_ lets waitUntil stop waiting at once when the child's output is over.
    ended_ = true;
    changed_.notify_all();
}

void CastV2Receiver::command(const nlohmann::json& cmd) {
    const std::string line = cmd.dump() + "\n";
    size_t written = 0;
    while (written < line.size()) {
        // write may accept part of the line, so the loop resumes at the offset; on zero or an
        // error it gives up on the rest.
        const ssize_t n = write(stdinFd_, line.data() + written, line.size() - written);
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

bool CastV2Receiver::commandAndWait(const nlohmann::json& cmd, const std::string& doneEvent) {
    size_t before;
    {
        std::lock_guard lock(mutex_);
        before = 0;
        for (const auto& e : events_) before += e.value("event", "") == doneEvent;
    }
    command(cmd);
    return waitForEvent(doneEvent, before + 1);
}

bool CastV2Receiver::send(const std::string& namespace_, const std::string& source,
                          const std::string& destination, const std::string& data) {
    return commandAndWait({{"cmd", "send"},
                           {"namespace", namespace_},
                           {"source", source},
                           {"destination", destination},
                           {"data", data}},
                          "sent");
}

std::vector<CastV2Receiver::Event> CastV2Receiver::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<CastV2Receiver::Event> CastV2Receiver::messages() const {
    std::vector<Event> result;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
        if (e.value("event", "") == "message") result.push_back(e);
    return result;
}

bool CastV2Receiver::waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under mutex_; since wait_for also returns on timeout or end of output,
    // the result is recomputed from events_.
    changed_.wait_for(lock, timeout, [&] { return ended_ || done(events_); });
    return done(events_);
}

bool CastV2Receiver::waitForMessages(size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [count](const std::vector<Event>& events) {
            size_t n = 0;
            // Counts every "message" event so far, so a count of 2 is met by the first two
            // messages, not two new ones.
            for (const auto& e : events) n += e.value("event", "") == "message";
            return n >= count;
        },
        timeout);
}

bool CastV2Receiver::waitForEvent(const std::string& name, size_t occurrences,
                                  std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<Event>& events) {
            size_t n = 0;
            for (const auto& e : events) n += e.value("event", "") == name;
            return n >= occurrences;
        },
        timeout);
}

}  // namespace orv::fakes
