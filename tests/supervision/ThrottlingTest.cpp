// Throttling state machine and scheduler ticks, driven by a controlled clock and heap.
#include "support/CoreFixture.h"
#include "supervision/Scheduler.h"

namespace {

const char kLow[] = "available system memory is low, throttling video";
const char kOk[] = "available system memory ok, not throttling video";

std::string MemoryDoc(int throttling, int time) {
    return "<?xml ?><Ulvo><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
           "\" Time=\"" + std::to_string(time) + "\" /></Ulvo>";
}

// What a posted core notification says, in a form easy to compare.
std::vector<std::string> Describe(const std::vector<DVRCore::TEST_Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        EXPECT_EQ(e.event.source, 0x80000000u);
        EXPECT_EQ(e.event.requestId, 0u);
        if (e.event.code == 0x01000002u) {
            EXPECT_EQ(e.event.categories, 0x040u);
            out.push_back("text:" + e.payload);
        } else {
            EXPECT_EQ(e.event.code, 0x01000010u);
            EXPECT_EQ(e.event.categories, 0x004u);
            out.push_back("doc:" + e.payload);
        }
    }
    return out;
}

using Throttling = CoreFixture;

TEST_F(Throttling, EpisodeEndsSixtySecondsAfterLastOverMeasurement) {
    m_core->UpdateThrottling(true, 100);
    EXPECT_TRUE(m_core->Throttling());
    EXPECT_EQ(Describe(Taken()),
              (std::vector<std::string>{std::string("text:") + kLow, "doc:" + MemoryDoc(1, 100)}));
    for (int second = 101; second < 160; ++second) {
        m_core->UpdateThrottling(false, second);
        EXPECT_FALSE(m_core->Throttling());
    }
    EXPECT_TRUE(Taken().empty());
    m_core->UpdateThrottling(false, 160);
    EXPECT_EQ(Describe(Taken()),
              (std::vector<std::string>{std::string("text:") + kOk, "doc:" + MemoryDoc(0, 100)}));
    m_core->UpdateThrottling(false, 161);
    EXPECT_TRUE(Taken().empty());
}

TEST_F(Throttling, ReentryMovesTheEndWithoutSecondAnnouncement) {
    m_core->UpdateThrottling(true, 100);
    Taken();
    for (int second = 101; second <= 130; ++second) m_core->UpdateThrottling(false, second);
    m_core->UpdateThrottling(true, 131);
    EXPECT_TRUE(m_core->Throttling());
    m_core->UpdateThrottling(false, 132);
    EXPECT_FALSE(m_core->Throttling());
    for (int second = 133; second < 191; ++second) m_core->UpdateThrottling(false, second);
    EXPECT_TRUE(Taken().empty());
    m_core->UpdateThrottling(false, 191);
    EXPECT_EQ(Describe(Taken()),
              (std::vector<std::string>{std::string("text:") + kOk, "doc:" + MemoryDoc(0, 131)}));
}

// Scheduler ticks with a heap reading the test sets.
uint64_t g_heap = 0;
int g_heapReads = 0;
uint64_t FakeHeap() {
    ++g_heapReads;
    return g_heap;
}

class SchedulerTick : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        g_heap = 0;
        g_heapReads = 0;
    }
};

TEST_F(SchedulerTick, OverOnFirstTickPostsStateThenEpisode) {
    g_heap = kHeapLimit + 1;
    SchedulerTicker ticker(*m_core, true, &FakeHeap);
    ticker.Tick(1000);
    EXPECT_EQ(Describe(Taken()),
              (std::vector<std::string>{"doc:" + MemoryDoc(0, 1000), std::string("text:") + kLow,
                                        "doc:" + MemoryDoc(1, 1000)}));
}

TEST_F(SchedulerTick, LimitIsStrictlyGreater) {
    g_heap = kHeapLimit;
    SchedulerTicker ticker(*m_core, true, &FakeHeap);
    ticker.Tick(1000);
    EXPECT_FALSE(m_core->Throttling());
    EXPECT_EQ(Describe(Taken()), (std::vector<std::string>{"doc:" + MemoryDoc(0, 1000)}));
}

TEST_F(SchedulerTick, HeapReadOncePerDistinctSecond) {
    SchedulerTicker ticker(*m_core, true, &FakeHeap);
    for (time_t now : {1000, 1000, 1000, 1001, 1001, 1002}) ticker.Tick(now);
    EXPECT_EQ(g_heapReads, 3);
}

struct JumpCase {
    const char* name;
    time_t next;         // Second of the tick after one at 1000.
    const char* posted;  // Null: nothing announced.
};

class ClockJump : public SchedulerTick, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(ClockJump, AnnouncesDifferencesOfTwoSecondsOrMore) {
    for (bool enabled : {true, false}) {
        g_heapReads = 0;
        SchedulerTicker ticker(*m_core, enabled, &FakeHeap);
        ticker.Tick(1000);
        Taken();
        ticker.Tick(GetParam().next);
        std::vector<std::string> expected;
        if (GetParam().posted) expected.push_back(std::string("text:") + GetParam().posted);
        EXPECT_EQ(Describe(Taken()), expected) << "enabled " << enabled;
        // Every tick on a new second measures, announced or not.
        EXPECT_EQ(g_heapReads, enabled ? 2 : 0);
        ticker.Tick(GetParam().next + 1);
        EXPECT_TRUE(Taken().empty()) << "the new time is the reference";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jumps, ClockJump,
    ::testing::Values(JumpCase{"ForwardOneHour", 4600, "system time changed by 3600 seconds"},
                      JumpCase{"BackFive", 995, "system time changed by -5 seconds"},
                      JumpCase{"BackOne", 999, nullptr}, JumpCase{"ForwardOne", 1001, nullptr},
                      JumpCase{"ForwardTwo", 1002, "system time changed by 2 seconds"},
                      JumpCase{"BackTwo", 998, "system time changed by -2 seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchedulerTick, DisabledNeverMeasuresOrPostsMemory) {
    g_heap = kHeapLimit * 4;
    SchedulerTicker ticker(*m_core, false, &FakeHeap);
    for (time_t now = 1000; now < 1010; ++now) ticker.Tick(now);
    EXPECT_EQ(g_heapReads, 0);
    EXPECT_FALSE(m_core->Throttling());
    EXPECT_TRUE(Taken().empty());
}

TEST(HeapInUse, SeesAllocations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer allocators do not report to mallinfo";
#else
    uint64_t before = DVRCore::HeapInUse();
    const size_t size = 64u << 20;
    char* block = static_cast<char*>(malloc(size));
    ASSERT_NE(block, nullptr);
    memset(block, 1, size);
    uint64_t during = DVRCore::HeapInUse();
    free(block);
    EXPECT_GE(during, before + size);
#endif
}

}  // namespace
