/*
 * Builds a veth pair from the host into a fresh network namespace, starts gmediarender inside it
 * with fork and exec, and sends its output to a log file that start() polls for the ready line.
 * running(), kill(), waitUntil() and the destructor share exited_, so the child is reaped only
 * once. Every early return from start() drops the partly built object, whose destructor stops the
 * child, removes the namespace and the host interface, and releases the address block lock.
 */
#include "fakes/GMediaRenderInNamespace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace orv::fakes {

namespace {

// Goes through the shell with all output discarded; true only for exit status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Standard output only, since standard error is sent to /dev/null; empty when popen fails.
std::string outputOf(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// A missing or unreadable file reads as empty.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Separates several renderers in one process, both in their names and in the preferred address
// block.
std::atomic<int> gCounter{0};

constexpr const char* kReady = "Ready for rendering.";

}  // namespace

// Tries blocks from `preferred` on, wrapping modulo kAddressBlocks. flock with LOCK_NB skips a
// block that another process holds. The lock lasts while the descriptor is open, so a killed run
// frees its blocks when it ends. A lock file that cannot be opened ends the search with -1 at
// once.
int GMediaRenderInNamespace::claimAddressBlock(int preferred, int& lockFd) {
    for (int i = 0; i < kAddressBlocks; ++i) {
        const int block = (preferred + i) % kAddressBlocks;
        const std::string path = fmt::format("/run/lock/orvtest-veth-{}.lock", block);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lockFd = fd;
            return block;
        }
        close(fd);
    }
    return -1;
}

