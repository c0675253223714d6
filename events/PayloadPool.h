// Payload copies: allocated on posting threads, freed mostly on the delivery thread.
//
// Each thread that allocates keeps a cache of blocks per size class. A block
// freed on another thread goes back to its owner's cache through a lock-free
// list that the owner takes whole, so posters and the delivery thread do not
// contend on the allocator's locks. Blocks idle in caches are counted, so the
// heap measurement can leave them out.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A block of at least `length` bytes, or null when there is no memory.
void* PayloadAlloc(size_t length);
// Bytes usable in a block that PayloadAlloc(length) returns: its size class,
// at least `length`.
size_t PayloadBlockBytes(size_t length);
// Gives back a block from PayloadAlloc (null is allowed), on any thread.
void PayloadFree(const void* block);
// Bytes of blocks that sit unused in caches (counted as in use by malloc).
uint64_t PayloadIdleBytes();
