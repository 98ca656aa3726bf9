#include "fakes/JsonLinePeer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::fakes {

std::unique_ptr<JsonLinePeer> JsonLinePeer::start(const std::vector<std::string>& args, std::string* whyNot) {
    auto failed = [&](const std::string& why) -> std::unique_ptr<JsonLinePeer> {
        if (whyNot) *whyNot = why;
        return nullptr;
    };
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return failed("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return failed("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::unique_ptr<JsonLinePeer> peer(new JsonLinePeer());
    const int rc = posix_spawnp(&peer->pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    peer->stdin_ = in[1];
    peer->stdout_ = out[0];
    if (rc != 0) {
        peer->pid_ = -1;
        return failed("cannot start " + args.front());
    }
    peer->reader_ = std::thread([p = peer.get()] { p->readLoop(); });
    if (!peer->waitForEvent("ready")) return failed(args.front() + " did not come up");
    peer->ready_ = peer->eventsNamed("ready").front();
    return peer;
}

JsonLinePeer::~JsonLinePeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
}

void JsonLinePeer::readLoop() {
    std::string buffered;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0) return;
        buffered.append(buf, size_t(n));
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

bool JsonLinePeer::command(const nlohmann::json& cmd) {
    size_t before;
    {
        std::lock_guard lock(mutex_);
        before = acknowledged_;
    }
    const std::string line = cmd.dump() + "\n";
    if (::write(stdin_, line.data(), line.size()) != ssize_t(line.size())) return false;
    if (!waitForEvent("done", before + 1)) return false;
    std::lock_guard lock(mutex_);
    acknowledged_ = before + 1;
    return true;
}

std::vector<JsonLinePeer::Event> JsonLinePeer::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<JsonLinePeer::Event> JsonLinePeer::eventsNamed(const std::string& name) const {
    std::vector<Event> out;
    for (const auto& e : events())
        if (e.value("event", "") == name) out.push_back(e);
    return out;
}

bool JsonLinePeer::waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool JsonLinePeer::waitForEvent(const std::string& name, size_t occurrences, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<Event>& events) {
            size_t n = 0;
            for (const auto& e : events) n += e.value("event", "") == name;
            return n >= occurrences;
        },
        timeout);
}

}  // namespace orv::fakes
