// An alternate signal stack for the calling thread, so that a handler of a
// fatal signal still runs when the thread's own stack has overflowed, and the
// mark of the threads the core started.
#pragma once

#include <stddef.h>

class SignalStack {
public:
    // Installs a stack of its own for the calling thread, unless the thread
    // has one already; without memory the thread goes on without one. The
    // stack is one a thread that ended gave back, or a new mapping.
    SignalStack();
    // Takes the stack off the thread again and keeps it for the next thread
    // (a few dozen at most; beyond, it is unmapped). On the thread that made
    // it.
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

    static constexpr size_t kBytes = 64 * 1024;

private:
    void* m_stack = nullptr;  // Ours, installed; null when none was.
};

// True on the threads the core started and on its main thread; false on
// threads a plugin or a library started. Static TLS of the executable,
// constant initialised: a signal handler may read it.
extern constinit thread_local bool g_startedByCore;
inline bool StartedByCore() { return g_startedByCore; }

// Marks the calling thread as one of the core's, to its end, and gives it an
// alternate signal stack for the life of the object. At the start of each
// thread the core starts.
class CoreThreadScope {
public:
    CoreThreadScope() { g_startedByCore = true; }
    ~CoreThreadScope() = default;
    CoreThreadScope(const CoreThreadScope&) = delete;
    CoreThreadScope& operator=(const CoreThreadScope&) = delete;

private:
    SignalStack m_stack;
};
