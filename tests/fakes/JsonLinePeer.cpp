/*
 * Runs a child program on two pipes and talks newline-delimited JSON with it. launch forks and
 * execs the program, then starts a reader thread. That thread splits the child's output into lines
 * and appends each parsed event to events_ under mutex_. It signals changed_ for each event and
 * once more at end of output, which is what every wait blocks on. send writes commands to the
 * child's input. The destructor closes that input, terminates and reaps the process, then joins
 * the reader before closing the output pipe.
 */
#include "fakes/JsonLinePeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv::fakes {

std::unique_ptr<JsonLinePeer> JsonLinePeer::start(const std::vector<std::string>& argv, std::string* whyNot,
                                                  const std::string& readyEvent, const std::string& workingDir) {
    // A failed launch drops the peer here, and its destructor releases whatever pipes, process and
    // reader thread were already set up.
    std::unique_ptr<JsonLinePeer> peer(new JsonLinePeer());
    if (!launch(*peer, argv, readyEvent, workingDir, whyNot)) return nullptr;
    return peer;
}

bool JsonLinePeer::launch(JsonLinePeer& peer, const std::vector<std::string>& args, const std::string& readyEvent,
                          const std::string& workingDir, std::string* whyNot) {
    auto failed = [&](const std::string& why) {
        if (whyNot) *whyNot = why;
        return false;
    };
    if (args.empty()) return failed("nothing to start");
    int in[2], out[2];
    // O_CLOEXEC keeps every pipe end out of the executed program; dup2 below makes descriptors 0
    // and 1 without that flag, so only those survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0) return failed("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return failed("pipe failed");
    }
    // execvp wants mutable char pointers, so they point into a private copy of the arguments,
    // ended by a null pointer.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    peer.pid_ = fork();
    if (peer.pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        // Exit status 126 marks a failed chdir and 127 a failed exec, so the two can be told apart
        // from the child's status.
        if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's input and the read end of its output. Closing
    // its copies of the other ends lets the reader see end of file once the child exits.
    peer.stdin_ = in[1];
    peer.stdout_ = out[0];
    if (peer.pid_ < 0) return failed("fork failed");
    // The reader holds a raw pointer to the peer, which stays valid because start puts it on the
    // heap and the destructor joins the thread.
    peer.reader_ = std::thread([p = &peer] { p->readLoop(); });
    if (readyEvent.empty()) return true;
    if (!peer.waitForEvent(readyEvent)) return failed(args.back() + " did not come up");
    // ready_ is the first event carrying the awaited name.
    peer.ready_ = peer.eventsNamed(readyEvent).front();
    return true;
}

JsonLinePeer::~JsonLinePeer() {
    if (stdin_ >= 0) ::close(stdin_);  // the peers end when their input does
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Joined only after the child is reaped, since the reader leaves its loop at end of output;
    // stdout_ is closed last so the reader never reads a closed descriptor.
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
}

void JsonLinePeer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Cleared so the destructor does not signal or wait for the reaped process again.
        pid_ = -1;
    }
}

void JsonLinePeer::readLoop() {
    std::string buffered;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        // End of file and a read error both end the stream for good and wake every waiter.
        if (n <= 0) {
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
            return;
        }
        buffered.append(buf, size_t(n));
        // Only complete lines are parsed; a partial line stays in buffered until its newline
        // arrives. A line that is not valid JSON is dropped without an error.
        for (size_t newline; (newline = buffered.find('\n')) != std::string::npos;) {
            auto event = nlohmann::json::parse(buffered.substr(0, newline), nullptr, false);
            buffered.erase(0, newline + 1);
            if (event.is_discarded()) continue;
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        }
    }
}

bool JsonLinePeer::send(const nlohmann::json& cmd) {
    const std::string line = cmd.dump() + "\n";
    size_t written = 0;
    // Loops over partial writes; any write that returns zero or less ends the send with false.
    while (written < line.size()) {
        const ssize_t n = ::write(stdin_, line.data() + written, line.size() - written);
        if (n <= 0) return false;
        written += size_t(n);
    }
    return true;
}

bool JsonLinePeer::commandAndWait(const nlohmann::json& cmd) {
    // One command at a time, so that each acknowledgement is counted for its own command.
    std::lock_guard one(commandMutex_);
    // Counting done events before sending keeps an earlier acknowledgement from satisfying the
    // wait: with 2 done events so far, it waits for the third.
    const size_t before = count("done");
    return send(cmd) && waitForEvent("done", before + 1);
}

std::vector<JsonLinePeer::Event> JsonLinePeer::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<JsonLinePeer::Event> JsonLinePeer::eventsNamed(const std::string& name) const {
    std::vector<Event> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
        if (e.value("event", "") == name) out.push_back(e);
    return out;
}

bool JsonLinePeer::waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate also stops on ended_, so a vanished peer ends the wait early; the final call
    // reports what done says of the events gathered by then.
    changed_.wait_for(lock, timeout, [&] { return ended_ || done(events_); });
    return done(events_);
}

bool JsonLinePeer::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool JsonLinePeer::waitForEvent(const std::string& name, size_t occurrences, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<Event>& events) {
            size_t n = 0;
            // Counts every matching event since the peer started, not only those after the call.
            for (const auto& e : events) n += e.value("event", "") == name;
            return n >= occurrences;
        },
        timeout);
}

}  // namespace orv::fakes
