// Payload caches: the size classes, reuse of the block freed last, idle bytes,
// the bound on what they keep.
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/Sanitizers.h"
#include "core/DVRCore.h"
#include "events/PayloadPool.h"

namespace {

#if ZOVTAR_ASAN_BUILD
constexpr bool kCaches = false;  // Every copy is its own malloc under ASan.
#else
constexpr bool kCaches = true;
#endif
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
constexpr bool kMallinfo = false;  // Their allocators report zeros.
#else
constexpr bool kMallinfo = true;
#endif

// The cases judge what the caches of one thread keep and hand out, within
// the bound of all caches: each starts from empty caches, whatever other
// cases of this binary left in the main thread's cache or freed for threads
// that have ended (run whole, the binary failed some of these otherwise).
class PayloadPool : public ::testing::Test {
protected:
    void SetUp() override { PayloadReleaseIdle(); }
};

struct ClassCase {
    size_t length;
    size_t blockBytes;  // Bytes a cached block of this length counts; 0: not cached.
};

// Two classes per power of two from 64 bytes to 128 KiB.
const ClassCase kClassCases[] = {
    {1, 64},        {64, 64},         {65, 96},     {96, 96},     {97, 128},
    {129, 192},     {192, 192},       {1316, 1536}, {1537, 2048}, {65536, 65536},
    {65537, 98304}, {131072, 131072}, {131073, 0},  {1 << 20, 0},
};

TEST_F(PayloadPool, BlocksFitTheirLengthAndComeBackFromTheCache) {
    for (const ClassCase& c : kClassCases) {
        SCOPED_TRACE(c.length);
        auto* block = static_cast<uint8_t*>(PayloadAlloc(c.length));
        ASSERT_NE(block, nullptr);
        memset(block, 0xA5, c.length);  // The whole length is the caller's.
        const uint64_t idleBefore = PayloadIdleBytes();
        PayloadFree(block);
        const uint64_t idleAfter = PayloadIdleBytes();
        if (!kCaches || c.blockBytes == 0) {
            EXPECT_EQ(idleAfter, idleBefore);
            continue;
        }
        // Freed on its own thread: kept, counted as idle at its class size,
        // and handed out again first.
        EXPECT_EQ(idleAfter - idleBefore, c.blockBytes);
        void* again = PayloadAlloc(c.blockBytes);
        EXPECT_EQ(again, block);
        EXPECT_EQ(PayloadIdleBytes(), idleBefore);
        PayloadFree(again);
    }
}

TEST_F(PayloadPool, BlocksFreedElsewhereComeBackToTheirOwner) {
    if (!kCaches) GTEST_SKIP() << "no caches under AddressSanitizer";
    // Blocks of a thread of their own, freed here as the delivery thread
    // frees a poster's copies: counted idle while they wait, handed out to
    // their owner again, newest first, and then no longer idle.
    constexpr int kBlocks = 8;
    constexpr size_t kLength = 1316;
    constexpr uint64_t kBlockBytes = 1536;
    std::vector<void*> blocks(kBlocks);
    std::vector<void*> again;
    uint64_t idleBefore = 0, idleFreed = 0, idleTaken = 0;
    std::atomic<int> step{0};
    std::thread owner([&] {
        for (void*& block : blocks) block = PayloadAlloc(kLength);
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        for (int i = 0; i < kBlocks; ++i) again.push_back(PayloadAlloc(kLength));
        idleTaken = PayloadIdleBytes();
        for (void* block : again) PayloadFree(block);
    });
    while (step.load() != 1) std::this_thread::yield();
    idleBefore = PayloadIdleBytes();
    for (void* block : blocks) PayloadFree(block);
    idleFreed = PayloadIdleBytes();
    step = 2;
    owner.join();
    EXPECT_EQ(idleFreed - idleBefore, kBlocks * kBlockBytes);
    EXPECT_EQ(idleTaken, idleBefore);
    ASSERT_EQ(again.size(), blocks.size());
    for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(again[i], blocks[kBlocks - 1 - i]) << i;
}

TEST_F(PayloadPool, TheBlockFreedLastIsReusedBeforeOlderCachedOnes) {
    if (!kCaches) GTEST_SKIP() << "no caches under AddressSanitizer";
    // A paced poster with one copy in flight while it has older blocks
    // cached: each copy should land in the block the delivery thread freed
    // last, still in the processor's cache, not cycle through the others.
    constexpr size_t kLength = 65536;
    std::vector<void*> reused;
    void* inFlight = nullptr;
    std::atomic<int> turn{0};  // 1: the other thread frees inFlight; 0: the owner goes on.
    std::thread owner([&] {
        std::vector<void*> cached;
        for (int i = 0; i < 8; ++i) cached.push_back(PayloadAlloc(kLength));
        for (void* block : cached) PayloadFree(block);  // Kept by this thread.
        for (int round = 0; round < 6; ++round) {
            inFlight = PayloadAlloc(kLength);
            reused.push_back(inFlight);
            turn = 1;
            while (turn.load() != 0) std::this_thread::yield();
        }
    });
    for (int round = 0; round < 6; ++round) {
        while (turn.load() != 1) std::this_thread::yield();
        PayloadFree(inFlight);
        turn = 0;
    }
    owner.join();
    for (size_t i = 2; i < reused.size(); ++i) EXPECT_EQ(reused[i], reused[1]) << i;
}

struct GatherCase {
    size_t length;
    bool gathered;  // Held by the freeing thread until it flushes.
};

TEST_F(PayloadPool, CopiesCycleThroughFewBlocksWhileManyOwnAreCached) {
    if (!kCaches) GTEST_SKIP() << "no caches under AddressSanitizer";
    // The same paced poster with stream bursts and many blocks of its own
    // cached: between two looks for the blocks freed elsewhere it takes at
    // most kPayloadFreshBytes of its own, so its copies keep landing in a
    // few blocks, not in all it has cached.
    constexpr size_t kLength = 1316;
    const size_t fresh = kPayloadFreshBytes / PayloadBlockBytes(kLength);
    const size_t cachedBlocks = 3 * fresh;
    const size_t rounds = 6 * fresh;
    std::vector<void*> used;
    void* inFlight = nullptr;
    std::atomic<int> turn{0};  // 1: the other thread frees inFlight; 0: the owner goes on.
    std::thread owner([&] {
        std::vector<void*> cached;
        for (size_t i = 0; i < cachedBlocks; ++i) cached.push_back(PayloadAlloc(kLength));
        for (void* block : cached) PayloadFree(block);  // Kept by this thread.
        for (size_t round = 0; round < rounds; ++round) {
            inFlight = PayloadAlloc(kLength);
            used.push_back(inFlight);
            turn = 1;
            while (turn.load() != 0) std::this_thread::yield();
        }
    });
    for (size_t round = 0; round < rounds; ++round) {
        while (turn.load() != 1) std::this_thread::yield();
        PayloadFree(inFlight);
        turn = 0;
    }
    owner.join();
    // Past the first look, every stretch of the run uses few blocks.
    const std::set<void*> late(used.begin() + 2 * fresh, used.end());
    EXPECT_LE(late.size(), fresh + 1) << "of " << cachedBlocks << " cached";
}

TEST_F(PayloadPool, FreesGatheredElsewhereReachTheOwnerWhenFlushed) {
    if (!kCaches) GTEST_SKIP() << "no caches under AddressSanitizer";
    // The queue node of an event without payload (192 bytes), small copies
    // and copies up to the largest gathered block (a stream packet's among
    // them) wait on the gathering thread; larger copies go back at once.
    const GatherCase cases[] = {{192, true}, {64, true}, {1316, true}, {2048, true}, {2049, false}};
    for (const GatherCase& c : cases) {
        SCOPED_TRACE(c.length);
        constexpr int kBlocks = 4;
        std::vector<void*> blocks;
        std::atomic<int> step{0};
        int backBeforeFlush = -1;
        int backAfterFlush = -1;
        // The owner, with blocks of its own cached, looks for those given
        // back within this many takes.
        const size_t takes =
            kBlocks + std::max<size_t>(1, kPayloadFreshBytes / PayloadBlockBytes(c.length));
        auto countOriginals = [&](std::vector<void*>& taken) {
            for (size_t i = 0; i < takes; ++i) taken.push_back(PayloadAlloc(c.length));
            int found = 0;
            for (void* block : taken)
                for (void* original : blocks) found += block == original;
            return found;
        };
        std::thread owner([&] {
            for (int i = 0; i < kBlocks; ++i) blocks.push_back(PayloadAlloc(c.length));
            step = 1;
            while (step.load() != 2) std::this_thread::yield();
            std::vector<void*> before;
            backBeforeFlush = countOriginals(before);
            for (void* block : before) PayloadFree(block);
            step = 3;
            while (step.load() != 4) std::this_thread::yield();
            std::vector<void*> after;
            backAfterFlush = countOriginals(after);
            for (void* block : after) PayloadFree(block);
        });
        std::thread gatherer([&] {
            PayloadGatherFrees();
            while (step.load() != 1) std::this_thread::yield();
            for (void* block : blocks) PayloadFree(block);
            step = 2;
            while (step.load() != 3) std::this_thread::yield();
            PayloadFlushFrees();
            step = 4;
        });
        gatherer.join();
        owner.join();
        EXPECT_EQ(backBeforeFlush, c.gathered ? 0 : kBlocks);
        EXPECT_EQ(backAfterFlush, kBlocks);
    }
}

TEST_F(PayloadPool, AThreadThatEndsLeavesNothingCached) {
    // Its own frees and those of other threads alike go back to malloc when
    // it ends, rather than wait for a new thread to adopt its cache.
    constexpr int kBlocks = 64;
    std::vector<void*> blocks(kBlocks);
    std::atomic<int> step{0};
    const uint64_t idleBefore = PayloadIdleBytes();
    std::thread owner([&] {
        for (void*& block : blocks) block = PayloadAlloc(1316);
        PayloadFree(PayloadAlloc(100));
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    for (void* block : blocks) PayloadFree(block);
    step = 2;
    owner.join();
    EXPECT_EQ(PayloadIdleBytes(), idleBefore);
}

uint64_t MallocInUse() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

TEST_F(PayloadPool, ABurstFreedElsewhereGoesBackToMallocBeyondTheBound) {
    // Four posters copy 25 000 stream bursts each, all in flight at once,
    // and this thread frees them as the delivery thread does. The posters
    // stay alive and idle, so their caches are not released by a thread
    // exit: what the caches keep of the 150 MiB must stay within their
    // bound, the rest is malloc's again, and the heap measurement counts
    // what they keep.
    constexpr int kPosters = 4;
    constexpr int kCopies = 25000;
    constexpr size_t kLength = 1316;
    std::vector<std::vector<void*>> copies(kPosters, std::vector<void*>(kCopies));
    std::atomic<int> copied{0};
    std::atomic<bool> measured{false};
    const uint64_t heapBefore = DVRCore::HeapInUse();
    const uint64_t mallocBefore = MallocInUse();
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (void*& copy : copies[p]) {
                copy = PayloadAlloc(kLength);
                if (copy) memset(copy, p, kLength);
            }
            copied.fetch_add(1);
            while (!measured.load()) std::this_thread::yield();
        });
    }
    while (copied.load() != kPosters) std::this_thread::yield();
    size_t missing = 0;
    for (auto& list : copies)
        for (void* copy : list) {
            if (!copy) ++missing;
            PayloadFree(copy);
        }
    const uint64_t idle = PayloadIdleBytes();
    const uint64_t heapAfter = DVRCore::HeapInUse();
    const uint64_t mallocAfter = MallocInUse();
    measured = true;
    for (std::thread& poster : posters) poster.join();
    ASSERT_EQ(missing, 0u);
    EXPECT_LE(idle, kPayloadCacheBytes);
    if (!kMallinfo) GTEST_SKIP() << "sanitizer allocators do not report to mallinfo";
    // Room for glibc's own bookkeeping and the test's other allocations.
    constexpr uint64_t kSlack = 4u << 20;
    EXPECT_LE(mallocAfter, mallocBefore + kPayloadCacheBytes + kSlack)
        << "idle in caches: " << idle;
    EXPECT_LE(heapAfter, heapBefore + kPayloadCacheBytes + kSlack) << "idle in caches: " << idle;
    // Nothing is left out of the measurement: the blocks the caches keep
    // are memory the process holds.
    const int64_t unmeasured = static_cast<int64_t>(mallocAfter - heapAfter);
    EXPECT_LE(llabs(unmeasured), int64_t{64} << 10) << "idle in caches: " << idle;
}

}  // namespace
