// Heap bound of the payload blocks: takes against the room a reading left, gives, the flags.
#include <malloc.h>
#include <stdlib.h>
#include <gtest/gtest.h>

#include "base/Sanitizers.h"
#include "events/HeapBound.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kLimit = 64 * kKiB * kKiB;

uint64_t g_heap = 0;
uint64_t FakeHeap() { return g_heap; }

// Each case reads a heap of its own and lifts the bound afterwards. The
// shares are the test's own, so the counts of the test thread's payload
// blocks do not enter them; nothing else takes blocks meanwhile.
class HeapBound : public ::testing::Test {
protected:
    void Read(uint64_t heap) {
        g_heap = heap;
        EXPECT_EQ(HeapBoundRead(&FakeHeap, kLimit), heap);
        HeapBoundPassed();  // What earlier cases left.
    }
    void TearDown() override {
        HeapBoundEnd(m_a);
        HeapBoundEnd(m_b);
        HeapBoundLift();
    }
    HeapShare m_a, m_b;
};

// One step of a case: a share takes (bounded or not) or gives back bytes.
struct Step {
    enum Kind { kBounded, kUnbounded, kGive } kind;
    int share;  // 0: m_a, 1: m_b.
    uint64_t bytes;
    bool taken;    // The take's result (gives: true).
    bool reached;  // HeapBoundReached after the step.
    bool passed;   // HeapBoundPassed after the step.
};

struct BoundCase {
    const char* name;
    uint64_t room;   // limit - heap, when the heap is under the limit;
    int64_t overBy;  // otherwise heap - limit.
    std::vector<Step> steps;
};

