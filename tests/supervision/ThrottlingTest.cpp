// Throttling state machine and scheduler ticks, driven by a controlled clock and heap.
#include <utility>

#include "base/Sanitizers.h"
#include "supervision/Scheduler.h"
#include "support/CoreFixture.h"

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
    m_core->TEST_UpdateThrottling(true, 100);
    EXPECT_TRUE(m_core->Throttling());
    EXPECT_EQ(Describe(Taken()),
              (std::vector<std::string>{std::string("text:") + kLow, "doc:" + MemoryDoc(1, 100)}));
    for (int second = 101; second < 160; ++second) {
        m_core->TEST_UpdateThrottling(false, second);
        EXPECT_FALSE(m_core->Throttling());
    }
    EXPECT_TRUE(Taken().empty());
    m_core->TEST_UpdateThrottling(false, 160);
    EXPECT_EQ(Describe(Taken()),
              (std::vector<std::string>{std::string("text:") + kOk, "doc:" + MemoryDoc(0, 100)}));
    m_core->TEST_UpdateThrottling(false, 161);
    EXPECT_TRUE(Taken().empty());
}

TEST_F(Throttling, ReentryMovesTheEndWithoutSecondAnnouncement) {
    m_core->TEST_UpdateThrottling(true, 100);
    Taken();
    for (int second = 101; second <= 130; ++second) m_core->TEST_UpdateThrottling(false, second);
    m_core->TEST_UpdateThrottling(true, 131);
    EXPECT_TRUE(m_core->Throttling());
    m_core->TEST_UpdateThrottling(false, 132);
    EXPECT_FALSE(m_core->Throttling());
    for (int second = 133; second < 191; ++second) m_core->TEST_UpdateThrottling(false, second);
    EXPECT_TRUE(Taken().empty());
    m_core->TEST_UpdateThrottling(false, 191);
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

// A tick's clocks: the wall clock read, or (NoWall) not readable.
ClockReading Wall(int64_t monotonic, int64_t wall) { return {monotonic, true, wall}; }
ClockReading NoWall(int64_t monotonic) { return {monotonic, false, 0}; }

TEST_F(SchedulerTick, OverOnFirstTickPostsStateThenEpisode) {
    g_heap = kHeapLimit + 1;
    SchedulerTicker ticker(true, &FakeHeap);
    m_core->ApplyTick(ticker.Tick(Wall(5, 1000)));
    EXPECT_EQ(Describe(Taken()),
              (std::vector<std::string>{"doc:" + MemoryDoc(0, 1000), std::string("text:") + kLow,
                                        "doc:" + MemoryDoc(1, 1000)}));
}

// Stream data refused between readings, because it would have carried the
// heap past the limit, makes the next reading one over the limit although
// the heap read is under it; the one after, without refusals, is under.
bool g_passed = false;
bool FakePassed() { return std::exchange(g_passed, false); }

TEST_F(SchedulerTick, RefusalsForTheBoundMakeTheReadingOver) {
    g_heap = kHeapLimit - 1;
    g_passed = true;
    SchedulerTicker ticker(true, &FakeHeap, &FakePassed);
    m_core->ApplyTick(ticker.Tick(Wall(5, 1000)));
    EXPECT_TRUE(m_core->Throttling());
    EXPECT_EQ(Describe(Taken()),
              (std::vector<std::string>{"doc:" + MemoryDoc(0, 1000), std::string("text:") + kLow,
                                        "doc:" + MemoryDoc(1, 1000)}));
    m_core->ApplyTick(ticker.Tick(Wall(6, 1001)));
    EXPECT_FALSE(m_core->Throttling());
    EXPECT_TRUE(Taken().empty());
}

TEST_F(SchedulerTick, LimitIsStrictlyGreater) {
    g_heap = kHeapLimit;
    SchedulerTicker ticker(true, &FakeHeap);
    m_core->ApplyTick(ticker.Tick(Wall(5, 1000)));
    EXPECT_FALSE(m_core->Throttling());
    EXPECT_EQ(Describe(Taken()), (std::vector<std::string>{"doc:" + MemoryDoc(0, 1000)}));
}

// Runs of ticks: which of them measure the heap and what is posted. The heap
// is over the limit from tick `overFrom` on, so the second of the measurement
// that begins the episode shows in its document.
struct RunCase {
    const char* name;
    std::vector<ClockReading> ticks;
    std::vector<int> measured;  // Indexes of the ticks that read the heap.
    size_t overFrom;            // First tick with the heap over the limit.
    std::vector<std::string> posted;
};

class SchedulerRun : public SchedulerTick, public ::testing::WithParamInterface<RunCase> {};

TEST_P(SchedulerRun, MeasuresOncePerSecondAndPosts) {
    const RunCase& run = GetParam();
    SchedulerTicker ticker(true, &FakeHeap);
    std::vector<int> measured;
    for (size_t i = 0; i < run.ticks.size(); ++i) {
        g_heap = i >= run.overFrom ? kHeapLimit + 1 : 0;
        const int before = g_heapReads;
        m_core->ApplyTick(ticker.Tick(run.ticks[i]));
        if (g_heapReads != before) measured.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(measured, run.measured);
    EXPECT_EQ(Describe(Taken()), run.posted);
}

const size_t kNever = 1000;
const std::string kLowText = std::string("text:") + kLow;

INSTANTIATE_TEST_SUITE_P(
    Clocks, SchedulerRun,
    ::testing::Values(
        // A normal clock: the first tick of each wall second measures,
        // whatever the monotonic clock says.
        RunCase{"NormalClock",
                {Wall(7, 1000), Wall(7, 1000), Wall(8, 1000), Wall(8, 1001), Wall(8, 1001),
                 Wall(9, 1002)},
                {0, 3, 5},
                kNever,
                {"doc:" + MemoryDoc(0, 1000)}},
        // Past 2038 the wall clock goes on; the documents carry the second
        // in its 32-bit form, and the step over 2^31 is no jump.
        RunCase{"PastTheYear2038",
                {Wall(7, 0x7FFFFFFF), Wall(7, 0x7FFFFFFF), Wall(8, 0x80000000LL),
                 Wall(9, 0x80000001LL), Wall(9, 0x80000001LL), Wall(10, 0x80000002LL)},
                {0, 2, 3, 5},
                3,
                {"doc:" + MemoryDoc(0, 2147483647), kLowText, "doc:" + MemoryDoc(1, -2147483647)}},
        RunCase{"FarPastTheYear2038",
                {Wall(7, 4102444800LL), Wall(8, 4102444801LL), Wall(8, 4102444801LL)},
                {0, 1},
                kNever,
                {"doc:" + MemoryDoc(0, -192522496)}},
        // A wall clock that cannot be read: the monotonic clock keeps the
        // once-a-second cadence, carried on from -1 as time() would say.
        RunCase{"WallClockFailsFromTheStart",
                {NoWall(7), NoWall(7), NoWall(8), NoWall(8), NoWall(9), NoWall(12)},
                {0, 2, 4, 5},
                5,
                {"doc:" + MemoryDoc(0, -1), kLowText, "doc:" + MemoryDoc(1, 4)}},
        // A clock that fails for a while is carried on from its last reading;
        // a reading that then agrees with the carried second is no jump.
        RunCase{"WallClockFailsForAWhile",
                {Wall(7, 1000), NoWall(8), NoWall(8), NoWall(9), Wall(10, 1003), Wall(10, 1003)},
                {0, 1, 3, 4},
                3,
                {"doc:" + MemoryDoc(0, 1000), kLowText, "doc:" + MemoryDoc(1, 1002)}},
        // One that reads again far from the carried second has jumped.
        RunCase{"WallClockReturnsElsewhere",
                {Wall(7, 1000), NoWall(8), Wall(9, 4601)},
                {0, 1, 2},
                kNever,
                {"doc:" + MemoryDoc(0, 1000), "text:system time changed by 3600 seconds"}},
        // Without any reading there is nothing to compare a first reading to.
        RunCase{"FirstReadingAfterFailures",
                {NoWall(7), NoWall(8), Wall(9, 5000), Wall(9, 5001)},
                {0, 1, 2, 3},
                kNever,
                {"doc:" + MemoryDoc(0, -1)}},
        // Differences beyond 32 bits are told in their 32-bit form.
        RunCase{"JumpBeyond32Bits",
                {Wall(7, 1000), Wall(7, 1000 + 0x100000005LL)},
                {0, 1},
                kNever,
                {"doc:" + MemoryDoc(0, 1000), "text:system time changed by 5 seconds"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct JumpCase {
    const char* name;
    int64_t next;        // Second of the tick after one at 1000.
    const char* posted;  // Null: nothing announced.
};

class ClockJump : public SchedulerTick, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(ClockJump, AnnouncesDifferencesOfTwoSecondsOrMore) {
    for (bool enabled : {true, false}) {
        g_heapReads = 0;
        SchedulerTicker ticker(enabled, &FakeHeap);
        m_core->ApplyTick(ticker.Tick(Wall(7, 1000)));
        Taken();
        m_core->ApplyTick(ticker.Tick(Wall(7, GetParam().next)));
        std::vector<std::string> expected;
        if (GetParam().posted) expected.push_back(std::string("text:") + GetParam().posted);
        EXPECT_EQ(Describe(Taken()), expected) << "enabled " << enabled;
        // Every tick on a new second measures, announced or not.
        EXPECT_EQ(g_heapReads, enabled ? 2 : 0);
        m_core->ApplyTick(ticker.Tick(Wall(8, GetParam().next + 1)));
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
    SchedulerTicker ticker(false, &FakeHeap);
    for (int64_t now = 1000; now < 1010; ++now) m_core->ApplyTick(ticker.Tick(Wall(now, now)));
    for (int64_t mono = 1010; mono < 1015; ++mono) m_core->ApplyTick(ticker.Tick(NoWall(mono)));
    EXPECT_EQ(g_heapReads, 0);
    EXPECT_FALSE(m_core->Throttling());
    EXPECT_TRUE(Taken().empty());
}

TEST(HeapInUse, SeesAllocations) {
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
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