std::unique_ptr<GMediaRenderInNamespace> GMediaRenderInNamespace::start(std::string& whyNot,
                                                                        const std::string& soundFile) {
    if (geteuid() != 0) {
        whyNot = "network namespaces need root";
        return nullptr;
    }
    if (!run("command -v gmediarender") || !run("command -v ip")) {
        whyNot = "gmediarender or ip (iproute2) is not installed";
        return nullptr;
    }
    // Made before any setup step, so each early return lets the destructor undo what was done so
    // far.
    std::unique_ptr<GMediaRenderInNamespace> peer(new GMediaRenderInNamespace());
    peer->namespace_ = NetworkNamespace::create(&whyNot);
    if (!peer->namespace_) return nullptr;
    // The preferred block is (pid*4 + n) mod 16384: for pid 1000 and n 0 that is 4000.
    const int n = gCounter++;
    // Another run on this machine may hold the block this pid would pick: the lock decides.
    const int block = claimAddressBlock(static_cast<int>((static_cast<unsigned>(getpid()) * 4 + n) % kAddressBlocks),
                                        peer->blockLock_);
    if (block < 0) {
        whyNot = "no free address block for the renderer's pair";
        return nullptr;
    }
    const std::string tag = fmt::format("{}x{}", getpid(), n);
    const std::string ns = peer->namespace_->name();
    peer->hostInterface_ = "ovh" + tag;
    const std::string peerInterface = "ovp" + tag;
    peer->hostAddress_ = fmt::format("10.231.{}.{}", block / 64, (block % 64) * 4 + 1);
    peer->peerAddress_ = fmt::format("10.231.{}.{}", block / 64, (block % 64) * 4 + 2);
    peer->uuid_ = fmt::format("orv-test-{}", tag);
    peer->friendlyName_ = "Test Renderer " + tag;

    const std::vector<std::string> setup = {
        fmt::format("ip link add {} type veth peer name {}", peer->hostInterface_, peerInterface),
        fmt::format("ip link set {} netns {}", peerInterface, ns),
        // libupnp binds the pair's IPv6 link-local address too, and cannot while that address
        // is still tentative: the renderer would fail to bind and start again a second later.
        // Nothing else is on the pair to clash with.
        fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.{}.accept_dad=0", ns, peerInterface),
        fmt::format("ip addr add {}/30 dev {}", peer->hostAddress_, peer->hostInterface_),
        fmt::format("ip link set {} up", peer->hostInterface_),
        fmt::format("ip -n {} addr add {}/30 dev {}", ns, peer->peerAddress_, peerInterface),
        fmt::format("ip -n {} link set {} up", ns, peerInterface),
        // The renderer's announcements and answers stay on the pair.
        fmt::format("ip -n {} route add 224.0.0.0/4 dev {}", ns, peerInterface),
    };
    // Runs in order: the peer end must be in the namespace before it gets its address, and DAD is
    // switched off before the address is added.
    for (const auto& command : setup) {
        if (!run(command)) {
            whyNot = "cannot set up a network namespace: " + command;
            return nullptr;  // the destructor removes what was made
        }
    }
    // Up at both ends, and no address left that cannot be bound yet.
    const std::string link = fmt::format("ip -n {} link show dev {}", ns, peerInterface);
    const std::string tentative = fmt::format("ip -n {} addr show dev {} tentative", ns, peerInterface);
    // Polls every 20 ms for up to kPatience until the link shows LOWER_UP and no address is listed
    // as tentative.
    if (!fakes::waitUntil([&] { return outputOf(link).find("LOWER_UP") != std::string::npos && outputOf(tentative).empty(); },
                          kPatience, std::chrono::milliseconds(20))) {
        whyNot = "the renderer's end of the pair did not come up: " + outputOf(fmt::format("ip -n {} addr", ns));
        ADD_FAILURE() << whyNot;
        return nullptr;
    }

    // Sinks that keep time, so playback takes as long as the media (the video sink is an
    // element name: appsink syncs by default).
    const std::string audioPipe =
        soundFile.empty() ? std::string("fakesink sync=true")
                          : fmt::format("audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=44100 "
                                        "! filesink sync=true location=\"{}\"",
                                        soundFile);
    // Passed to execvp, not to a shell, so the audio pipe with its spaces and quotes reaches
    // gmediarender as one argument.
    const std::vector<std::string> args = {"ip", "netns", "exec", ns, "gmediarender",
                                           "-I", peerInterface, "-u", peer->uuid_, "-f", peer->friendlyName_,
                                           "-o", "gst",
                                           "--gstout-audiopipe", audioPipe, "--gstout-videosink",
                                           "appsink"};
    peer->outputFile_ = (peer->namespace_->scratchDir() / "gmediarender.log").string();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A test that is killed takes its renderer with it (`ip netns exec` execs in place).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect; then no death signal would come, so
        // the child leaves at once.
        if (getppid() != parent) _exit(127);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Standard output and standard error go to the log file that start() and output() read; if
        // it cannot be opened, the child keeps the inherited streams.
        if (FILE* out = std::fopen(peer->outputFile_.c_str(), "w")) {
            dup2(fileno(out), STDOUT_FILENO);
            dup2(fileno(out), STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        // Reached only when exec fails; _exit skips the handlers and destructors copied from the
        // test process.
        _exit(127);
    }
    // pid_ stays -1 here, so the destructor sends no signal.
    if (pid < 0) {
        whyNot = "fork failed";
        return nullptr;
    }
    peer->pid_ = pid;
    // Uses the member waitUntil, so a renderer that dies ends the wait at once, and running() then
    // picks the wording of the message.
    const bool ready = peer->waitUntil([&] { return fileText(peer->outputFile_).find(kReady) != std::string::npos; },
                                       kPatience, std::chrono::milliseconds(20));
    if (!ready) {
        whyNot = fmt::format("gmediarender {} ready for rendering; its output:\n{}",
                             peer->running() ? "did not get" : "ended before it was", peer->output());
        ADD_FAILURE() << whyNot;
        return nullptr;
    }
    return peer;
}

std::string GMediaRenderInNamespace::output() const {
    const std::string text = fileText(outputFile_);
    // Keeps only the last 4000 bytes, so a failure message stays short.
    constexpr size_t kTail = 4000;
    return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

// waitpid with WNOHANG returns 0 while the child lives. Any other result has reaped it or failed,
// and exited_ records that so the pid is never waited on again.
bool GMediaRenderInNamespace::running() const {
    if (pid_ <= 0 || exited_) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    exited_ = true;
    return false;
}

void GMediaRenderInNamespace::kill() {
    // After running() the child is either alive and signalled, or already reaped.
    if (running()) ::kill(pid_, SIGKILL);
    // Blocks until the killed child is reaped, so no zombie is left.
    if (!exited_) waitpid(pid_, nullptr, 0);
    exited_ = true;
}

// A false condition is followed by a liveness check. A dead renderer stops the poll with gone set,
// and the result is false even though the poll ended.
bool GMediaRenderInNamespace::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds poll) const {
    bool gone = false;
    const bool met = fakes::waitUntil(
        [&] {
            if (condition()) return true;
            gone = !running();
            return gone;
        },
        limit, poll);
    return met && !gone;
}

// SIGTERM first, then up to 100 polls 20 ms apart (2 s) before SIGKILL and a blocking wait.
GMediaRenderInNamespace::~GMediaRenderInNamespace() {
    if (running()) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // The namespace goes before the host end of the pair is deleted.
    namespace_.reset();  // with its scratch folder
    if (!hostInterface_.empty()) run(fmt::format("ip link del {}", hostInterface_));
    // Closing the descriptor drops the flock and frees the address block for other runs.
    if (blockLock_ >= 0) close(blockLock_);
}

}  // namespace orv::fakes
