/*
 * Checks both URL classifications against a fake interface list of loopback, an IPv4 and an IPv6
 * link-local address on eth0, and a down interface. isLocalNetworkURL must hold for hosts in the
 * subnet of an up interface. isLocalURL must hold for the machine's own addresses, even on a down
 * interface, and for localhost.
 */
#include "OVLCommon/OVLReachability.h"

#include <gtest/gtest.h>

#include "fakes/FakeNetworkFacts.h"

using namespace orv;
using fakes::FakeNetworkFacts;

TEST(OVLReachability, LocalLinkAndOwnAddresses) {
    FakeNetworkFacts facts;
    auto lo = FakeNetworkFacts::ipv4("lo", 1, "127.0.0.1", "255.0.0.0");
    lo.loopback = true;
    // The zone suffix on the address does not stop [fe80::1] matching it as an own address.
    auto v6 = FakeNetworkFacts::ipv4("eth0", 2, "fe80::1%eth0", "ffff:ffff:ffff:ffff::");
    v6.family = platform::NetworkInterface::Family::IPv6;
    auto down = FakeNetworkFacts::ipv4("eth1", 3, "172.16.0.1", "255.255.0.0");
    down.up = false;
    facts.setInterfaces(std::vector{lo, FakeNetworkFacts::ipv4("eth0", 2, "192.168.1.20"), v6, down});

    struct Case {
        const char* url;
        bool localNetwork;
        bool local;
    };
    const Case kCases[] = {
        {"http://192.168.1.20:8080/file.mp4", true, true},
        {"http://192.168.1.77/x", true, false},
        {"http://192.168.2.1/x", false, false},
        {"http://10.0.0.1/", false, false},
        {"http://127.0.0.1:9/", true, true},
        {"http://localhost:8080/", true, true},
        {"http://[fe80::2]/", true, false},
        {"http://[fe80::1]/", true, true},
        {"http://172.16.5.5/", false, false},  // interface down
        {"http://172.16.0.1/", false, true},
        {"http://example.com/", false, false},
        {"not a url at all", false, false},
        {"", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(OVLReachability::isLocalNetworkURL(c.url, facts), c.localNetwork);
        EXPECT_EQ(OVLReachability::isLocalURL(c.url, facts), c.local);
    }
    facts.setInterfaces(std::nullopt);
    EXPECT_FALSE(OVLReachability::isLocalURL("http://127.0.0.1/", facts));
}
