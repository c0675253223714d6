// Payload caches: the size classes, reuse of the block freed last, idle bytes.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "events/PayloadPool.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCaches = false;  // Every copy is its own malloc under ASan.
#else
constexpr bool kCaches = true;
#endif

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

TEST(PayloadPool, BlocksFitTheirLengthAndComeBackFromTheCache) {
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

TEST(PayloadPool, BlocksFreedElsewhereComeBackToTheirOwner) {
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

TEST(PayloadPool, TheBlockFreedLastIsReusedBeforeOlderCachedOnes) {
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

}  // namespace