class HeapBoundRun : public HeapBound, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(HeapBoundRun, TakesWithinTheRoomOfTheReading) {
    const BoundCase& c = GetParam();
    Read(c.overBy > 0 ? kLimit + static_cast<uint64_t>(c.overBy) : kLimit - c.room);
    int index = 0;
    uint64_t held[2] = {0, 0};  // Taken and not given, per share: given back at the end.
    for (const Step& s : c.steps) {
        HeapShare& share = s.share ? m_b : m_a;
        bool taken = true;
        if (s.kind == Step::kGive)
            HeapBoundGive(share, s.bytes);
        else
            taken = HeapBoundTake(share, s.bytes, s.kind == Step::kBounded);
        if (s.kind == Step::kGive)
            held[s.share] -= s.bytes;
        else if (taken)
            held[s.share] += s.bytes;
        EXPECT_EQ(taken, s.taken) << "step " << index;
        EXPECT_EQ(HeapBoundReached(), s.reached) << "step " << index;
        EXPECT_EQ(HeapBoundPassed(), s.passed) << "step " << index;
        ++index;
    }
    HeapBoundGive(m_a, held[0]);
    HeapBoundGive(m_b, held[1]);
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, HeapBoundRun,
    ::testing::Values(
        // Large blocks: exactly the room, then one byte more is refused; a
        // block that is not stream data passes, and says so.
        BoundCase{"LargeBlocksUpToTheRoom",
                  512 * kKiB,
                  0,
                  {{S::kBounded, 0, 256 * kKiB, true, false, false},
                   {S::kBounded, 1, 256 * kKiB, true, false, false},
                   {S::kBounded, 0, 1, false, true, true},
                   {S::kUnbounded, 1, 100 * kKiB, true, true, true},
                   {S::kBounded, 1, 1, false, true, true}}},
        // Gives reopen the room once the shared count is below the bound:
        // a share keeps up to two batches of what it gives for its own takes.
        BoundCase{"GivesReopenTheRoom",
                  512 * kKiB,
                  0,
                  {{S::kBounded, 0, 512 * kKiB, true, false, false},
                   {S::kBounded, 1, 1, false, true, true},
                   {S::kGive, 0, 100 * kKiB, true, true, false},
                   {S::kBounded, 0, 100 * kKiB, true, true, false},
                   {S::kGive, 0, 200 * kKiB, true, false, false},
                   {S::kBounded, 1, 100 * kKiB, true, false, false}}},
        // Small blocks claim a batch while it fits, then only what they need:
        // another share finds the rest of the room.
        BoundCase{"BatchesNearTheBound",
                  100 * kKiB,
                  0,
                  {{S::kBounded, 0, 1 * kKiB, true, false, false},   // claims 64 KiB
                   {S::kBounded, 0, 60 * kKiB, true, false, false},  // from its share
                   {S::kBounded, 1, 36 * kKiB, true, false, false},  // 64 + 36 = 100
                   {S::kBounded, 1, 1, false, true, true},
                   {S::kBounded, 0, 3 * kKiB, true, true, false},  // the rest of its share
                   {S::kBounded, 0, 1, false, true, true}}},
        // Over the limit: nothing bounded until the excess is given back.
        BoundCase{"OverTheLimitUntilTheExcessIsBack",
                  0,
                  256 * kKiB,
                  {{S::kBounded, 0, 1, false, true, true},
                   {S::kUnbounded, 1, 300 * kKiB, true, true, true},
                   {S::kGive, 1, 300 * kKiB, true, true, false},
                   {S::kGive, 0, 200 * kKiB, true, true, false},
                   {S::kBounded, 0, 1, true, true, false},
                   {S::kGive, 1, 200 * kKiB, true, false, false},
                   {S::kBounded, 1, 1, true, false, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeapBound, GrowthIsCountedFromTheLastReading) {
    Read(kLimit / 2);
    ASSERT_TRUE(HeapBoundTake(m_a, 300 * kKiB, false));
    EXPECT_EQ(HeapBoundGrowth(), static_cast<int64_t>(300 * kKiB));
    HeapBoundGive(m_a, 300 * kKiB);  // Back to the shared count but one batch.
    EXPECT_EQ(HeapBoundGrowth(), static_cast<int64_t>(kHeapBatch));
    HeapBoundEnd(m_a);
    EXPECT_EQ(HeapBoundGrowth(), 0);
    Read(kLimit / 2);
    EXPECT_EQ(HeapBoundGrowth(), 0);
}

TEST_F(HeapBound, EndedThreadsCountStraightInTheSharedCount) {
    Read(kLimit / 2);
    HeapBoundEnd(m_a);
    ASSERT_TRUE(HeapBoundTake(m_a, 1, true));
    EXPECT_EQ(HeapBoundGrowth(), 1);
    HeapBoundGive(m_a, 1);
    EXPECT_EQ(HeapBoundGrowth(), 0);
}

TEST_F(HeapBound, LiftedMeansNoBound) {
    Read(kLimit + 1);
    EXPECT_FALSE(HeapBoundTake(m_a, 1, true));
    HeapBoundLift();
    EXPECT_FALSE(HeapBoundReached());
    EXPECT_FALSE(HeapBoundPassed());
    EXPECT_TRUE(HeapBoundTake(m_a, 1 << 30, true));
    EXPECT_FALSE(HeapBoundPassed());
    HeapBoundGive(m_a, 1 << 30);
}

TEST_F(HeapBound, FreedBytesAreCountedUntilTaken) {
    HeapBoundTakeFreed();
    HeapBoundGive(m_a, 10 * kKiB);  // Below a batch: still the share's.
    EXPECT_EQ(HeapBoundFreed(), 0u);
    HeapBoundFlushFreed(m_a);
    EXPECT_EQ(HeapBoundFreed(), 10 * kKiB);
    HeapBoundGive(m_b, kHeapBatch);  // A batch: added at once.
    EXPECT_EQ(HeapBoundFreed(), 10 * kKiB + kHeapBatch);
    EXPECT_EQ(HeapBoundTakeFreed(), 10 * kKiB + kHeapBatch);
    EXPECT_EQ(HeapBoundFreed(), 0u);
}

TEST(HeapChunkBytes, IsWhatMallocTakesForTheBlock) {
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
    GTEST_SKIP() << "sanitizer allocators have chunks of their own";
#else
    // Blocks below the mmap threshold: the usable size and the size word.
    // malloc may hand out a little more than the chunk a size needs, when
    // what would be left of a free chunk it splits is below the smallest
    // chunk (four words); never less.
    for (size_t size : {1, 8, 24, 25, 40, 100, 1316 + 64, 8192, 65536 + 64}) {
        void* block = malloc(size);
        ASSERT_NE(block, nullptr);
        const size_t taken = malloc_usable_size(block) + sizeof(size_t);
        EXPECT_LE(HeapChunkBytes(size), taken) << size;
        EXPECT_LT(taken - HeapChunkBytes(size), 4 * sizeof(size_t)) << size;
        free(block);
    }
#endif
}

}  // namespace
