// The stop signals while the core stops: the stop waits for its plugins, and a second signal ends
// it.
#pragma once

#include <signal.h>

#include "base/Sanitizers.h"
#include "base/pt.h"

// How long a wait for a signal pipe may last before it looks again. A
// ThreadSanitizer build runs a signal handler only inside a call it
// intercepts, and holds a signal back for the thread's next such call, so
// there a wait returns every half second; elsewhere it waits for good.
#if ZOVTAR_TSAN_BUILD
inline constexpr int kSignalPollMilliseconds = 500;
#else
inline constexpr int kSignalPollMilliseconds = -1;
#endif

// Exit status of a process whose stop a second stop signal cut short: the
// plugin calls it waited for never returned, and their libraries were
// neither closed nor unloaded.
inline constexpr int kForcedStopStatus = 4;

// While the main thread stops the core, a thread of its own takes the stop
// signals. SIGINT, SIGTERM or SIGQUIT then logs, at error level, the signal
// and every plugin call that still runs (plugin, entry, thread, as the stall
// watch sees them), runs `beforeExit` and ends the process at once with
// kForcedStopStatus, leaving every library mapped. Any other signal is
// logged as ignored; the stop goes on.
//
// The signals arrive through `signalFd`, read by `next` (a signalfd, or
// libdaemon's signal pipe). With `handled` they reach a handler that writes
// into that pipe: the main thread then blocks them for the stop, and the
// watch thread alone takes them, so that no call of the stop is cut short.
class StopSignalWatch {
public:
    // Reads the next signal number from the descriptor; 0 or less when none.
    using NextSignal = int (*)(int fd);

    StopSignalWatch(int signalFd, NextSignal next, bool handled, void (*beforeExit)());
    ~StopSignalWatch();  // Ends the watch (Finish).
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

    // [main] Starts watching, before the stop. False (logged) when the watch
    // thread could not start: the stop then cannot be forced.
    bool Start();
    // [main] Stops watching, once the stop is done.
    void Finish();

    // The signals that stop the core in both run modes, and SIGHUP.
    static sigset_t StopSignals();

private:
    class Thread;
    void Watch();
    [[noreturn]] void Force(int sig);

    const int m_signalFd;
    const NextSignal m_next;
    const bool m_handled;
    void (*const m_beforeExit)();
    int m_wake = -1;  // An eventfd: written by Finish to end the watch.
    Thread* m_thread = nullptr;
    sigset_t m_mainMask{};  // The main thread's mask before Start ([main]).
};
