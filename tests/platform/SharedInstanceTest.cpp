#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/SharedInstance.h"

using orv::platform::SharedInstance;

namespace {

struct Counted {
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> destroyed{0};
    explicit Counted(int v) : value(v) { ++made; }
    ~Counted() { ++destroyed; }
    int value;
};

class SharedInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Counted::made = 0;
        Counted::destroyed = 0;
    }
};

}  // namespace

TEST_F(SharedInstanceTest, MadeOnceOnFirstUseAndFreshAfterReset) {
    SharedInstance<Counted> slot;
    Counted& first = slot.get([] { return new Counted(1); });
    Counted& again = slot.get([] { return new Counted(2); });
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(again.value, 1);
    EXPECT_EQ(Counted::made, 1);

    slot.reset();
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(slot.get([] { return new Counted(3); }).value, 3);
    slot.reset();
    slot.reset();  // nothing left to drop
    EXPECT_EQ(Counted::destroyed, 2);
}

TEST_F(SharedInstanceTest, ConcurrentFirstUsesShareOneInstance) {
    SharedInstance<Counted> slot;
    std::atomic<bool> go{false};
    std::vector<Counted*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &slot.get([] { return new Counted(0); });
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(Counted::made, 1);
    for (Counted* p : seen) EXPECT_EQ(p, seen.front());
    slot.reset();
}

// The constructor runs without the slot's lock: threads asking meanwhile wait for the
// finished instance, and the making thread asking again is refused instead of being handed
// a half-built one (or deadlocking).
TEST_F(SharedInstanceTest, OthersWaitForTheFinishedInstanceAndTheMakerCannotReenter) {
    SharedInstance<Counted> slot;
    std::atomic<bool> otherAsking{false};
    Counted* seenByOther = nullptr;
    std::thread other;
    bool reentryRefused = false;
    Counted& made = slot.get([&] {
        try {
            slot.get([] { return new Counted(-1); });
        } catch (const std::logic_error&) {
            reentryRefused = true;
        }
        other = std::thread([&] {
            otherAsking = true;
            seenByOther = &slot.get([] { return new Counted(-2); });
        });
        // The other thread asks while this one is still making; it holds nothing we need.
        while (!otherAsking) std::this_thread::yield();
        auto* c = new Counted(0);
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        c->value = 7;
        return c;
    });
    EXPECT_TRUE(reentryRefused);
    other.join();
    EXPECT_EQ(seenByOther, &made);
    EXPECT_EQ(seenByOther->value, 7);
    EXPECT_EQ(Counted::made, 1);
    slot.reset();
}

// A constructor that throws leaves no instance behind: the next use makes one.
TEST_F(SharedInstanceTest, AFailedMakingLeavesTheSlotEmpty) {
    SharedInstance<Counted> slot;
    EXPECT_THROW(slot.get([]() -> Counted* { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(slot.get([] { return new Counted(4); }).value, 4);
    slot.reset();
}
