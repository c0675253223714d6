// A program started for measurement: its own mount namespace, standard input
// a pipe held open, standard output read until it says it is ready, and what
// /proc tells about it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Memory of a process from /proc/<pid>/status, in KiB.
struct ProcessMemory {
    long rss = 0, anon = 0, file = 0, shmem = 0, hwm = 0;
    int threads = 0;
};

// CPU used so far by every thread of a process.
struct ProcessCpu {
    long ticks = 0;          // utime + stime of /proc/<pid>/stat, in clock ticks
    int64_t runNs = 0;       // on-CPU time summed over /proc/<pid>/task/*/schedstat
    int64_t timeslices = 0;  // times a thread was put on a CPU (about: wake-ups)
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Ends the process if it still runs (SIGKILL) and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Whether children get a mount namespace of their own with a fresh /tmp
    // and /run (the daemon's single-instance lock and pid file), so that
    // several can run at once beside any other instance. Needs root; false
    // when this process cannot have one (then children share /tmp and /run).
    static bool CanIsolate();

    // Starts `argv` (argv[0] an absolute path) in `dir`; its standard error
    // goes to `errorFile`. startNs is CLOCK_MONOTONIC just before exec.
    bool Start(const std::vector<std::string>& argv, const std::string& dir,
               const std::string& errorFile, std::string* error);
    // Reads standard output until a line starts with `text`, for at most
    // `timeoutMs`; the line is returned in `line`. False on timeout or end.
    bool WaitForLine(const std::string& text, int timeoutMs, std::string* line);
    // Sends a line on standard input and closes it; waits up to `timeoutMs`
    // for the exit, then kills. Returns the exit status (-1: killed or lost).
    int Stop(int timeoutMs);

    pid_t Pid() const { return m_pid; }
    int64_t StartNs() const { return m_startNs; }
    bool Memory(ProcessMemory* memory) const;
    bool Cpu(ProcessCpu* cpu) const;

private:
    pid_t m_pid = -1;
    int m_input = -1;      // Write end of the child's standard input.
    int m_output = -1;     // Read end of the child's standard output.
    std::string m_buffer;  // Output read but not yet returned.
    int64_t m_startNs = 0;
};

int64_t MonotonicNs();
