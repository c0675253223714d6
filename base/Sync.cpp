// The threads layer's waiting types: semaphores and the trigger, free of the framework, so that
// the bus's parts built into the plugin test harness take them as the core does.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "base/pt.h"

namespace pt {

semaphore::semaphore(int initial) : m_count(initial) {}

void semaphore::wait() {
    zv::MutexLock lock(&m_lock);
    while (m_count == 0) m_changed.Wait(&m_lock);
    --m_count;
}

void semaphore::post() {
    {
        zv::MutexLock lock(&m_lock);
        ++m_count;
    }
    m_changed.Signal();
}

timedsem::timedsem(int initial) : m_count(initial) {}

bool timedsem::wait(int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    zv::MutexLock lock(&m_lock);
    while (m_count == 0)
        if (!m_changed.WaitUntil(&m_lock, deadline) && m_count == 0) return false;
    --m_count;
    return true;
}

void timedsem::post() {
    {
        zv::MutexLock lock(&m_lock);
        ++m_count;
    }
    m_changed.Signal();
}

void trigger::wait() {
    for (;;) {
        if (m_state.exchange(0, std::memory_order_acquire) == 1) return;
        // Announced before the sleep; post reads it after setting the word,
        // and the kernel compares the word before it sleeps: either post
        // sees a waiter or the sleep sees the word set.
        m_waiters.fetch_add(1, std::memory_order_seq_cst);
        syscall(SYS_futex, &m_state, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        m_waiters.fetch_sub(1, std::memory_order_relaxed);
    }
}

void trigger::post() {
    if (m_state.exchange(1, std::memory_order_seq_cst) == 1) return;  // Already set.
    if (m_waiters.load(std::memory_order_seq_cst) == 0) return;
    syscall(SYS_futex, &m_state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace pt
