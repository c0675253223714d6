// A mutex, its scope guard and a condition variable that the thread-safety analysis understands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ThreadAnnotations.h"

namespace zv {

// std::mutex under a name the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }
    // Tells the analysis that the caller holds the lock (no check at run time).
    void AssertHeld() ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex m_mutex;
};

// A mutex of one futex word, for a lock taken many times a second around a
// few dozen instructions and rarely contended: taking and letting go are one
// atomic operation each, inline, with a system call only when a thread has
// to wait (0 free, 1 held, 2 held and a thread may wait).
class CAPABILITY("mutex") FutexMutex {
public:
    FutexMutex() = default;
    FutexMutex(const FutexMutex&) = delete;
    FutexMutex& operator=(const FutexMutex&) = delete;

    void Lock() ACQUIRE() {
        int free = 0;
        if (!m_word.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            LockContended();
    }
    void Unlock() RELEASE() {
        if (m_word.exchange(0, std::memory_order_release) == 2) WakeOne();
    }

private:
    void LockContended();
    void WakeOne();
    std::atomic<int> m_word{0};
};

// Holds a FutexMutex for the guard's scope.
class SCOPED_CAPABILITY FutexMutexLock {
public:
    explicit FutexMutexLock(FutexMutex* mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->Lock(); }
    ~FutexMutexLock() RELEASE() { m_mutex->Unlock(); }
    FutexMutexLock(const FutexMutexLock&) = delete;
    FutexMutexLock& operator=(const FutexMutexLock&) = delete;

private:
    FutexMutex* const m_mutex;
};

// Holds a Mutex for the guard's scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->Lock(); }
    ~MutexLock() RELEASE() { m_mutex->Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* const m_mutex;
};

// Condition variable. Each wait names the mutex it needs held, so the
// analysis checks it; the mutex is held again when the wait returns. All
// waits on one CondVar use the same mutex.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void Wait(Mutex* mutex) REQUIRES(*mutex) {
        std::unique_lock<std::mutex> lock(mutex->m_mutex, std::adopt_lock);
        m_changed.wait(lock);
        lock.release();  // Still held: the caller's guard lets it go.
    }
    // Waits until signalled or until `deadline`; false when the deadline passed.
    bool WaitUntil(Mutex* mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(*mutex) {
        std::unique_lock<std::mutex> lock(mutex->m_mutex, std::adopt_lock);
        const bool signalled = m_changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return signalled;
    }
    void Signal() { m_changed.notify_one(); }
    void SignalAll() { m_changed.notify_all(); }

private:
    std::condition_variable m_changed;
};

}  // namespace zv
