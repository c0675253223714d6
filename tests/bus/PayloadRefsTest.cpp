// The payload reference table against a plain multimap model, under random operations.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "events/PayloadRefs.h"

namespace {

// The table's contract, written the obvious way.
struct Model {
    std::multimap<const void*, uint32_t> holds;
    void Hold(const void* p, uint32_t h) {
        if (p) holds.emplace(p, h);
    }
    bool Drop(const void* p, uint32_t h) {
        if (!p) return true;
        bool removed = false;
        for (auto it = holds.lower_bound(p); it != holds.end() && it->first == p;) {
            if (it->second == h) {
                it = holds.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        return removed && holds.find(p) == holds.end();
    }
};

TEST(PayloadRefs, MatchesTheModelUnderRandomOperations) {
    // Few payloads and holders, so that collisions, long holder lists (past
    // the inline ones), regrowth and backward-shift deletion all happen.
    std::mt19937 random(12345);
    static char arena[4096];
    PayloadRefs table;
    Model model;
    for (int step = 0; step < 200000; ++step) {
        const void* p = (random() % 50 == 0) ? nullptr : &arena[(random() % 300) * 8];
        uint32_t a = random() % 12, b = random() % 12;
        switch (random() % 5) {
            case 0:
            case 1:
                table.Hold(p, a);
                model.Hold(p, a);
                break;
            case 2:
                ASSERT_EQ(table.Drop(p, a), model.Drop(p, a)) << "step " << step;
                break;
            case 3:
                table.DropThenHold(p, a, b);
                model.Drop(p, a);
                model.Hold(p, b);
                break;
            case 4: {
                model.Drop(p, a);
                bool expected = model.Drop(p, b);
                ASSERT_EQ(table.DropBoth(p, a, b), expected) << "step " << step;
                break;
            }
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(table.Size(), model.holds.size()) << "step " << step;
        }
    }
    std::set<const void*> expected;
    for (const auto& [p, h] : model.holds) expected.insert(p);
    std::set<const void*> released;
    table.Clear([&](const void* p) { EXPECT_TRUE(released.insert(p).second); });
    EXPECT_EQ(released, expected);
    EXPECT_EQ(table.Size(), 0u);
}

TEST(PayloadRefs, DropReportsTheLastHoldOnly) {
    PayloadRefs table;
    int a = 0, b = 0;
    table.Hold(&a, 0x80000000u);
    table.Hold(&a, 7);
    table.Hold(&a, 7);
    table.Hold(&b, 7);
    EXPECT_FALSE(table.Drop(&a, 9));           // not a holder
    EXPECT_FALSE(table.Drop(&a, 7));           // removed, the core still holds
    EXPECT_FALSE(table.Drop(&a, 7));           // nothing left to remove
    EXPECT_TRUE(table.Drop(&a, 0x80000000u));  // the last one
    EXPECT_FALSE(table.Drop(&a, 0x80000000u));
    EXPECT_TRUE(table.Drop(&b, 7));
    EXPECT_TRUE(table.Drop(nullptr, 7));
    EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
