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
    // Blocks freed by other threads; pushed by them, taken whole by the owner.
    std::atomic<Header*> remote{nullptr};
    std::atomic<uint64_t> remoteBytes{0};
    // Owner only, except idleBytes, which the heap measurement reads.
    Header* local[kClasses] = {};
    size_t localBytes[kClasses] = {};
    std::atomic<uint64_t> idleBytes{0};

    // Moves the blocks given back by other threads to the local lists. The
    // list comes newest first, and stays so: the next copy then lands in the
    // memory freed last, which is still in the processor's cache.
    void TakeRemote() {
        Header* list = remote.exchange(nullptr, std::memory_order_acquire);
        if (!list) return;
        Header* head[kClasses] = {};
        Header* tail[kClasses] = {};
        uint64_t taken = 0, kept = 0;
        while (list) {
            Header* block = list;
            list = list->next;
            const int c = static_cast<int>(block->sizeClass);
            taken += ClassSize(c);
            if (localBytes[c] + ClassSize(c) > kCacheBytesPerClass) {
                free(block);  // Older than every block kept.
                continue;
            }
            block->next = nullptr;
            (tail[c] ? tail[c]->next : head[c]) = block;
            tail[c] = block;
            localBytes[c] += ClassSize(c);
            kept += ClassSize(c);
        }
        for (int c = 0; c < kClasses; ++c) {
            if (!head[c]) continue;
            tail[c]->next = local[c];
            local[c] = head[c];
        }
        idleBytes.fetch_add(kept, std::memory_order_relaxed);
        remoteBytes.fetch_sub(taken, std::memory_order_relaxed);
    }

    void Keep(Header* block) {
        const int c = static_cast<int>(block->sizeClass);
        if (localBytes[c] + ClassSize(c) > kCacheBytesPerClass) {
            free(block);
            return;
        }
        block->next = local[c];
        local[c] = block;
        localBytes[c] += ClassSize(c);
        idleBytes.fetch_add(ClassSize(c), std::memory_order_relaxed);
    }

    Header* Take(int c) {
        if (remote.load(std::memory_order_relaxed)) TakeRemote();
        Header* block = local[c];
        if (!block) return nullptr;
        local[c] = block->next;
        localBytes[c] -= ClassSize(c);
        idleBytes.fetch_sub(ClassSize(c), std::memory_order_relaxed);
        return block;
    }

    void ReleaseLocal() {
        for (int c = 0; c < kClasses; ++c) {
            while (Header* block = local[c]) {
                local[c] = block->next;
                free(block);
            }
            localBytes[c] = 0;
        }
        idleBytes.store(0, std::memory_order_relaxed);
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
    owner->remoteBytes.fetch_add(ClassSize(block->sizeClass), std::memory_order_relaxed);
    Header* head = owner->remote.load(std::memory_order_relaxed);
    do {
        block->next = head;
    } while (!owner->remote.compare_exchange_weak(head, block, std::memory_order_release,
                                                  std::memory_order_relaxed));
}

uint64_t PayloadIdleBytes() {
    std::lock_guard<std::mutex> lock(g_cachesLock);
    if (!g_caches) return 0;
    uint64_t idle = 0;
    for (ThreadCache* cache : *g_caches)
        idle += cache->idleBytes.load(std::memory_order_relaxed) +
                cache->remoteBytes.load(std::memory_order_relaxed);
    return idle;
}
