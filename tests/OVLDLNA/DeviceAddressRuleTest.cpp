#include "OVLDLNA/DeviceAddressRule.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "fakes/LogCapture.h"

namespace orv {
namespace {

using Memory = FormerAddresses;

// The memory of where devices lived stays bounded without one host's records pushing out
// another's: a host past its share loses only its own oldest, and a host past the host cap is
// not taken in. Each case fills a fresh memory, then says which ids must be found where.
TEST(FormerAddressesBound, NoHostPushesOutAnothersDevices) {
    struct Case {
        const char* what;
        std::function<void(Memory&)> fill;
        std::vector<std::pair<std::string, const char*>> expected;  // id, address (null: forgotten)
    };
    const auto many = [](Memory& m, const std::string& host, size_t count, const std::string& prefix = "s") {
        for (size_t i = 0; i < count; ++i) m.remember(fmt::format("{}{}", prefix, i), host, "");
    };
    const Case cases[] = {
        {"a host filling its share pushes out only its own oldest",
         [&](Memory& m) {
             m.remember("victim", "10.0.0.1", "http://10.0.0.1/d.xml");
             many(m, "10.0.0.66", Memory::kMaxPerHost + 10);
         },
         {{"victim", "10.0.0.1"}, {"s0", nullptr}, {"s9", nullptr}, {"s10", "10.0.0.66"},
          {fmt::format("s{}", Memory::kMaxPerHost + 9), "10.0.0.66"}}},
        {"a host remembered after the cap is not taken in; the earlier hosts stay",
         [&](Memory& m) {
             for (size_t i = 0; i < Memory::kMaxHosts; ++i) m.remember(fmt::format("d{}", i), fmt::format("10.1.{}.{}", i / 200, i % 200), "");
             EXPECT_FALSE(m.remember("late", "10.9.9.9", ""));
         },
         {{"d0", "10.1.0.0"}, {fmt::format("d{}", Memory::kMaxHosts - 1), "10.1.1.55"}, {"late", nullptr}}},
        {"a forgotten host's place goes to the next",
         [&](Memory& m) {
             for (size_t i = 0; i < Memory::kMaxHosts; ++i) m.remember(fmt::format("d{}", i), fmt::format("10.1.{}.{}", i / 200, i % 200), "");
             m.erase("d3");
             EXPECT_TRUE(m.remember("late", "10.9.9.9", ""));
         },
         {{"d3", nullptr}, {"late", "10.9.9.9"}, {"d4", "10.1.0.4"}}},
        {"remembered again at another host, a device counts there and no longer at the first",
         [&](Memory& m) {
             m.remember("moved", "10.0.0.1", "");
             m.remember("moved", "10.0.0.2", "");
             many(m, "10.0.0.1", Memory::kMaxPerHost);
         },
         {{"moved", "10.0.0.2"}, {"s0", "10.0.0.1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Memory memory;
        c.fill(memory);
        for (const auto& [id, address] : c.expected) {
            SCOPED_TRACE(id);
            const auto former = memory.find(id);
            ASSERT_EQ(former.has_value(), address != nullptr);
            if (address) {
                EXPECT_EQ(former->address, address);
            }
        }
    }
    Memory memory;
    memory.remember("victim", "10.0.0.1", "http://10.0.0.1/d.xml");
    EXPECT_EQ(memory.find("victim")->location, "http://10.0.0.1/d.xml");
}

// A device a refresh dropped is held to where it lived: only that address speaks for it, a
// refusal is logged once, a new refresh keeps the memory, and forgetting it frees the device.
TEST(DeviceAddressRuleMemory, HoldsADroppedDeviceWhereItLived) {
    fakes::LogCapture log;
    DeviceAddressRule rule(nullptr, "Test");
    EXPECT_TRUE(rule.countsUnlisted("r1", "10.0.0.66", "an announcement")) << "nothing known of it";
    rule.remember("r1", "10.0.0.1", "http://10.0.0.1/r1.xml");
    EXPECT_FALSE(rule.countsUnlisted("r1", "10.0.0.66", "an announcement"));
    EXPECT_FALSE(rule.countsUnlisted("r1", "10.0.0.66", "a goodbye"));
    EXPECT_EQ(log.count("Test: ignored an announcement from 10.0.0.66 for a device found at 10.0.0.1"), 1u);
    EXPECT_EQ(log.count("Test: ignored"), 1u);
    const auto own = rule.judgeUnlisted("r1", "10.0.0.1", "an announcement");
    EXPECT_TRUE(own);
    ASSERT_TRUE(own.former());
    EXPECT_EQ(own.former()->location, "http://10.0.0.1/r1.xml");

    rule.forgetAll();
    EXPECT_FALSE(rule.countsUnlisted("r1", "10.0.0.66", "an announcement")) << "kept across refreshes";
    rule.forgetFormer("r1");
    EXPECT_TRUE(rule.countsUnlisted("r1", "10.0.0.66", "an announcement"));
    EXPECT_FALSE(rule.former("r1"));
}

}  // namespace
}  // namespace orv
