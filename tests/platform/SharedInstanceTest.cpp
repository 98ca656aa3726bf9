#include <gtest/gtest.h>

#include <atomic>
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
