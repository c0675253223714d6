// Heap bound of the payload blocks: shared counts, per-thread shares, and the scheduler's readings.
#include "events/HeapBound.h"

#include <atomic>
#include <limits>

namespace {

constexpr int64_t kNoBound = std::numeric_limits<int64_t>::max();

// Each of the three groups below on a line of its own: the claimed count
// changes with every batch of any thread, and the stream gate reads the
// flags at every stream-data post.

// Bytes claimed: blocks taken minus blocks given back, plus the threads'
// spare shares. Only differences between two values mean anything.
alignas(64) std::atomic<int64_t> g_claimed{0};
// The value of g_claimed that bounded takes may not pass; kNoBound: none.
// Written by the scheduler; read relaxed: a take that sees the value from
// just before a reading errs by what the heap moved in that moment.
std::atomic<int64_t> g_ceiling{kNoBound};
// g_claimed at the last reading. Scheduler only; atomic so that tests of
// other threads may read it.
std::atomic<int64_t> g_base{0};
// A bounded take would be refused. Set by takes, cleared by gives and readings.
alignas(64) std::atomic<bool> g_reached{false};
// A take was refused or passed the ceiling since the scheduler last asked.
std::atomic<bool> g_passed{false};
// A bounded take touched the shared count since the last reading.
std::atomic<bool> g_boundedTaken{false};
// Bytes given back to malloc, as threads added them.
alignas(64) std::atomic<uint64_t> g_freed{0};

// Raises both flags; each is read before it is written, so that a thread
// that keeps passing the bound does not write their line at every take.
void Reach() {
    if (!g_reached.load(std::memory_order_relaxed))
        g_reached.store(true, std::memory_order_relaxed);
    if (!g_passed.load(std::memory_order_relaxed)) g_passed.store(true, std::memory_order_relaxed);
}

// Gives `bytes` of claimed room back to the shared count.
void Unclaim(int64_t bytes) {
    const int64_t after = g_claimed.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    if (g_reached.load(std::memory_order_relaxed) &&
        after < g_ceiling.load(std::memory_order_relaxed))
        g_reached.store(false, std::memory_order_relaxed);
}

}  // namespace

size_t HeapChunkBytes(size_t size) {
    // glibc's chunks: the size word before the block, rounded up to two
    // words, at least four words.
    constexpr size_t kWord = sizeof(size_t);
    constexpr size_t kAlign = 2 * kWord;
    if (size > std::numeric_limits<size_t>::max() - kWord - kAlign) return size;
    const size_t chunk = (size + kWord + kAlign - 1) & ~(kAlign - 1);
    return chunk < 4 * kWord ? 4 * kWord : chunk;
}

bool HeapBoundTake(HeapShare& share, size_t bytes, bool bounded) {
    if (share.spare >= bytes) {
        share.spare -= bytes;
        return true;
    }
    const auto need = static_cast<int64_t>(bytes - share.spare);
    int64_t want = share.ended || need > static_cast<int64_t>(kHeapBatch)
                       ? need
                       : static_cast<int64_t>(kHeapBatch);
    if (bounded && !g_boundedTaken.load(std::memory_order_relaxed))
        g_boundedTaken.store(true, std::memory_order_relaxed);
    bool passed = false;
    int64_t claimed = g_claimed.load(std::memory_order_relaxed);
    for (;;) {
        const int64_t ceiling = g_ceiling.load(std::memory_order_relaxed);
        const bool over = claimed > ceiling - need;
        int64_t take = want;
        if (bounded) {
            if (over) {
                Reach();
                return false;
            }
            // No batch beyond this block near the bound, so that bounded
            // takes of other threads find the rest of the room. Other takes
            // claim whole batches even past it: a thread that copies many
            // blocks then touches the shared count once per batch.
            if (claimed > ceiling - take) take = need;
        }
        if (g_claimed.compare_exchange_weak(claimed, claimed + take, std::memory_order_relaxed)) {
            passed = over;
            want = take;
            break;
        }
    }
    if (passed) Reach();
    share.spare = share.spare + static_cast<size_t>(want) - bytes;
    if (share.ended && share.spare) {
        Unclaim(static_cast<int64_t>(share.spare));
        share.spare = 0;
    }
    return true;
}

void HeapBoundGive(HeapShare& share, size_t bytes) {
    share.freed += bytes;
    if (share.freed >= kHeapBatch || share.ended) HeapBoundFlushFreed(share);
    share.spare += bytes;
    if (share.ended) {
        Unclaim(static_cast<int64_t>(share.spare));
        share.spare = 0;
    } else if (share.spare > 2 * kHeapBatch) {
        Unclaim(static_cast<int64_t>(share.spare - kHeapBatch));
        share.spare = kHeapBatch;
    }
}

void HeapBoundEnd(HeapShare& share) {
    HeapBoundFlushFreed(share);
    if (share.spare) Unclaim(static_cast<int64_t>(share.spare));
    share.spare = 0;
    share.ended = true;
}

void HeapBoundFlushFreed(HeapShare& share) {
    if (!share.freed) return;
    g_freed.fetch_add(share.freed, std::memory_order_relaxed);
    share.freed = 0;
}

uint64_t HeapBoundRead(uint64_t (*read)(), uint64_t limit) {
    // Blocks taken while the heap is read may be in the reading and again
    // in the growth after it, which errs on the safe side; blocks given back
    // meanwhile are credited once, from the lower count.
    const int64_t before = g_claimed.load(std::memory_order_relaxed);
    const uint64_t heap = read();
    const int64_t after = g_claimed.load(std::memory_order_relaxed);
    const int64_t base = before < after ? before : after;
    // Over the limit the room is negative: the blocks must give back the
    // excess before a bounded take is allowed again.
    constexpr uint64_t kFar = uint64_t{1} << 62;
    const int64_t room = static_cast<int64_t>(limit < kFar ? limit : kFar) -
                         static_cast<int64_t>(heap < kFar ? heap : kFar);
    const int64_t ceiling = base + room;
    g_base.store(base, std::memory_order_relaxed);
    g_ceiling.store(ceiling, std::memory_order_relaxed);
    g_boundedTaken.store(false, std::memory_order_relaxed);
    g_reached.store(g_claimed.load(std::memory_order_relaxed) >= ceiling,
                    std::memory_order_relaxed);
    return heap;
}

void HeapBoundLift() {
    g_ceiling.store(kNoBound, std::memory_order_relaxed);
    g_reached.store(false, std::memory_order_relaxed);
    g_passed.store(false, std::memory_order_relaxed);
}

int64_t HeapBoundGrowth() {
    return g_claimed.load(std::memory_order_relaxed) - g_base.load(std::memory_order_relaxed);
}

bool HeapBoundTakenBounded() { return g_boundedTaken.load(std::memory_order_relaxed); }

int64_t HeapBoundRoom() {
    const int64_t ceiling = g_ceiling.load(std::memory_order_relaxed);
    if (ceiling == kNoBound) return kNoBound;
    return ceiling - g_claimed.load(std::memory_order_relaxed);
}

int64_t HeapBoundClaimed() { return g_claimed.load(std::memory_order_relaxed); }

bool HeapBoundPassed() { return g_passed.exchange(false, std::memory_order_relaxed); }

bool HeapBoundReached() { return g_reached.load(std::memory_order_relaxed); }

uint64_t HeapBoundFreed() { return g_freed.load(std::memory_order_relaxed); }

uint64_t HeapBoundTakeFreed() { return g_freed.exchange(0, std::memory_order_relaxed); }
