// The daemon's start report: a pipe from the child to the parent, and a wait that sees the child
// end.
#include "app/StartReport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

// A descriptor of the process `pid`, or -1. Through the system call itself:
// the armhf build's C library header declares pidfd_open without C linkage.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Without a process descriptor the wait looks at the child this often.
const int kLookMilliseconds = 50;

int64_t NowMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// How a process ended, from its wait status.
std::string DescribeEnd(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return "killed by signal " + std::to_string(sig) +
               (name ? " (SIG" + std::string(name) + ")" : "");
    }
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "ended";
}

}  // namespace

StartReport::~StartReport() {
    CloseFd(m_read);
    CloseFd(m_write);
}

bool StartReport::Open() {
    int fds[2];
    // Not blocking: a descendant that kept a copy of the child's end (a
    // plugin's helper, forked without exec) must not hold up a read.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    m_read = fds[0];
    m_write = fds[1];
    // Not inherited by the fork: only this process adopts the daemon. When
    // it cannot be set, the wait still sees the end, without how it came.
    const int saved = errno;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    errno = saved;
    return true;
}

void StartReport::BecomeChild() { CloseFd(m_read); }

void StartReport::Send(int report) {
    if (m_write < 0) return;
    while (write(m_write, &report, sizeof report) < 0 && errno == EINTR) {
    }
    CloseFd(m_write);
}

StartReport::Result StartReport::Wait(pid_t child, int seconds) {
    CloseFd(m_write);  // Else the pipe would never end while we wait.
    Result result;
    int pidFd = child > 0 ? OpenPidFd(child) : -1;
    const int64_t deadline = NowMilliseconds() + static_cast<int64_t>(seconds) * 1000;
    bool pipeOpen = m_read >= 0;
    // Reads the report if one is there; false at the end of the pipe.
    auto readReport = [&]() {
        int report = 0;
        ssize_t got;
        while ((got = read(m_read, &report, sizeof report)) < 0 && errno == EINTR) {
        }
        if (got == static_cast<ssize_t>(sizeof report)) {
            result.outcome = Outcome::kReported;
            result.value = report;
            return true;
        }
        if (got < 0 && errno == EAGAIN) return false;  // Nothing yet.
        // The end of the pipe (or a part of a number, which no child
        // sends): no report can come any more.
        pipeOpen = false;
        return false;
    };
    // True once the child has ended; its status, if it is ours to reap.
    auto ended = [&](bool surely) {
        if (child <= 0) return surely;
        int status = 0;
        const pid_t reaped = waitpid(child, &status, surely ? 0 : WNOHANG);
        if (reaped == child) {
            result.how = DescribeEnd(status);
            return true;
        }
        if (reaped < 0 && surely) result.how = "how is not known";
        // Not ours to wait for (no reaper could be set): once its end of
        // the pipe is gone, it can report nothing any more.
        if (reaped < 0 && errno == ECHILD && !pipeOpen) {
            result.how = "how is not known";
            return true;
        }
        return surely;
    };
    for (;;) {
        const int64_t left = deadline - NowMilliseconds();
        if (left <= 0) break;
        pollfd ready[2];
        nfds_t count = 0;
        if (pipeOpen) ready[count++] = {m_read, POLLIN, 0};
        const nfds_t pidAt = count;
        if (pidFd >= 0) ready[count++] = {pidFd, POLLIN, 0};
        const int limit =
            static_cast<int>(pidFd >= 0 ? left : std::min<int64_t>(left, kLookMilliseconds));
        const int got = poll(ready, count, limit);
        if (got < 0 && errno != EINTR) break;
        if (got <= 0 && pidFd >= 0) continue;
        if (pipeOpen && ready[0].revents && readReport()) break;
        const bool gone = pidFd >= 0 ? (got > 0 && ready[pidAt].revents) : ended(false);
        if (!gone) continue;
        // A report written just before the end still counts.
        if (pipeOpen && readReport()) break;
        if (pidFd >= 0) ended(true);
        result.outcome = Outcome::kChildEnded;
        break;
    }
    CloseFd(pidFd);
    CloseFd(m_read);
    return result;
}
