// Payload copies: allocated on posting threads, freed mostly on the delivery thread.
//
// Each thread that allocates keeps a cache of blocks per size class. A block
// freed on another thread goes back to its owner's cache through a lock-free
// list that the owner takes whole, so posters and the delivery thread do not
// contend on the allocator's locks. What all caches together keep is bounded:
// a block freed beyond the bound goes back to malloc, so the memory of a burst
// is malloc's again once the burst is delivered, and what the caches keep is
// part of the heap the core measures. What the blocks take from malloc and
// give back is counted in the heap bound (HeapBound.h), so that stream data
// can be refused before it carries the heap past the limit.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What all caches together may keep: a block freed beyond it goes back to
// malloc at once.
constexpr size_t kPayloadCacheBytes = size_t{4} << 20;

// A thread takes the blocks that other threads gave back before its own
// cached ones, newest first, so that a copy lands in memory still in the
// processor's cache. It looks for them when its own run out, and otherwise
// after taking this many bytes of its own blocks of one size class (at least
// one block): few enough that they are in the cache too, and looking less
// often than at every take keeps the line of those blocks' list from moving
// between the processors at every event.
constexpr size_t kPayloadFreshBytes = 32 * 1024;

// A block of at least `length` bytes, or null when there is no memory.
void* PayloadAlloc(size_t length);
// The same for stream data: also null, with *overBound true, when the block
// would have to come from malloc and carry the heap past the heap bound
// (HeapBound.h). A block from the caller's cache is always given: it is in
// the heap already.
void* PayloadAllocBounded(size_t length, bool* overBound);
// Bytes usable in a block that PayloadAlloc(length) returns: its size class,
// at least `length`.
size_t PayloadBlockBytes(size_t length);
// Heap bytes that a live block from PayloadAlloc takes: its malloc chunk,
// header included, as the heap bound counts it. 0 for null.
uint64_t PayloadHeapBytes(const void* block);
// Gives back a block from PayloadAlloc (null is allowed), on any thread.
void PayloadFree(const void* block);
// The bytes in front of each block that PayloadFree reads and writes first:
// two pointers and two 32-bit words, rounded up to malloc's alignment (16
// on 32-bit ARM, 32 on 64-bit hosts).
constexpr size_t kPayloadHeaderBytes = (2 * sizeof(void*) + 8 + alignof(max_align_t) - 1) /
                                       alignof(max_align_t) * alignof(max_align_t);
// [any thread] Asks the processor to fetch the line of `block`'s header for
// writing, ahead of its PayloadFree. The delivery thread asks when it takes
// a record: the header was written on the poster's processor, and its line
// then comes while the plugins run instead of when the pass ends. Nothing
// for a null block; it changes no memory.
inline void PayloadPrefetchHeader(const void* block) {
    if (block) __builtin_prefetch(static_cast<const char*>(block) - kPayloadHeaderBytes, 1);
}
// [one thread] From here on, blocks of other threads freed on this thread
// are gathered per owner and size class and given back a run at a time (one
// atomic operation on the owner's list per run, not per block) until
// PayloadFlushFrees or the thread's end. For the delivery thread, which
// frees nearly every block the posters allocate. At most kPayloadGatherBytes
// wait at once, and only blocks of classes up to kPayloadGatherBlockBytes:
// copies up to a stream packet's (1316 bytes, a 1536-byte block), which come
// at the rate of the events; a run of those is at most ten blocks. A larger
// copy taken back late would make its poster allocate a fresh block instead.
void PayloadGatherFrees();
// [the gathering thread] Gives every gathered block back to its owner; call
// it before the thread goes idle, so that no block waits on a sleeping thread.
// The delivery thread calls it when its queue ran dry: when more than
// kPayloadTrimBytes of blocks went back to malloc since the last trim, a
// burst has drained, and PayloadTrimWanted says so.
void PayloadFlushFrees();
constexpr uint64_t kPayloadTrimBytes = uint64_t{4} << 20;
// [scheduler] True once after the queue ran dry with kPayloadTrimBytes given
// back to malloc since the last HeapBoundTakeFreed: malloc holds that much
// free, perhaps pinned between blocks that plugins keep, and the caller
// should give it back to the system (and then call HeapBoundTakeFreed).
bool PayloadTrimWanted();
constexpr size_t kPayloadGatherBytes = 16 * 1024;
constexpr size_t kPayloadGatherBlockBytes = 2048;
// Gives back to malloc every block that the calling thread's cache keeps
// (its own and those freed elsewhere) and every block freed for a thread
// that has ended since (they wait in its cache for the next new thread),
// with their share of the bound; the calling thread keeps its cache, empty.
// For tests of the caches: they judge what one thread keeps and hands out,
// within the bound of all, so they start from empty caches whatever ran
// before them in the process.
void PayloadReleaseIdle();
// Bytes of blocks that sit unused in caches (counted as in use by malloc);
// at most kPayloadCacheBytes.
uint64_t PayloadIdleBytes();
