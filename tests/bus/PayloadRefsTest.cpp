// The payload reference table and its delivery pass against a plain multimap model.
#include <algorithm>
#include <map>
#include <optional>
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
    // The model takes a pass's holds as a plugin sees them: its hold from
    // just before its call to just after, or on when it kept the payload,
    // and the pass's own from its first plugin to its end.
    std::mt19937 random(12345);
    static char arena[4096];
    PayloadRefs table;
    Model model;
    std::optional<PayloadRefs::Pass> pass;
    const void* passPayload = nullptr;
    uint32_t self = 0;    // The pass's own holder.
    uint32_t called = 0;  // The plugin called last.
    bool begun = false;   // A plugin has been called.
    bool inCall = false;  // Between Before and After.
    bool kept = false;    // What the last plugin called did with the payload.
    // Ends the pass as the model sees it; what Finish should return.
    auto modelFinish = [&] {
        if (!begun) return passPayload != nullptr;
        if (!kept) model.Drop(passPayload, called);
        return model.Drop(passPayload, self) && passPayload != nullptr;
    };
    for (int step = 0; step < 300000; ++step) {
        const void* p = (random() % 50 == 0) ? nullptr : &arena[(random() % 300) * 8];
        uint32_t a = random() % 12;
        // Other threads mostly name the pass's payload while one is open.
        if (pass && random() % 2) p = passPayload;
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
                if (pass) break;
                pass.emplace(table, p, a);
                passPayload = p;
                self = a;
                begun = inCall = false;
                break;
            case 4:
            case 5:
                if (!pass || inCall) break;
                pass->Before(a);
                if (!begun) model.Hold(passPayload, self);
                if (begun && !kept) model.Drop(passPayload, called);
                model.Hold(passPayload, a);
                called = a;
                begun = inCall = true;
                break;
            case 6:
                if (!inCall) break;
                kept = random() % 2;
                pass->After(kept);
                inCall = false;
                break;
            case 7: {
                if (!pass || inCall) break;
                const bool expected = modelFinish();
                // Now and then the pass is left to its destructor, as when
                // the delivery thread unwinds: the table is the same.
                if (random() % 4) {
                    ASSERT_EQ(pass->Finish(), expected) << "step " << step;
                }
                pass.reset();
                break;
            }
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(table.Size(), model.holds.size()) << "step " << step;
        }
    }
    if (pass) {
        if (inCall) pass->After(kept = true);
        modelFinish();
        pass.reset();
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
    PayloadRefs::Pass pass(refs, passed, 100);
    pass.Before(9);
    pass.After(true);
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
    EXPECT_FALSE(pass.Finish()) << "holder 9 kept it";
}

}  // namespace
