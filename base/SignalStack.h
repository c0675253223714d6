// An alternate signal stack for the calling thread, so that a handler of a
// fatal signal still runs when the thread's own stack has overflowed.
#pragma once

#include <stddef.h>

class SignalStack {
public:
    // Installs a stack of its own for the calling thread, unless the thread
    // has one already; without memory the thread goes on without one.
    SignalStack();
    // Takes the stack off the thread again and frees it. On the thread that
    // made it.
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

    static constexpr size_t kBytes = 64 * 1024;

private:
    void* m_stack = nullptr;  // Ours, installed; null when none was.
};
