// A child process for a library's code that cannot reach the checker, and how it ended.
//
// The checker starts a keeper, which forks the worker that runs the library:
//
//   checker ── keeper (pid 1 of a pid namespace, in a user namespace of its own,
//              │       no capabilities, its own session; holds the end channel)
//              └─ worker (pid 2: loads the library, writes its report, stops itself)
//
// In its own pid namespace the worker sees neither the keeper's parent nor
// anything outside, so it can signal none of them, and when the keeper ends
// the kernel kills whatever the worker started. In its own user namespace,
// without capabilities, it cannot trace or read the keeper or the checker
// (both are marked not dumpable). The keeper, which runs none of the
// library's code, tells the checker on a channel the worker does not hold
// how the worker ended: only a worker that stopped itself after its report
// (EndReport) finished the check; an exit or a signal is the library's doing.
//
// Where the namespaces cannot be made (a kernel or container that forbids
// them), the keeper and the worker run in a session of their own and the
// checker kills what is left of it at the end; the run says why.
#pragma once

#include <functional>
#include <string>

namespace zc {

// How the worker ended, as the keeper saw it.
struct WorkerEnd {
    enum class Kind {
        kReported,   // Stopped itself after its report: the check ran to its end.
        kExited,     // Exited, with `value` its status.
        kSignalled,  // Killed by signal `value`.
        kStopped,    // Stopped by another signal `value` than its own SIGSTOP.
        kTimedOut,   // Still running at the limit, and killed.
        kLost,       // The keeper ended without a word: something outside killed it.
    };
    Kind kind = Kind::kLost;
    int value = 0;
};

struct SandboxRun {
    std::string report;     // What the worker wrote to its report channel.
    WorkerEnd end;          // How it ended.
    std::string isolation;  // "" in namespaces of its own; else why not.
    std::string failure;    // The checker could not start the child: why.
};

// Once, before any child: the checker cannot be traced or read by a
// process of its user without privilege, and adopts the orphans of its children.
void PrepareChecker();

// Runs `work(reportFd)` in a worker as above and waits for it, `limitMillis`
// at most. `work` writes its report to reportFd and ends with EndReport().
SandboxRun RunIsolated(const std::function<void(int)>& work, long long limitMillis);

// The worker's end after its report: it stops itself for the keeper to see.
[[noreturn]] void EndReport();

}  // namespace zc
