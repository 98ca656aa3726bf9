#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/NetworkNamespace.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The renderer answers actions a moment before it has made its change-event bookkeeping; an
// action still running across that moment makes it abort. A renderer handed to a test is past
// it, and its pair was bindable at once (no failed bind and restart a second later).
TEST(GMediaRenderInNamespace, IsReadyForRenderingWhenHandedOut) {
    std::string whyNot;
    auto peer = fakes::GMediaRenderInNamespace::start(whyNot);
    if (!peer) ORV_PEER_UNAVAILABLE(whyNot);
    const std::string output = peer->output();
    EXPECT_NE(output.find("Ready for rendering."), std::string::npos) << output;
    EXPECT_EQ(output.find("UPNP_E_SOCKET_BIND"), std::string::npos) << output;
    EXPECT_TRUE(peer->running());
}

// A renderer that dies ends the waits on it at once, however long their patience, and what it
// printed last is still there to show.
TEST(GMediaRenderInNamespace, AWaitOnARendererThatIsGoneEndsAtOnce) {
    std::string whyNot;
    auto peer = fakes::GMediaRenderInNamespace::start(whyNot);
    if (!peer) ORV_PEER_UNAVAILABLE(whyNot);
    peer->kill();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(peer->waitUntil([] { return false; }, fakes::kPatience));
    EXPECT_LT(std::chrono::steady_clock::now() - started, fakes::kPatience / 2);
    EXPECT_FALSE(peer->running());
    EXPECT_NE(peer->output().find("Ready for rendering."), std::string::npos);
}

// Two runs on one machine never share a pair's addresses: a block held by one (here another
// descriptor, as another process would hold it) is skipped by the next, and free again once let go.
TEST(GMediaRenderInNamespace, AnAddressBlockIsHeldByOneRunAtATime) {
    if (geteuid() != 0) GTEST_SKIP() << "the block locks live in /run/lock";
    int first = -1, second = -1, again = -1;
    const int preferred = fakes::GMediaRenderInNamespace::kAddressBlocks - 1;  // wraps to 0 when taken
    const int block = fakes::GMediaRenderInNamespace::claimAddressBlock(preferred, first);
    ASSERT_GE(block, 0);
    const int next = fakes::GMediaRenderInNamespace::claimAddressBlock(block, second);
    EXPECT_NE(next, block);
    close(first);
    EXPECT_EQ(fakes::GMediaRenderInNamespace::claimAddressBlock(block, again), block);
    close(second);
    close(again);
}

// Children of the test that are gone when it ends, also after a failed assertion: one left
// would hold the test's output open.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// What a killed run left (its namespace with a process still in it, the veth pair into it, its
// scratch folder) is removed by the next run; what a live run holds stays.
TEST(NetworkNamespace, ANewRunRemovesWhatAKilledRunLeft) {
    if (geteuid() != 0 || !sh("command -v ip")) GTEST_SKIP() << "network namespaces need root and iproute2";
    Children children;
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const pid_t alive = fork();
    if (alive == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(alive, 0);
    children.pids.push_back(alive);

    const std::string left = fmt::format("orvtest-{}-0", dead);
    const std::string kept = fmt::format("orvtest-{}-0", alive);
    const std::string hostEnd = fmt::format("ovh{}x9", dead);
    const fs::path scratch = fs::temp_directory_path() / left;
    pid_t orphan = -1;
    {
        // Other runs on this machine sweep too: none may take these before the test looks.
        fakes::NetworkNamespace::SweepLock noSweepYet;
        ASSERT_TRUE(sh("ip netns add " + left));
        ASSERT_TRUE(sh("ip netns add " + kept));
        ASSERT_TRUE(sh(fmt::format("ip link add {} type veth peer name ovp{}x9", hostEnd, dead)));
        ASSERT_TRUE(sh(fmt::format("ip link set ovp{}x9 netns {}", dead, left)));
        fs::create_directories(scratch);
        std::ofstream(scratch / "gmediarender.log") << "Ready for rendering.\n";
        // A renderer the killed run left running inside its namespace.
        orphan = fork();
        if (orphan == 0) {
            execlp("ip", "ip", "netns", "exec", left.c_str(), "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(orphan, 0);
        children.pids.push_back(orphan);
        ASSERT_TRUE(fakes::waitUntil([&] { return sh("ip netns pids " + left + " | grep -q ."); }));
    }

    fakes::NetworkNamespace::removeLeftoversOfDeadRuns();

    int status = 0;
    ASSERT_EQ(waitpid(orphan, &status, 0), orphan);
    children.pids.pop_back();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(fs::exists("/run/netns/" + left));
    EXPECT_FALSE(sh("ip link show dev " + hostEnd));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_TRUE(fs::exists("/run/netns/" + kept));

    sh("ip netns del " + kept);
    sh("ip netns del " + left);
    sh("ip link del " + hostEnd);
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace orv
