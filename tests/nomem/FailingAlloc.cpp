// malloc and operator new of the test program, in front of the C library's (or the
// sanitizer's): one thread at a time may be armed to see its n-th allocation fail.
#include "nomem/FailingAlloc.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <new>

namespace {

// The allocator behind ours: a sanitizer's when one is linked (it must see
// every block), else the C library's. Named directly: a lookup with dlsym
// would allocate before it could answer.
extern "C" void* __interceptor_malloc(size_t) __attribute__((weak));
extern "C" void* __libc_malloc(size_t);

void* RealMalloc(size_t size) {
    return __interceptor_malloc ? __interceptor_malloc(size) : __libc_malloc(size);
}

constexpr int kRecorded = 64;
struct Record {
    const char* kind;
    size_t size;
    bool failed;
};

// Threads armed now. Read first, so that allocations made before the
// program's thread-local storage is ready (the sanitizers' start) touch none.
std::atomic<int> g_armed{0};
// This thread only; plain data, so reaching it allocates nothing.
thread_local bool t_armed = false;
thread_local bool t_persistent = false;
thread_local unsigned t_failAt = 0;
thread_local unsigned t_count = 0;
thread_local Record t_records[kRecorded];

// Counts one allocation of the armed thread; true when it is to fail.
bool Fails(const char* kind, size_t size) {
    if (g_armed.load(std::memory_order_relaxed) == 0 || !t_armed) return false;
    const unsigned n = ++t_count;
    const bool fail = t_failAt != 0 && (n == t_failAt || (t_persistent && n > t_failAt));
    if (n <= kRecorded) t_records[n - 1] = {kind, size, fail};
    return fail;
}

void* Allocate(const char* kind, size_t size) {
    if (Fails(kind, size)) return nullptr;
    return RealMalloc(size ? size : 1);
}

}  // namespace

namespace zt {

void ArmAllocationFailure(unsigned n, bool persistent) {
    t_failAt = n;
    t_persistent = persistent;
    t_count = 0;
    t_armed = true;
    g_armed.fetch_add(1);
}

std::vector<Allocation> DisarmAllocationFailure() {
    t_armed = false;
    g_armed.fetch_sub(1);
    std::vector<Allocation> seen;
    for (unsigned i = 0; i < t_count && i < kRecorded; ++i)
        seen.push_back({t_records[i].kind, t_records[i].size, t_records[i].failed});
    return seen;
}

}  // namespace zt

extern "C" void* malloc(size_t size) {
    if (Fails("malloc", size)) return nullptr;
    return RealMalloc(size);
}

// operator new and delete on top of that malloc and free (the sanitizers'
// own would pair a block of ours with their delete).
void* operator new(size_t size) {
    if (void* p = Allocate("new", size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = Allocate("new[]", size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return Allocate("new(nothrow)", size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return Allocate("new(nothrow)", size);
}
void* operator new(size_t size, std::align_val_t align) {
    if (!Fails("new(align)", size)) {
        void* p = nullptr;
        if (posix_memalign(&p, static_cast<size_t>(align), size ? size : 1) == 0) return p;
    }
    throw std::bad_alloc();
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    if (Fails("new(align)", size)) return nullptr;
    void* p = nullptr;
    return posix_memalign(&p, static_cast<size_t>(align), size ? size : 1) == 0 ? p : nullptr;
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
