// Alternate signal stacks: mapped once, installed with sigaltstack, removed,
// and kept for the next thread.
#include "base/SignalStack.h"

#include <signal.h>
#include <sys/mman.h>

#include "base/Mutex.h"

constinit thread_local bool g_startedByCore = false;

namespace {

// Stacks of threads that ended, for the threads that start next: a worker
// thread per request would otherwise map and unmap one each time, and an
// unmap in a process of many threads flushes the TLB of every processor
// they run on (measured: 13 to 20 us more per thread started, against 1 to
// 5 us with the stacks kept). Each free stack holds the link to the next in
// its first bytes.
struct FreeStack {
    FreeStack* next;
};
constexpr int kMostKept = 64;

zv::Mutex g_freeLock;
FreeStack* g_free GUARDED_BY(g_freeLock) = nullptr;
int g_freeCount GUARDED_BY(g_freeLock) = 0;

void* TakeStack() {
    {
        zv::MutexLock hold(&g_freeLock);
        if (FreeStack* stack = g_free) {
            g_free = stack->next;
            --g_freeCount;
            return stack;
        }
    }
    void* memory = mmap(nullptr, SignalStack::kBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void GiveStack(void* memory) {
    {
        zv::MutexLock hold(&g_freeLock);
        if (g_freeCount < kMostKept) {
            auto* stack = static_cast<FreeStack*>(memory);
            stack->next = g_free;
            g_free = stack;
            ++g_freeCount;
            return;
        }
    }
    munmap(memory, SignalStack::kBytes);
}

}  // namespace

SignalStack::SignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if (!(current.ss_flags & SS_DISABLE)) return;  // The thread has one (a sanitizer's).
    void* memory = TakeStack();
    if (!memory) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
        GiveStack(memory);
        return;
    }
    m_stack = memory;
}

SignalStack::~SignalStack() {
    if (!m_stack) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    GiveStack(m_stack);
}
