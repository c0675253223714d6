// Per-thread payload caches with a lock-free list for blocks freed elsewhere.
#include "events/PayloadPool.h"

#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <vector>

#include "base/Mutex.h"
#include "base/Sanitizers.h"
#include "events/HeapBound.h"

// AddressSanitizer must see every payload's own allocation and free to catch
// a use after the last release; the caches would hide them.
#define ZOVTAR_PAYLOAD_CACHES (!ZOVTAR_ASAN_BUILD)

namespace {

struct ThreadCache;

// In front of every block, keeping the payload aligned as malloc would.
struct alignas(alignof(max_align_t)) Header {
    ThreadCache* owner;  // Null: a large block, straight from malloc.
    uint32_t sizeClass;
    uint32_t counted;  // Heap bytes the block counts in the heap bound (HeapBound.h).
    Header* next;      // In a free list only.
};
static_assert(sizeof(Header) == kPayloadHeaderBytes);

// What a block of `size` bytes with its header counts in the heap bound; a
// block too large for the word counts as large as the word goes, taken and
// given alike.
uint32_t CountedBytes(size_t size) {
    const size_t chunk = HeapChunkBytes(size);
    return chunk < UINT32_MAX ? static_cast<uint32_t>(chunk) : UINT32_MAX;
}

// Gives a block back to malloc and counts it out of the heap bound.
void FreeBlock(Header* block, HeapShare& share) {
    HeapBoundGive(share, block->counted);
    free(block);
}

// Two classes per power of two, 64, 96, 128, 192, ... up to 128 KiB, so a
// copy wastes at most a third of its block (a 1316-byte stream burst takes
// 1536 bytes, not 2048, and a 192-byte control record 192).
constexpr int kClasses = 23;
constexpr size_t kSmallest = 64;
// A cache's worth of one class: its own frees beyond this go back to malloc,
// and so do its blocks set aside (see MakeWay).
constexpr size_t kCacheBytesPerClass = kPayloadCacheBytes / 2;
// Room in the caches that a thread takes from the shared count, or gives
// back to it, at once: one atomic operation on the shared count per this
// many bytes of blocks, not per block.
constexpr size_t kRoomBatch = 64 * 1024;

// Bytes of blocks in all caches, plus the room that threads have taken and
// not used yet; never above kPayloadCacheBytes. A block enters a cache only
// with room taken for it; a block taken out of a cache leaves its room to
// the thread that took it.
std::atomic<size_t> g_cachedBytes{0};

// The room in the caches that one thread holds. Blocks move from posters to
// the delivery thread and back, so a poster mostly gathers room (it takes
// blocks out) and the delivery thread mostly uses it (it puts them in); both
// settle with the shared count a batch at a time. What threads hold counts
// as cached, so the bound holds whatever they do with it. This thread only.
struct Room {
    size_t bytes = 0;
    bool ended = false;  // The thread is past its exit: it takes no room any more.

    // Uses room for a block of `size` bytes; false when the caches are full.
    bool Take(size_t size) {
        if (bytes >= size) {
            bytes -= size;
            return true;
        }
        if (ended) return false;
        const size_t need = size - bytes;
        size_t want = need > kRoomBatch ? need : kRoomBatch;
        size_t cached = g_cachedBytes.load(std::memory_order_relaxed);
        do {
            if (cached + want > kPayloadCacheBytes) {
                if (cached + need > kPayloadCacheBytes) return false;
                want = need;
            }
        } while (
            !g_cachedBytes.compare_exchange_weak(cached, cached + want, std::memory_order_relaxed));
        bytes = bytes + want - size;
        return true;
    }

    // Gains the room of `size` bytes of blocks that left a cache; beyond two
    // batches it goes back to the shared count.
    void Leave(size_t size) {
        bytes += size;
        if (bytes > 2 * kRoomBatch) {
            g_cachedBytes.fetch_sub(bytes - kRoomBatch, std::memory_order_relaxed);
            bytes = kRoomBatch;
        }
    }

    // Gives back all the room the thread holds.
    void Return() {
        g_cachedBytes.fetch_sub(bytes, std::memory_order_relaxed);
        bytes = 0;
    }

    void End() {
        Return();
        ended = true;
    }
};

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
    uint32_t sinceLook[kClasses] = {};                // Takes since the freed list was last taken.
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

