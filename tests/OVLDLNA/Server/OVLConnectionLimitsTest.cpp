#include "OVLDLNA/Server/OVLConnectionLimits.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

struct FakeSocket {
    int closes = 0;
    void close(boost::system::error_code&) { ++closes; }
};

// One peer at its cap and a full service, with and without a connection to let go: the
// newcomer is taken or its socket closed, and a run of refusals is reported once.
TEST(OVLConnectionLimits, AdmitTakesTheNewcomerOrClosesItAndReportsEachRunOfRefusalsOnce) {
    struct Step {
        const char* name;
        size_t total, fromPeer;
        bool canEvict;
        bool taken;
        const char* evicted;  // whose connection was asked to go: "peer", "any" or ""
    };
    const Step steps[] = {
        {"room", 3, 1, false, true, ""},
        {"peer at its cap, one of its own goes", 3, 2, true, true, "peer"},
        {"full, nothing to let go", 4, 1, false, false, "any"},
        {"still full", 4, 1, false, false, "any"},
        {"room again", 3, 1, false, true, ""},
        {"full again", 4, 0, false, false, "any"},
    };
    FakeSocket socket;
    bool refusing = false;
    int reports = 0;
    int closes = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> evicted;
        const bool taken = OVLConnectionLimits::admit(
            socket, s.total, s.fromPeer, 4, 2, "10.0.0.7", refusing,
            [&](const std::string* host) {
                evicted.push_back(host ? (*host == "10.0.0.7" ? "peer" : *host) : "any");
                return s.canEvict;
            },
            [&] { ++reports; });
        EXPECT_EQ(taken, s.taken);
        EXPECT_EQ(evicted, *s.evicted ? std::vector<std::string>{s.evicted} : std::vector<std::string>{});
        closes += taken ? 0 : 1;
        EXPECT_EQ(socket.closes, closes);
        EXPECT_EQ(refusing, !taken);
    }
    EXPECT_EQ(reports, 2);
}

}  // namespace
}  // namespace orv
