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
    // Delivery passes run among the other operations, as releases of other
    // threads come while one is under way: on fresh payloads (the record
    // beside the table) and on payloads already held (the record in it).
    std::mt19937 random(12345);
    static char arena[4096];
    PayloadRefs table;
    Model model;
    const void* pass = nullptr;  // The payload of the pass under way.
    bool passOpen = false;
    // The pass's first holder and the one it added last: half of its steps
    // name them, as the delivery does (its own hold and the plugin called
    // last), the others any holder.
    uint32_t passFirst = 0, passLast = 0;
    for (int step = 0; step < 300000; ++step) {
        const void* p = (random() % 50 == 0) ? nullptr : &arena[(random() % 300) * 8];
        uint32_t a = random() % 12, b = random() % 12;
        // Other threads mostly name the pass's payload while one is open.
        if (passOpen && random() % 2) p = pass;
        const bool deliveryShaped = random() % 2;
        switch (random() % 8) {
            case 0:
            case 1:
                table.Hold(p, a);
                model.Hold(p, a);
                break;
            case 2:
                ASSERT_EQ(table.Drop(p, a), model.Drop(p, a)) << "step " << step;
                break;
            case 3:
                if (passOpen) break;
                table.BeginPass(p, a, b);
                model.Hold(p, a);
                model.Hold(p, b);
                pass = p;
                passOpen = true;
                passFirst = a;
                passLast = b;
                break;
            case 4:
                if (!passOpen) break;
                table.PassHold(a);
                model.Hold(pass, a);
                passLast = a;
                break;
            case 5:
                if (!passOpen) break;
                if (deliveryShaped) a = passLast;
                table.PassDropThenHold(a, b);
                model.Drop(pass, a);
                model.Hold(pass, b);
                passLast = b;
                break;
            case 6:
                if (!passOpen) break;
                if (deliveryShaped) a = passFirst;
                ASSERT_EQ(table.EndPass(a), model.Drop(pass, a)) << "step " << step;
                passOpen = false;
                break;
            case 7: {
                if (!passOpen) break;
                if (deliveryShaped) {
                    a = passLast;
                    b = passFirst;
                }
                model.Drop(pass, a);
                const bool expected = model.Drop(pass, b);
                ASSERT_EQ(table.EndPass(a, b), expected) << "step " << step;
                passOpen = false;
                break;
            }
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(table.Size(), model.holds.size()) << "step " << step;
        }
    }
    if (passOpen) {
        model.Drop(pass, 0);
        table.EndPass(0);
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

// What each holder holds, as the top shows it: payloads counted once per
// holder however often it appears on one, holders past the inline ones, and
// the payload of the delivery pass under way.
TEST(PayloadRefs, SumsThePayloadsAndBytesOfEachHolder) {
    PayloadRefs refs;
    char blocks[3];
    const void* p = &blocks[0];
    const void* q = &blocks[1];
    const void* passed = &blocks[2];
    refs.Hold(p, 1);
    refs.Hold(p, 1);
    for (uint32_t holder = 2; holder <= 9; ++holder) refs.Hold(p, holder);
    refs.Hold(q, 1);
    refs.BeginPass(passed, 100, 9);
    auto bytesOf = [&](const void* payload) -> uint64_t {
        return payload == p ? 1000 : payload == q ? 20 : 3;
    };
    std::map<uint32_t, std::pair<uint32_t, uint64_t>> sums;
    for (const PayloadRefs::HolderSum& sum : refs.SumByHolder(bytesOf))
        EXPECT_TRUE(sums.emplace(sum.holder, std::make_pair(sum.payloads, sum.bytes)).second)
            << "holder " << sum.holder << " listed twice";
    EXPECT_EQ(sums[1], std::make_pair(2u, uint64_t{1020}));
    EXPECT_EQ(sums[5], std::make_pair(1u, uint64_t{1000}));
    EXPECT_EQ(sums[9], std::make_pair(2u, uint64_t{1003}));
    EXPECT_EQ(sums[100], std::make_pair(1u, uint64_t{3}));
    EXPECT_EQ(sums.size(), 10u);
    refs.EndPass(100);
}

}  // namespace
