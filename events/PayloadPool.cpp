// Per-thread payload caches with a lock-free list for blocks freed elsewhere.
#include "events/PayloadPool.h"

#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer must see every payload's own allocation and free to catch
// a use after the last release; the caches would hide them.
#define ZOVTAR_PAYLOAD_CACHES 0
#else
#define ZOVTAR_PAYLOAD_CACHES 1
#endif

namespace {

struct ThreadCache;

// In front of every block, keeping the payload aligned as malloc would.
struct alignas(alignof(max_align_t)) Header {
    ThreadCache* owner;  // Null: a large block, straight from malloc.
    uint32_t sizeClass;
    Header* next;  // In a free list only.
};

// Two classes per power of two, 64, 96, 128, 192, ... up to 128 KiB, so a
// copy wastes at most a third of its block (a 1316-byte stream burst takes
// 1536 bytes, not 2048, and a queue node of 192 bytes takes 192).
constexpr int kClasses = 23;
constexpr size_t kSmallest = 64;
constexpr size_t kCacheBytesPerClass = 2 * 1024 * 1024;  // Beyond this, blocks go back to malloc.

size_t ClassSize(int sizeClass) {
    return static_cast<size_t>((sizeClass & 1) ? 96 : 64) << (sizeClass >> 1);
}

int ClassOf(size_t length) {
    if (length <= kSmallest) return 0;
    // length - 1 lies in [2^top, 2^(top+1)): the class is 1.5 * 2^top when
    // the next bit down is clear, else 2^(top+1).
    const size_t n = length - 1;
    const int top = 63 - __builtin_clzll(static_cast<unsigned long long>(n));
    const int sizeClass = 2 * (top - 6) + 1 + static_cast<int>((n >> (top - 1)) & 1);
    return sizeClass < kClasses ? sizeClass : kClasses;  // kClasses: too large for a cache.
}

struct ThreadCache {
    // Blocks that other threads freed, one list per class, newest first:
    // pushed by them, taken whole by the owner, so taking them costs one
    // swap and no walk. A freeing thread counts a block before it pushes it,
    // so the owner, swapping the list first and the count second, never
    // takes fewer counts than blocks. Away from the owner's own lists:
    // freeing threads write these for every block.
    struct alignas(16) Remote {
        std::atomic<Header*> head{nullptr};
        std::atomic<uint32_t> count{0};
    };
    alignas(64) Remote remote[kClasses];
    // Owner only. localCount is written by the owner alone (no atomic
    // read-modify-write) and read by the heap measurement; it counts the
    // blocks of `local` and may run ahead by blocks whose count the owner
    // took before their push reached the list. localCount + remote count is
    // the number of idle blocks of the class.
    alignas(64) Header* local[kClasses] = {};
    // Owner only: the own blocks set aside when freed blocks came in while
    // the own list still had some; used when the own list runs out and no
    // freed block waits.
    Header* older[kClasses] = {};
    std::atomic<uint32_t> localCount[kClasses] = {};  // Blocks of local and older.

    static uint32_t CapBlocks(int c) {
        return static_cast<uint32_t>(kCacheBytesPerClass / ClassSize(c));
    }
    void SetLocalCount(int c, uint32_t count) {
        localCount[c].store(count, std::memory_order_relaxed);
    }
    uint32_t LocalCount(int c) const { return localCount[c].load(std::memory_order_relaxed); }

    // [other threads] Gives a block back to its owner. Never freed here: a
    // free on this thread of the owner's malloc would contend for the
    // owner's arena, which is what the caches avoid.
    void GiveBack(Header* block) {
        Remote& list = remote[block->sizeClass];
        list.count.fetch_add(1, std::memory_order_relaxed);
        Header* head = list.head.load(std::memory_order_relaxed);
        do {
            block->next = head;
        } while (!list.head.compare_exchange_weak(head, block, std::memory_order_release,
                                                  std::memory_order_relaxed));
    }

    void Keep(Header* block) {
        const int c = static_cast<int>(block->sizeClass);
        if (LocalCount(c) >= CapBlocks(c)) {
            free(block);
            return;
        }
        block->next = local[c];
        local[c] = block;
        SetLocalCount(c, LocalCount(c) + 1);
    }

    // Gives every block of `list` back to malloc; returns how many.
    static uint32_t FreeList(Header*& list) {
        uint32_t freed = 0;
        while (Header* block = list) {
            list = block->next;
            free(block);
            ++freed;
        }
        return freed;
    }

