#include "fakes/GMediaRenderInNamespace.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace orv::fakes {

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::atomic<int> gCounter{0};

}  // namespace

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
    std::unique_ptr<GMediaRenderInNamespace> peer(new GMediaRenderInNamespace());
    peer->namespace_ = NetworkNamespace::create(&whyNot);
    if (!peer->namespace_) return nullptr;
    const int n = gCounter++;
    const unsigned block = (static_cast<unsigned>(getpid()) * 4 + static_cast<unsigned>(n)) % 16384;
    const std::string tag = fmt::format("{}x{}", getpid() % 1000000, n);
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
        fmt::format("ip addr add {}/30 dev {}", peer->hostAddress_, peer->hostInterface_),
        fmt::format("ip link set {} up", peer->hostInterface_),
        fmt::format("ip -n {} addr add {}/30 dev {}", ns, peer->peerAddress_, peerInterface),
        fmt::format("ip -n {} link set {} up", ns, peerInterface),
        // The renderer's announcements and answers stay on the pair.
        fmt::format("ip -n {} route add 224.0.0.0/4 dev {}", ns, peerInterface),
    };
    for (const auto& command : setup) {
        if (!run(command)) {
            whyNot = "cannot set up a network namespace: " + command;
            return nullptr;  // the destructor removes what was made
        }
    }

    // Sinks that keep time, so playback takes as long as the media (the video sink is an
    // element name: appsink syncs by default).
    const std::string audioPipe =
        soundFile.empty() ? std::string("fakesink sync=true")
                          : fmt::format("audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=44100 "
                                        "! filesink sync=true location=\"{}\"",
                                        soundFile);
    const std::vector<std::string> args = {"ip", "netns", "exec", ns, "gmediarender",
                                           "-I", peerInterface, "-u", peer->uuid_, "-f", peer->friendlyName_,
                                           "-o", "gst",
                                           "--gstout-audiopipe", audioPipe, "--gstout-videosink",
                                           "appsink"};
    peer->outputFile_ =
        (std::filesystem::temp_directory_path() / fmt::format("{}-gmediarender.log", peer->uuid_)).string();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (FILE* out = std::fopen(peer->outputFile_.c_str(), "w")) {
            dup2(fileno(out), STDOUT_FILENO);
            dup2(fileno(out), STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        whyNot = "fork failed";
        return nullptr;
    }
    peer->pid_ = pid;
    return peer;
}

std::string GMediaRenderInNamespace::output() const {
    std::ifstream in(outputFile_);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    constexpr size_t kTail = 4000;
    return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

bool GMediaRenderInNamespace::running() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

bool GMediaRenderInNamespace::abortedOnItsOwnAssertion() const {
    return !running() && output().find("Assertion `") != std::string::npos;
}

GMediaRenderInNamespace::~GMediaRenderInNamespace() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!outputFile_.empty()) std::filesystem::remove(outputFile_);
    namespace_.reset();
    if (!hostInterface_.empty()) run(fmt::format("ip link del {}", hostInterface_));
}

}  // namespace orv::fakes
