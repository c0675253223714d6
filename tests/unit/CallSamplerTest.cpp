// The call sampler's tallies over call slots set by hand, and the top's arithmetic on them.
#include <gtest/gtest.h>

#include "core/CallSampler.h"
#include "core/CallWatch.h"
#include "core/PluginInfo.h"
#include "top_figures.h"

namespace {

// One look's worth of calls: what each of the four threads is in, or
// nothing (a null name).
struct Step {
    const char* main;
    uint32_t mainEntry;
    const char* delivery;
    const char* worker1;
    const char* worker2;
};

class CallSamplerTally : public ::testing::Test {
protected:
    void Run(std::initializer_list<Step> steps) {
        for (const Step& step : steps) {
            Set(m_main, step.main, step.mainEntry);
            Set(m_delivery, step.delivery, kEntryWrite);
            Set(m_worker1, step.worker1, kEntryRead);
            Set(m_worker2, step.worker2, kEntryRead);
            m_sampler.Look({{&m_main, CallSampler::kMain},
                            {&m_delivery, CallSampler::kDelivery},
                            {&m_worker1, CallSampler::kWorker},
                            {&m_worker2, CallSampler::kWorker}});
        }
    }
    uint64_t LooksOf(const char* name, CallSampler::Role role, uint32_t entry) const {
        const CallSampler::Tally* tally = m_sampler.TallyOf(name);
        return tally ? tally->looks[role][entry] : 0;
    }

    // Names as the core interns them: one address per name.
    const char* a = InternPluginName("a.so");
    const char* b = InternPluginName("b.so");
    const char* c = InternPluginName("c.so");
    CallSampler m_sampler;

private:
    // The slot ends the call it was in and begins `name`'s, as a thread does.
    static void Set(CallSlot& slot, const char* name, uint32_t entry) {
        if (slot.seq.load() & 1) slot.End();
        if (name) slot.Begin(name, entry);
    }
    CallSlot m_main, m_delivery, m_worker1, m_worker2;
};

TEST_F(CallSamplerTally, CountsEachCallPerRoleAndEntryAndTheTopSharesFollow) {
    Run({
        {nullptr, 0, a, b, nullptr},
        {nullptr, 0, a, b, b},
        {c, kEntryClose, b, b, nullptr},
        {c, kEntryOpen, nullptr, nullptr, nullptr},
    });
    ASSERT_EQ(m_sampler.Looks(), 4u);
    EXPECT_EQ(LooksOf(a, CallSampler::kDelivery, kEntryWrite), 2u);
    EXPECT_EQ(LooksOf(b, CallSampler::kDelivery, kEntryWrite), 1u);
    EXPECT_EQ(LooksOf(b, CallSampler::kWorker, kEntryRead), 4u);  // Two workers at the 2nd look.
    EXPECT_EQ(LooksOf(c, CallSampler::kMain, kEntryClose), 1u);
    EXPECT_EQ(LooksOf(c, CallSampler::kMain, kEntryOpen), 1u);
    EXPECT_EQ(LooksOf(a, CallSampler::kMain, kEntryWrite), 0u);

    // The top's figures between two readings: before any look and now.
    EXPECT_DOUBLE_EQ(TopShare(0, LooksOf(a, CallSampler::kDelivery, kEntryWrite), 0, 4), 0.5);
    // Workers busy on average: summed over threads, so past 1 is possible.
    EXPECT_DOUBLE_EQ(TopShare(0, LooksOf(b, CallSampler::kWorker, kEntryRead), 0, 4), 1.0);

    // A second interval: only what moved in it counts.
    const uint64_t before = LooksOf(a, CallSampler::kDelivery, kEntryWrite);
    Run({{nullptr, 0, a, nullptr, nullptr}, {nullptr, 0, nullptr, nullptr, nullptr}});
    EXPECT_DOUBLE_EQ(
        TopShare(before, LooksOf(a, CallSampler::kDelivery, kEntryWrite), 4, m_sampler.Looks()),
        0.5);
}

// A slot in a call whose name was never set (or whose entry is out of range)
// is left out, not counted under a wrong name.
TEST_F(CallSamplerTally, LeavesOutACallWithoutAName) {
    CallSlot slot;
    slot.Begin(nullptr, kEntryWrite);
    CallSlot wrong;
    wrong.Begin(a, 99);
    m_sampler.Look({{&slot, CallSampler::kDelivery}, {&wrong, CallSampler::kDelivery}});
    EXPECT_EQ(m_sampler.Looks(), 1u);
    EXPECT_TRUE(m_sampler.Tallies().empty());
}

struct ShareCase {
    uint64_t hitsBefore, hitsAfter, looksBefore, looksAfter;
    double share;
};

class TopShareOf : public ::testing::TestWithParam<ShareCase> {};

TEST_P(TopShareOf, TwoReadings) {
    const ShareCase& c = GetParam();
    EXPECT_DOUBLE_EQ(TopShare(c.hitsBefore, c.hitsAfter, c.looksBefore, c.looksAfter), c.share);
}

INSTANTIATE_TEST_SUITE_P(Cases, TopShareOf,
                         ::testing::Values(ShareCase{0, 0, 0, 1000, 0.0},
                                           ShareCase{10, 510, 1000, 2000, 0.5},
                                           ShareCase{0, 1000, 0, 1000, 1.0},
                                           // No look in between: no share to tell.
                                           ShareCase{5, 5, 1000, 1000, -1.0},
                                           // Counts of another run of the core: none.
                                           ShareCase{500, 10, 1000, 2000, 0.0},
                                           ShareCase{0, 10, 2000, 1000, -1.0}));

TEST(TopRate, PerSecondAndNothingWithoutTime) {
    EXPECT_DOUBLE_EQ(TopRate(100, 350, 1.0), 250.0);
    EXPECT_DOUBLE_EQ(TopRate(100, 350, 0.5), 500.0);
    EXPECT_DOUBLE_EQ(TopRate(100, 350, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(TopRate(350, 100, 1.0), 0.0);
}

}  // namespace
