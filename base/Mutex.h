// A mutex, its scope guard and a condition variable that the thread-safety analysis understands.
#pragma once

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

// Condition variable bound to one Mutex; Wait needs that mutex held and
// holds it again when it returns.
class CondVar {
public:
    explicit CondVar(Mutex* mutex) : m_mutex(mutex) {}
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void Wait() REQUIRES(*m_mutex) {
        std::unique_lock<std::mutex> lock(m_mutex->m_mutex, std::adopt_lock);
        m_changed.wait(lock);
        lock.release();  // Still held: the caller's guard lets it go.
    }
    // Waits until signalled or until `deadline`; false when the deadline passed.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) REQUIRES(*m_mutex) {
        std::unique_lock<std::mutex> lock(m_mutex->m_mutex, std::adopt_lock);
        const bool signalled = m_changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return signalled;
    }
    void Signal() { m_changed.notify_one(); }
    void SignalAll() { m_changed.notify_all(); }

private:
    Mutex* const m_mutex;
    std::condition_variable m_changed;
};

}  // namespace zv
