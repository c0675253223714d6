// Alternate signal stacks: mapped, installed with sigaltstack, removed.
#include "base/SignalStack.h"

#include <signal.h>
#include <sys/mman.h>

constinit thread_local bool g_startedByCore = false;

SignalStack::SignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if (!(current.ss_flags & SS_DISABLE)) return;  // The thread has one (a sanitizer's).
    void* memory =
        mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kBytes);
        return;
    }
    m_stack = memory;
}

SignalStack::~SignalStack() {
    if (!m_stack) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(m_stack, kBytes);
}
