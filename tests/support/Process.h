// Child processes for tests: start one with chosen arguments, wait with a time limit, signal it.
//
//     zt::RunOptions options;
//     options.exe = tree.Exe();
//     options.args = {"-d"};
//     options.stdinPipe = true;              // the test closes it to say "stop"
//     zt::Process run = zt::Process::Start(options);
//     ASSERT_TRUE(run.WaitForStdout("press any key"));
//     run.CloseStdin();
//     EXPECT_EQ(run.Wait(), zt::Exited(0)) << run.Stderr();
//
// Every wait has a limit: a process that outlives it is killed and the test
// fails. A Process that is destroyed while its process runs kills and reaps
// it, so a failed assertion never leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zt {

using std::chrono::milliseconds;

// How a process ended: an exit code, or the signal that killed it.
struct ExitStatus {
    int code = -1;   // -1 when killed by a signal.
    int signal = 0;  // 0 when it exited.
    bool operator==(const ExitStatus&) const = default;
};
inline ExitStatus Exited(int code) { return {code, 0}; }
inline ExitStatus KilledBy(int signal) { return {-1, signal}; }
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// What to run and how.
// True when the build's programs run through an emulator (qemu-user, the
// cross build): there the process is the emulator's, with its own memory,
// name and limits (it cannot make namespaces, for one).
bool UnderEmulator();

struct RunOptions {
    std::string exe;                // The file to execute.
    std::string argv0;              // argv[0]; empty means `exe`.
    std::vector<std::string> args;  // argv[1...].
    std::string cwd = "/";          // Working directory of the child.
    std::vector<std::pair<std::string, std::string>>
        env;                 // Set or replaced in the inherited environment.
    bool stdinPipe = false;  // Stdin a pipe held by the test; otherwise /dev/null.
    long fileLimit = 0;      // RLIMIT_NOFILE of the child; 0 keeps the test's.
    // Read end of a pipe of the test, or -1. The child reads one byte from it
    // just before exec, so that starts held at it run at the same moment once
    // the test writes one byte for each.
    int startGate = -1;
    std::string preload;  // A library loaded first into the program (LD_PRELOAD).
    // A program of this machine (python3): started directly, also where the
    // build's own programs run through an emulator.
    bool native = false;
    // Removed from the inherited environment.
    std::vector<std::string> unsetEnv;
    // Nonzero: the child takes this user id, the group id of the same number
    // and no supplementary groups before exec (the test runs as root).
    uid_t user = 0;
};

class Process {
public:
    static constexpr milliseconds kDefaultWait{30000};

    Process() = default;
    // Takes charge of `pid`, a child of the test (started or adopted).
    explicit Process(pid_t pid) : m_pid(pid) {}
    // Starts a process; standard output and error go to files of its own.
    // Fails the test (and returns an empty Process) when it cannot start.
    static Process Start(const RunOptions& options);
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;

    pid_t Pid() const { return m_pid; }
    explicit operator bool() const { return m_pid > 0; }

    // True while the process has not ended (a zombie counts as ended).
    bool Running() const;
    void Signal(int signal) const;
    void CloseStdin();
    // Writes `text` to the stdin pipe; false when it cannot.
    bool WriteStdin(const std::string& text) const;

    // Waits up to `limit` for the end and returns how it ended. After the
    // limit the process is killed, the test fails, and nullopt is returned.
    std::optional<ExitStatus> Wait(milliseconds limit = kDefaultWait);

    // What the process wrote so far ("" for an adopted process).
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits up to `limit` until standard output contains `text`.
    bool WaitForStdout(const std::string& text, milliseconds limit = kDefaultWait) const;

private:
    void Release();

    pid_t m_pid = 0;
    bool m_reaped = false;
    std::optional<ExitStatus> m_status;  // Set once reaped.
    int m_stdin = -1;                    // Write end of the stdin pipe.
    std::string m_outputDir;             // Holds "stdout" and "stderr".
};

// Children of the test that it did not start itself: daemons that detached
// from their parents and were handed to the test (a child subreaper). Each is
// reported once.
std::vector<pid_t> TakeAdoptedChildren();

// Reads a whole file; "" when it does not exist.
std::string ReadFile(const std::string& path);

// The working directory of a running process, from /proc.
std::string WorkingDirectory(pid_t pid);

// True when `pid` exists and is not a zombie.
bool Alive(pid_t pid);

// The threads of a running process, one line each with its kernel stack.
std::string DescribeThreads(pid_t pid);

}  // namespace zt