    // [other threads] Gives back a run of `count` blocks of class `c`, linked
    // from `first` (the newest) to `last`, in one swap.
    void GiveBackRun(int c, Header* first, Header* last, uint32_t count) {
        Remote& list = remote[c];
        list.count.fetch_add(count, std::memory_order_relaxed);
        Header* head = list.head.load(std::memory_order_relaxed);
        do {
            last->next = head;
        } while (!list.head.compare_exchange_weak(head, first, std::memory_order_release,
                                                  std::memory_order_relaxed));
    }

    // [owner] Keeps a block freed on its own thread; room for it is taken.
    void Keep(Header* block) {
        const int c = static_cast<int>(block->sizeClass);
        block->next = local[c];
        local[c] = block;
        SetLocalCount(c, LocalCount(c) + 1);
    }

    // Gives every block of `list` back to malloc; returns how many. Their
    // bytes are no longer cached: the caller accounts for them.
    static uint32_t FreeList(Header*& list, HeapShare& share) {
        uint32_t freed = 0;
        while (Header* block = list) {
            list = block->next;
            FreeBlock(block, share);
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
    bool MakeWay(int c, Room& room, HeapShare& share) {
        if (!local[c]) return true;
        if (older[c]) {
            if (LocalCount(c) < CapBlocks(c)) return false;
            const uint32_t freed = FreeList(older[c], share);
            SetLocalCount(c, LocalCount(c) - freed);
            room.Leave(freed * ClassSize(c));
        }
        older[c] = local[c];
        local[c] = nullptr;
        return true;
    }

    // Own takes of class `c` between two looks at its freed list: as many
    // as make kPayloadFreshBytes, at least one. A look reads the list's
    // line, which the freeing thread wrote last: looking at every take moves
    // that line between the two processors twice per event.
    static uint32_t LookEvery(int c) {
        const size_t every = kPayloadFreshBytes / ClassSize(c);
        return every > 1 ? static_cast<uint32_t>(every) : 1;
    }

    Header* Take(int c, Room& room, HeapShare& share) {
        // Freed blocks come first, newest first: the next copy lands in the
        // memory freed last, which is still in the processor's cache. They
        // are taken whole, without a walk, when the own list runs out or at
        // the next look.
        Remote& list = remote[c];
        if ((!local[c] || ++sinceLook[c] >= LookEvery(c)) &&
            list.head.load(std::memory_order_relaxed) && MakeWay(c, room, share)) {
            local[c] = list.head.exchange(nullptr, std::memory_order_acquire);
            const uint32_t taken = list.count.exchange(0, std::memory_order_relaxed);
            SetLocalCount(c, LocalCount(c) + taken);
            sinceLook[c] = 0;
        }
        if (!local[c]) {
            local[c] = older[c];
            older[c] = nullptr;
        }
        Header* block = local[c];
        if (!block) return nullptr;
        local[c] = block->next;
        SetLocalCount(c, LocalCount(c) - 1);
        room.Leave(ClassSize(c));
        return block;
    }

    // At thread exit: every block cached so far goes back to malloc, those
    // freed elsewhere too, so a cache that waits for a new thread to adopt
    // it takes no share of the bound. Blocks given back after this wait for
    // that thread; counts taken ahead of their blocks stay.
    void ReleaseLocal(HeapShare& share) {
        size_t released = 0;
        for (int c = 0; c < kClasses; ++c) {
            Header* freedElsewhere = remote[c].head.exchange(nullptr, std::memory_order_acquire);
            SetLocalCount(c,
                          LocalCount(c) + remote[c].count.exchange(0, std::memory_order_relaxed));
            const uint32_t freed = FreeList(local[c], share) + FreeList(older[c], share) +
                                   FreeList(freedElsewhere, share);
            SetLocalCount(c, LocalCount(c) - freed);
            released += freed * ClassSize(c);
        }
        g_cachedBytes.fetch_sub(released, std::memory_order_relaxed);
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
zv::Mutex g_cachesLock;
std::vector<ThreadCache*>* g_caches GUARDED_BY(g_cachesLock) = nullptr;
std::vector<ThreadCache*>* g_orphans GUARDED_BY(g_cachesLock) = nullptr;

ThreadCache* Adopt() EXCLUDES(g_cachesLock) {
    zv::MutexLock lock(&g_cachesLock);
    // Without memory for the lists or the cache the thread goes without a
    // cache (its blocks come from malloc); nothing is thrown to the poster.
    if (!g_caches) {
        g_caches = new (std::nothrow) std::vector<ThreadCache*>;
        g_orphans = new (std::nothrow) std::vector<ThreadCache*>;
        if (!g_caches || !g_orphans) {
            delete g_caches;
            delete g_orphans;
            g_caches = g_orphans = nullptr;
            return nullptr;
        }
    }
    if (!g_orphans->empty()) {
        ThreadCache* cache = g_orphans->back();
        g_orphans->pop_back();
        return cache;
    }
    auto* cache = new (std::nothrow) ThreadCache;
    if (!cache) return nullptr;
    try {
        // Room for it in the orphans too, so that its thread's end cannot fail.
        g_orphans->reserve(g_caches->size() + 1);
        g_caches->push_back(cache);
    } catch (const std::bad_alloc&) {
        delete cache;
        return nullptr;
    }
    return cache;
}

// Blocks of other threads freed on a gathering thread, not yet given back:
// one run per owner and class, newest first. This thread only.
struct Gathered {
    static constexpr int kRuns = 8;
    // Blocks of one run beyond which it is given back at once.
    static constexpr uint32_t kRunBlocks = 32;
    struct Run {
        ThreadCache* owner = nullptr;  // Null: unused.
        int sizeClass = 0;
        Header* first = nullptr;
        Header* last = nullptr;
        uint32_t count = 0;
    };
    bool on = false;
    size_t bytes = 0;  // In all runs.
    Run runs[kRuns];

    void Flush(Run& run) {
        run.owner->GiveBackRun(run.sizeClass, run.first, run.last, run.count);
        bytes -= run.count * ClassSize(run.sizeClass);
        run = Run();
    }
    void FlushAll() {
        for (Run& run : runs)
            if (run.owner) Flush(run);
    }
    // Adds a block of `owner`, whose room is taken.
    void Add(ThreadCache* owner, Header* block) {
        const int c = static_cast<int>(block->sizeClass);
        Run* free = nullptr;
        Run* run = nullptr;
        for (Run& r : runs) {
            if (r.owner == owner && r.sizeClass == c) {
                run = &r;
                break;
            }
            if (!r.owner && !free) free = &r;
        }
        if (!run) {
            if (!free) {
                // Every run is in use: the fullest goes back to make room.
                free = &runs[0];
                for (Run& r : runs)
                    if (r.count > free->count) free = &r;
                Flush(*free);
            }
            run = free;
            run->owner = owner;
            run->sizeClass = c;
            run->last = block;
        }
        block->next = run->first;
        run->first = block;
        ++run->count;
        bytes += ClassSize(c);
        if (run->count >= kRunBlocks)
            Flush(*run);
        else if (bytes > kPayloadGatherBytes)
            FlushAll();
    }
};

struct CacheHandle {
    ThreadCache* cache = nullptr;
    Room room;
    Gathered gathered;
    HeapShare share;
    ~CacheHandle() {
        gathered.FlushAll();
        gathered.on = false;
        room.End();
        if (cache) {
            cache->ReleaseLocal(share);
            {
                zv::MutexLock lock(&g_cachesLock);
                g_orphans->push_back(cache);
            }
            // Frees after this on this thread give blocks back as any other
            // thread does: the cache may be another thread's by now.
            cache = nullptr;
        }
        // Blocks taken or freed after this count straight in the shared count.
        HeapBoundEnd(share);
    }
};

// Set when the delivery thread's queue ran dry after kPayloadTrimBytes of
// blocks went back to malloc since the last trim; PayloadTrimWanted takes
// it. Read at every drain: on a line of its own, away from the caches' count.
alignas(64) std::atomic<bool> g_trimWanted{false};

thread_local CacheHandle t_cache;

ThreadCache* MyCache(CacheHandle& me) {
    if (!me.cache && !me.room.ended) me.cache = Adopt();
    return me.cache;
}

}  // namespace

namespace {

// A block from the caller's cache, else from malloc, counted in the heap
// bound; `bounded`: refused (null, *overBound set) when malloc's block would
// carry the heap past the bound. A block from a cache is in the heap already.
void* Alloc(size_t length, bool bounded, bool* overBound) {
    const int c = ClassOf(length);
    CacheHandle& me = t_cache;
    ThreadCache* cache = (ZOVTAR_PAYLOAD_CACHES && c < kClasses) ? MyCache(me) : nullptr;
    Header* block = cache ? cache->Take(c, me.room, me.share) : nullptr;
    if (!block) {
        const size_t size = cache ? ClassSize(c) : length;
        if (size > SIZE_MAX - sizeof(Header)) return nullptr;
        const uint32_t counted = CountedBytes(sizeof(Header) + size);
        if (!HeapBoundTake(me.share, counted, bounded)) {
            *overBound = true;
            return nullptr;
        }
        block = static_cast<Header*>(malloc(sizeof(Header) + size));
        if (!block) {
            // Counted back as freed, which the trim may take as a hint; rare.
            HeapBoundGive(me.share, counted);
            return nullptr;
        }
        block->owner = cache;
        block->sizeClass = static_cast<uint32_t>(c);
        block->counted = counted;
    }
    return block + 1;
}

}  // namespace

void* PayloadAlloc(size_t length) { return Alloc(length, false, nullptr); }

void* PayloadAllocBounded(size_t length, bool* overBound) {
    *overBound = false;
    return Alloc(length, true, overBound);
}

size_t PayloadBlockBytes(size_t length) {
    const int c = ClassOf(length);
    return (ZOVTAR_PAYLOAD_CACHES && c < kClasses) ? ClassSize(c) : length;
}

uint64_t PayloadHeapBytes(const void* payload) {
    return payload ? (static_cast<const Header*>(payload) - 1)->counted : 0;
}

void PayloadFree(const void* payload) {
    if (!payload) return;
    Header* block = const_cast<Header*>(static_cast<const Header*>(payload) - 1);
    ThreadCache* owner = block->owner;
    CacheHandle& me = t_cache;
    if (!owner) {
        FreeBlock(block, me.share);
        return;
    }
    // Kept for its owner only while all caches together stay within their
    // bound; beyond it the block is malloc's again at once.
    const int c = static_cast<int>(block->sizeClass);
    const bool own = owner == me.cache;
    if ((own && owner->LocalCount(c) >= ThreadCache::CapBlocks(c)) || !me.room.Take(ClassSize(c))) {
        FreeBlock(block, me.share);
        return;
    }
    if (own)
        owner->Keep(block);
    else if (me.gathered.on && ClassSize(c) <= kPayloadGatherBlockBytes)
        me.gathered.Add(owner, block);
    else
        owner->GiveBack(block);
}

void PayloadGatherFrees() { t_cache.gathered.on = ZOVTAR_PAYLOAD_CACHES != 0; }

void PayloadFlushFrees() {
    CacheHandle& me = t_cache;
    if (me.gathered.bytes) me.gathered.FlushAll();
    // The queue ran dry. One load most times; after a burst, the scheduler
    // is asked to give the memory it freed back to the system.
    if (g_trimWanted.load(std::memory_order_relaxed)) return;
    HeapBoundFlushFreed(me.share);
    if (HeapBoundFreed() >= kPayloadTrimBytes) g_trimWanted.store(true, std::memory_order_relaxed);
}

bool PayloadTrimWanted() { return g_trimWanted.exchange(false, std::memory_order_relaxed); }

void PayloadReleaseIdle() {
    CacheHandle& me = t_cache;
    me.gathered.FlushAll();
    if (me.cache) me.cache->ReleaseLocal(me.share);
    me.room.Return();
    // A cache without a thread is touched only by frees that give blocks
    // back to it, which ReleaseLocal takes whole, and by Adopt, which the
    // lock keeps out.
    zv::MutexLock lock(&g_cachesLock);
    if (!g_orphans) return;
    for (ThreadCache* orphan : *g_orphans) orphan->ReleaseLocal(me.share);
}

uint64_t PayloadIdleBytes() {
    zv::MutexLock lock(&g_cachesLock);
    if (!g_caches) return 0;
    uint64_t idle = 0;
    for (ThreadCache* cache : *g_caches) idle += cache->IdleBytes();
    return idle;
}
