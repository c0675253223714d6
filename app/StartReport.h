// The daemon child's start report to its parent, and the child's end noticed at once while it
// waits.
#pragma once

#include <sys/types.h>

#include <string>

// One number, sent by the daemon's child over a pipe of its own to the
// parent, which exits with it. The parent also watches the child itself: a
// child that ends before it reports (a plugin that crashes in Load) is
// noticed at once, and how it ended is told, instead of a full wait.
//
// Open before the fork; then the parent calls Wait and the child Send.
class StartReport {
public:
    StartReport() = default;
    ~StartReport();
    StartReport(const StartReport&) = delete;
    StartReport& operator=(const StartReport&) = delete;

    // [before the fork] Makes the pipe and makes the calling process the
    // reaper of its orphaned descendants, so that the daemon, a grandchild
    // once libdaemon's middle process has gone, becomes its child and its
    // end can be waited for. False (errno set) when no pipe could be made.
    bool Open();

    enum class Outcome {
        kReported,    // `value` is the child's report.
        kChildEnded,  // The child ended without a report; `how` says how.
        kTimedOut,    // Nothing within the time limit.
    };
    struct Result {
        Outcome outcome = Outcome::kTimedOut;
        int value = 0;
        std::string how;  // "killed by signal 11 (SIGSEGV)", "exited with status 0".
    };

    // [the parent] Waits up to `seconds` for the first report of `child`.
    Result Wait(pid_t child, int seconds);

    // [the child] Leaves the parent's end of the pipe.
    void BecomeChild();
    // [the child] Sends `report`; only the first one is sent.
    void Send(int report);

private:
    int m_read = -1;
    int m_write = -1;
};
