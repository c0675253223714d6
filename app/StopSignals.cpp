// A thread that takes the stop signals while the core stops, and ends a stop that a plugin holds.
#include "app/StopSignals.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include <wx/log.h>
#include <wx/string.h>

#include "app/ZovtarApp.h"
#include "core/DVRCore.h"

class StopSignalWatch::Thread : public pt::thread {
public:
    explicit Thread(StopSignalWatch* watch) : pt::thread(false), m_watch(watch) {}
    ~Thread() override { waitfor(); }

protected:
    void execute() override { m_watch->Watch(); }

private:
    StopSignalWatch* m_watch;
};

StopSignalWatch::StopSignalWatch(int signalFd, NextSignal next, bool handled, void (*beforeExit)())
    : m_signalFd(signalFd), m_next(next), m_handled(handled), m_beforeExit(beforeExit) {}

StopSignalWatch::~StopSignalWatch() { Finish(); }

sigset_t StopSignalWatch::StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    return set;
}

bool StopSignalWatch::Start() {
    if (m_thread || m_signalFd < 0) return false;
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        wxLogSysError("Could not watch the stop signals; a second one cannot force the stop");
        return false;
    }
    // The watch thread is made with the signals blocked, as every thread
    // of the core is; with a handler it unblocks them for itself alone.
    const sigset_t stops = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, &m_mainMask);
    m_thread = new Thread(this);
    if (!m_thread->start()) {
        wxLogError(
            "Could not start the thread that watches the stop signals; "
            "a second one cannot force the stop");
        delete m_thread;
        m_thread = nullptr;
        pthread_sigmask(SIG_SETMASK, &m_mainMask, nullptr);
        close(m_wake);
        m_wake = -1;
        return false;
    }
    return true;
}

void StopSignalWatch::Finish() {
    if (!m_thread) return;
    const uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
    delete m_thread;  // Joins it.
    m_thread = nullptr;
    close(m_wake);
    m_wake = -1;
    // The main thread's mask as before: in the foreground the signals stay
    // blocked for the signalfd; with a handler one that comes from here on
    // goes to the pipe, which nobody reads any more, and the process ends
    // in order.
    pthread_sigmask(SIG_SETMASK, &m_mainMask, nullptr);
}

void StopSignalWatch::Watch() {
    if (m_handled) {
        const sigset_t stops = StopSignals();
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    }
    pollfd ready[2] = {{m_signalFd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    for (;;) {
        const int result = poll(ready, 2, kSignalPollMilliseconds);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) {
            wxLogSysError("poll() failed while watching the stop signals");
            return;
        }
        if (ready[1].revents) return;
        if (!ready[0].revents) continue;
        if (ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            wxLogError(
                "The stop signals can no longer be read; a second one cannot force the stop");
            return;
        }
        const int sig = m_next(m_signalFd);
        if (sig <= 0) continue;  // Read by nobody else: nothing there after all.
        if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) Force(sig);
        wxLogWarning("Received signal %i but did nothing with it.", sig);
    }
}

void StopSignalWatch::Force(int sig) {
    wxLogError(
        "Received signal %i while stopping: the stop is forced, "
        "and what it waits for is left as it is",
        sig);
    const std::vector<wxString> calls =
        g_Service ? g_Service->Calls().RunningCalls() : std::vector<wxString>();
    for (const wxString& call : calls) wxLogError("The stop is held by %s", call);
    if (calls.empty()) wxLogError("The stop is held, but no plugin call is running");
    if (m_beforeExit) m_beforeExit();
    fflush(stdout);
    fflush(stderr);
    // No destructor, no unload: the libraries still in use stay mapped.
    // What _exit does, through the system call itself: the threads that
    // plugins still run are left on purpose, and a sanitizer that
    // intercepts _exit would report them as leaked and change the status.
    syscall(SYS_exit_group, kForcedStopStatus);
    _exit(kForcedStopStatus);
}