    // Empties the own list of class `c` for the freed blocks, unless it
    // should be used up first; true when it is empty. Own blocks still
    // unused are set aside, once; while some are set aside the own list is
    // used up first, unless the cache holds a cache's worth already: then
    // the blocks set aside go back to malloc. Otherwise a poster that slowed
    // down after a backlog would copy into every block of it, long out of
    // the processor's cache, before it reached the fresh ones.
    bool MakeWay(int c) {
        if (!local[c]) return true;
        if (older[c]) {
            if (LocalCount(c) < CapBlocks(c)) return false;
            SetLocalCount(c, LocalCount(c) - FreeList(older[c]));
        }
        older[c] = local[c];
        local[c] = nullptr;
        return true;
    }

    Header* Take(int c) {
        // Freed blocks come first, newest first: the next copy lands in the
        // memory freed last, which is still in the processor's cache. They
        // are taken whole, without a walk.
        Remote& list = remote[c];
        if (list.head.load(std::memory_order_relaxed) && MakeWay(c)) {
            local[c] = list.head.exchange(nullptr, std::memory_order_acquire);
            const uint32_t taken = list.count.exchange(0, std::memory_order_relaxed);
            SetLocalCount(c, LocalCount(c) + taken);
        }
        if (!local[c]) {
            local[c] = older[c];
            older[c] = nullptr;
        }
        Header* block = local[c];
        if (!block) return nullptr;
        local[c] = block->next;
        SetLocalCount(c, LocalCount(c) - 1);
        return block;
    }

    // At thread exit. Blocks still on the remote lists wait for the thread
    // that adopts this cache; counts taken ahead of their blocks stay.
    void ReleaseLocal() {
        for (int c = 0; c < kClasses; ++c)
            SetLocalCount(c, LocalCount(c) - FreeList(local[c]) - FreeList(older[c]));
    }

    uint64_t IdleBytes() const {
        uint64_t idle = 0;
        for (int c = 0; c < kClasses; ++c)
            idle += static_cast<uint64_t>(LocalCount(c) +
                                          remote[c].count.load(std::memory_order_relaxed)) *
                    ClassSize(c);
        return idle;
    }
};

// Every cache ever made; a thread that ends leaves its cache for the next
// new thread, so their number is that of the threads alive at once.
std::mutex g_cachesLock;
std::vector<ThreadCache*>* g_caches = nullptr;   // Guarded by g_cachesLock.
std::vector<ThreadCache*>* g_orphans = nullptr;  // Guarded by g_cachesLock.

ThreadCache* Adopt() {
    std::lock_guard<std::mutex> lock(g_cachesLock);
    if (!g_caches) {
        g_caches = new std::vector<ThreadCache*>;
        g_orphans = new std::vector<ThreadCache*>;
    }
    if (!g_orphans->empty()) {
        ThreadCache* cache = g_orphans->back();
        g_orphans->pop_back();
        return cache;
    }
    auto* cache = new (std::nothrow) ThreadCache;
    if (cache) g_caches->push_back(cache);
    return cache;
}

struct CacheHandle {
    ThreadCache* cache = nullptr;
    ~CacheHandle() {
        if (!cache) return;
        cache->ReleaseLocal();
        std::lock_guard<std::mutex> lock(g_cachesLock);
        g_orphans->push_back(cache);
    }
};

thread_local CacheHandle t_cache;

ThreadCache* MyCache() {
    if (!t_cache.cache) t_cache.cache = Adopt();
    return t_cache.cache;
}

}  // namespace

void* PayloadAlloc(size_t length) {
    const int c = ClassOf(length);
    ThreadCache* cache = (ZOVTAR_PAYLOAD_CACHES && c < kClasses) ? MyCache() : nullptr;
    Header* block = cache ? cache->Take(c) : nullptr;
    if (!block) {
        const size_t size = cache ? ClassSize(c) : length;
        if (size > SIZE_MAX - sizeof(Header)) return nullptr;
        block = static_cast<Header*>(malloc(sizeof(Header) + size));
        if (!block) return nullptr;
        block->owner = cache;
        block->sizeClass = static_cast<uint32_t>(c);
    }
    return block + 1;
}

size_t PayloadBlockBytes(size_t length) {
    const int c = ClassOf(length);
    return (ZOVTAR_PAYLOAD_CACHES && c < kClasses) ? ClassSize(c) : length;
}

void PayloadFree(const void* payload) {
    if (!payload) return;
    Header* block = const_cast<Header*>(static_cast<const Header*>(payload) - 1);
    ThreadCache* owner = block->owner;
    if (!owner) {
        free(block);
        return;
    }
    if (owner == t_cache.cache) {
        owner->Keep(block);
        return;
    }
    owner->GiveBack(block);
}

uint64_t PayloadIdleBytes() {
    std::lock_guard<std::mutex> lock(g_cachesLock);
    if (!g_caches) return 0;
    uint64_t idle = 0;
    for (ThreadCache* cache : *g_caches) idle += cache->IdleBytes();
    return idle;
}
