// A short, bounded poll before a thread goes to sleep, for a thread that is
// otherwise woken by a system call of the thread that gives it work.
#pragma once

#include <stdint.h>

#include "base/Clock.h"

// Tells the processor that this is a busy-wait loop: the other hardware
// thread of the core runs meanwhile, and the loop's exit costs no pipeline
// flush.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// When work comes in quick succession, a thread that runs out of it and
// sleeps makes the next giver pay for a wake-up (a futex system call, and
// on a small machine the switch to the woken thread) for every item. Polling
// for a few microseconds first lets the next item be taken without either.
// The poll is made only when the thread's last sleep was short, so a thread
// that gets work now and then (an idle daemon, one event every 100 µs)
// never spins, and one idle stretch polls for at most the budget in all.
// Work that a poll finds within the quick bound comes faster than a wake-up costs:
// then the thread goes back to sleeping, and its waker's wake-up is shared
// by the batch that gathers meanwhile, instead of chasing the giver item by
// item. One thread only.
class IdleSpin {
public:
    static constexpr int64_t kBudgetNs = 10000;
    static constexpr int64_t kQuickNs = 1000;

    // Other bounds than the defaults are for tests.
    explicit IdleSpin(int64_t budgetNs = kBudgetNs, int64_t quickNs = kQuickNs)
        : m_budgetNs(budgetNs), m_quickNs(quickNs) {}

    // The thread woke after sleeping `sleptNs`: poll in the idle stretches to
    // come when a poll would have caught that wake-up's work.
    void Woke(int64_t sleptNs) {
        m_worth = sleptNs < m_budgetNs;
        m_start = 0;
    }
    // The thread took work: the next idle stretch has a budget of its own.
    void Worked() { m_start = 0; }
    // Polls `ready` until it is true (then true) or until this idle
    // stretch's budget is spent, or at once when polling is not worth it
    // (then false: sleep).
    template <class Ready>
    bool Poll(Ready ready) {
        if (!m_worth) return false;
        const int64_t now = MonotonicNanoseconds();
        if (m_start == 0)
            m_start = now;
        else if (now - m_start >= m_budgetNs)
            return false;
        for (;;) {
            for (int i = 0; i < 32; ++i) {
                if (!ready()) {
                    CpuRelax();
                    continue;
                }
                if (MonotonicNanoseconds() - m_start < m_quickNs) m_worth = false;
                return true;
            }
            if (MonotonicNanoseconds() - m_start >= m_budgetNs) return false;
        }
    }

private:
    const int64_t m_budgetNs;
    const int64_t m_quickNs;
    bool m_worth = false;
    int64_t m_start = 0;  // Start of this idle stretch's poll; 0: not yet.
};
