// Threads layer over POSIX threads and the standard synchronisation types.
#include "core/pt.h"

#include <time.h>

#include <chrono>

#include <wx/log.h>

namespace pt {

semaphore::semaphore(int initial) : m_count(initial) {}

void semaphore::wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_count > 0; });
    --m_count;
}

void semaphore::post() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_count;
    }
    m_changed.notify_one();
}

timedsem::timedsem(int initial) : m_count(initial) {}

bool timedsem::wait(int milliseconds) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return m_count > 0; }))
        return false;
    --m_count;
    return true;
}

void timedsem::post() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_count;
    }
    m_changed.notify_one();
}

trigger::trigger(bool autoreset, bool state) : m_autoreset(autoreset), m_state(state) {}

void trigger::wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_state; });
    if (m_autoreset) m_state = false;
}

void trigger::post() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_state = true;
    }
    if (m_autoreset)
        m_changed.notify_one();
    else
        m_changed.notify_all();
}

void trigger::reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_state = false;
}

thread::thread(bool autofree) : m_autofree(autofree) {}

thread::~thread() {
    if (!m_autofree) waitfor();
}

bool thread::start() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    bool started;
    if (m_autofree) {
        // The thread may finish and delete this object before pthread_create
        // returns: nothing of the object is touched after the call.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t handle;
        started = pthread_create(&handle, &attr, &thread::run, this) == 0;
    } else {
        started = pthread_create(&m_handle, &attr, &thread::run, this) == 0;
        m_started = started;
    }
    pthread_attr_destroy(&attr);
    return started;
}

void thread::signal() {
    m_signaled.store(true, std::memory_order_release);
    m_relaxsem.post();
}

void thread::waitfor() {
    if (m_autofree || !m_started || m_joined) return;
    pthread_join(m_handle, nullptr);
    m_joined = true;
}

void* thread::run(void* self) {
    auto* t = static_cast<thread*>(self);
    // Records of other threads would wait for the main thread to flush them:
    // an owned thread logs straight to the process's target. Self-deleting
    // threads may outlive the framework at exit, so they leave its state alone.
    const bool owned = !t->m_autofree;
    if (owned) wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget());
    t->execute();
    t->cleanup();
    if (owned) {
        wxLog::SetThreadActiveTarget(nullptr);
        t->m_finished.store(true, std::memory_order_release);
    } else {
        delete t;
    }
    return nullptr;
}

bool pthrequal(pthread_t handle) { return pthread_equal(handle, pthread_self()) != 0; }

void psleep(unsigned milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace pt
