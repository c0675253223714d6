// Threads layer over POSIX threads: the thread object and sleeping (the waiting types: Sync.cpp).
#include "base/pt.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <wx/log.h>

#include "base/SignalStack.h"

namespace pt {

thread::thread(bool autofree, size_t stackSize) : m_autofree(autofree), m_stackSize(stackSize) {}

thread::~thread() {
    if (!m_autofree) waitfor();
}

bool thread::start(int* error) {
    pthread_attr_t attr;
    int status = pthread_attr_init(&attr);
    if (status != 0) {
        if (error) *error = status;
        return false;
    }
    // A size the system refuses (below its minimum) is an error of the
    // caller's, not a reason to fall back to the default silently.
    if (m_stackSize) status = pthread_attr_setstacksize(&attr, m_stackSize);
    // The new thread begins with every signal blocked and takes this
    // thread's mask once it bears the core's mark and has its signal stack:
    // the kernel hands it no signal before, which the fatal-signal report
    // would put on a thread the core did not start.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &m_startMask);
    const sigset_t before = m_startMask;
    if (status == 0) {
        if (m_autofree) {
            // The thread may finish and delete this object before
            // pthread_create returns: nothing of the object is touched after
            // the call.
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_t handle;
            status = pthread_create(&handle, &attr, &thread::run, this);
        } else {
            status = pthread_create(&m_handle, &attr, &thread::run, this);
            m_started = status == 0;
        }
    }
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (status != 0 && error) *error = status;
    return status == 0;
}

void thread::setname(const char* prefix, const char* suffix) {
    size_t used = 0;
    for (const char* part : {prefix, suffix}) {
        for (const char* c = part; *c && used < sizeof m_name - 1; ++c) m_name[used++] = *c;
    }
    m_name[used] = '\0';
    // A multi-byte character cut at the end is left out whole.
    size_t start = used;
    while (start > 0 && (static_cast<unsigned char>(m_name[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0 && static_cast<unsigned char>(m_name[start - 1]) >= 0xC0) {
        const unsigned char lead = static_cast<unsigned char>(m_name[start - 1]);
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (used - (start - 1) < length) m_name[start - 1] = '\0';
    }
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
    // A stack for the fatal-signal report, which then also runs after an
    // overflow of this thread's own stack, and the mark that names the
    // thread as the core's in that report.
    CoreThreadScope coreThread;
    // Named by the thread itself, before anything it runs can be seen.
    if (t->m_name[0]) pthread_setname_np(pthread_self(), t->m_name);
    pthread_sigmask(SIG_SETMASK, &t->m_startMask, nullptr);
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

void psleep(unsigned milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace pt
