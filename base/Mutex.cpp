// The futex mutex's waiting and waking.
#include "base/Mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zv {

void FutexMutex::LockContended() {
    // Marked as waited for before each sleep, so that the holder's unlock
    // wakes a thread; the kernel sleeps only while the word is still 2.
    while (m_word.exchange(2, std::memory_order_acquire) != 0)
        syscall(SYS_futex, &m_word, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

void FutexMutex::WakeOne() {
    syscall(SYS_futex, &m_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace zv
