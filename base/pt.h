// Small threads layer: threads with a stop mark, timed semaphores, triggers.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stddef.h>

#include <atomic>

#include "base/Mutex.h"

namespace pt {

// Counting semaphore: wait blocks while the count is 0, then decrements it.
class semaphore {
public:
    explicit semaphore(int initial = 0);
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    void wait();
    void post();

private:
    zv::Mutex m_lock;
    zv::CondVar m_changed;
    int m_count GUARDED_BY(m_lock);
};

// Semaphore whose wait gives up after a time limit.
class timedsem {
public:
    explicit timedsem(int initial = 0);
    timedsem(const timedsem&) = delete;
    timedsem& operator=(const timedsem&) = delete;

    // Returns true when posted, false when `milliseconds` passed first.
    bool wait(int milliseconds);
    void post();

private:
    zv::Mutex m_lock;
    zv::CondVar m_changed;
    int m_count GUARDED_BY(m_lock);
};

// Event flag with automatic reset: one post releases one wait and the flag
// drops again; a post while nobody waits lets the next wait return at once.
// The flag is a futex word: a post makes a system call only when a thread
// sleeps on it, and a woken wait takes no lock.
class trigger {
public:
    trigger() = default;
    trigger(const trigger&) = delete;
    trigger& operator=(const trigger&) = delete;

    void wait();
    void post();

private:
    std::atomic<int> m_state{0};    // 1: signalled. The futex word.
    std::atomic<int> m_waiters{0};  // Threads in wait that may sleep on m_state.
};

// A thread object: `start` runs execute() and then cleanup() on a new thread.
// With autofree the object deletes itself after cleanup() and is detached;
// otherwise the owner deletes it, and waitfor() joins it. `stackSize`: the
// new thread's stack in bytes; 0 takes the system's default (RLIMIT_STACK,
// 8 MiB as a rule), which threads that the core starts by the thousand
// cannot afford on a 32-bit target.
class thread {
public:
    explicit thread(bool autofree, size_t stackSize = 0);
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Starts the thread; false when it could not be created (an autofree
    // object is then not deleted by the layer: the caller owns it still),
    // with the reason, an errno value, in *error when given.
    bool start(int* error = nullptr);
    // Sets the stop mark and posts the thread's timed semaphore.
    void signal();
    // Joins the thread (not for autofree threads). Safe to call twice.
    void waitfor();

    // The name the thread gives itself when it starts, as ps -L, top -H and
    // /proc/PID/task/TID/comm show it: `prefix` then `suffix`, cut to the 15
    // bytes the kernel keeps (at a character's start, so a UTF-8 name stays
    // valid). Without one the thread keeps the name it inherits from the
    // thread that started it. Called before start().
    void setname(const char* prefix, const char* suffix = "");

    bool get_signaled() const { return m_signaled.load(std::memory_order_acquire); }
    bool get_finished() const { return m_finished.load(std::memory_order_acquire); }

protected:
    virtual void execute() = 0;
    virtual void cleanup() {}

    // Waits on the thread's own timed semaphore (cut short by signal()).
    bool relax(int milliseconds) { return m_relaxsem.wait(milliseconds); }

private:
    static void* run(void* self);

    const bool m_autofree;
    const size_t m_stackSize;  // 0: the system's default.
    pthread_t m_handle{};      // Owned threads: written by start().
    bool m_started = false;    // Owner's thread only.
    bool m_joined = false;     // Owner's thread only.
    char m_name[16] = {};      // Written before start(), read by run().
    sigset_t m_startMask{};    // The starter's signal mask: written by start(), read by run().
    std::atomic<bool> m_signaled{false};
    std::atomic<bool> m_finished{false};
    timedsem m_relaxsem;
};

// Sleeps the calling thread.
void psleep(unsigned milliseconds);

}  // namespace pt
