// Heap bound of the payload blocks: the heap they took since its last reading, against the limit.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The payload caches take their blocks from malloc and give them back
// (PayloadPool.h): the payload copies and the event queue's slabs, nearly all
// that posting adds to the heap. Every such byte is counted here, so that the
// heap between two readings is known at once: the last reading plus what the
// blocks took since, less what they gave back. A block for stream data is
// taken only while that stays within the limit; any other block is always
// taken, and counts.
//
// Threads count a batch at a time: each holds a share of claimed bytes (its
// HeapShare) and touches the shared count only when the share runs out or
// grows past two batches. What the shares hold counts as taken, so the count
// is never below the truth; it runs ahead of it by at most two batches per
// thread. A take for stream data claims no more than its block when a batch
// would pass the bound, so that the room left is there for other threads.
//
// The scheduler reads the heap (HeapBoundRead) once a second, and more often
// while the count moves fast; between readings what the rest of the program
// allocates is not seen until the next one.

// Bytes claimed from the shared count at once.
constexpr size_t kHeapBatch = 64 * 1024;

// One thread's share; kept by the pool with its other per-thread state. Only
// its thread touches it.
struct HeapShare {
    size_t spare = 0;    // Claimed and not used: taken blocks use it first.
    size_t freed = 0;    // Given back to malloc, not yet added to the freed count.
    bool ended = false;  // The thread is ending: every count goes straight to the shared one.
};

// [the share's thread] Counts `bytes` of a block about to be taken from
// malloc. `bounded` (stream data): false, and nothing counted, when it would
// carry the heap past the limit. Otherwise counted, also past the limit
// (which HeapBoundPassed then reports).
bool HeapBoundTake(HeapShare& share, size_t bytes, bool bounded);
// [the share's thread] Counts `bytes` of a block given back to malloc.
void HeapBoundGive(HeapShare& share, size_t bytes);
// [the share's thread] At the thread's end: its share goes back.
void HeapBoundEnd(HeapShare& share);
// [the share's thread] Adds what the thread freed to the freed count now.
void HeapBoundFlushFreed(HeapShare& share);
// Bytes that malloc takes from the heap for a block of `size` bytes: its
// chunk, with the allocator's own word and alignment. Every count uses it.
size_t HeapChunkBytes(size_t size);

// [scheduler] Reads the heap with `read` and bounds the blocks from that
// reading on: they may take limit - heap bytes more (when the heap is over
// the limit, none until they have given the excess back). Returns the
// reading.
uint64_t HeapBoundRead(uint64_t (*read)(), uint64_t limit);
// [scheduler] No bound from here on (throttling disabled, or not running).
void HeapBoundLift();
// [scheduler] Bytes the blocks took since the last reading, less what they gave back.
int64_t HeapBoundGrowth();
// [scheduler] Whether stream data took blocks from malloc since the last
// reading: only then does a fresh reading make a difference to anyone.
bool HeapBoundTakenBounded();
// [any thread] Bytes the blocks may still take before the bound (negative
// when over it); the largest int64_t while there is no bound.
int64_t HeapBoundRoom();
// [any thread] The shared count itself: how far it moved between two calls
// is what the blocks took in between, less what they gave back.
int64_t HeapBoundClaimed();
// [scheduler] Whether, since the last call, a bounded take was refused or
// another take passed the limit: the heap would have been over it.
bool HeapBoundPassed();
// [any thread] Whether a bounded take would be refused now. The stream gate
// reads it for every stream-data post: a flag with nothing published
// through it, so relaxed order is enough, as for the throttling flag.
bool HeapBoundReached();
// [any thread] Bytes of blocks given back to malloc since the last
// HeapBoundTakeFreed, as far as threads have added them.
uint64_t HeapBoundFreed();
// [scheduler] The same, and counting starts again.
uint64_t HeapBoundTakeFreed();
