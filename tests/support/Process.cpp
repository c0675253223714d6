// Child processes for tests: start one with chosen arguments, wait with a time limit, signal it.
#include "support/Process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// Starts test programs by fork and exec, follows them until they end, and reads what they wrote
// and what /proc tells of them. Start prepares files, arguments and environment, forks, and hands
// back a Process that owns the pid, the stdin pipe and a temporary output directory. Wait or
// Release reaps the child, and the reaped flag then keeps later calls away from a pid the system
// may have given to another process. Started pids also go into a set shared under a lock, by which
// TakeAdoptedChildren tells detached daemons from the harness's own children.
extern char** environ;

namespace zt {

bool UnderEmulator() {
#ifdef ZOVTAR_TEST_EMULATOR
    return true;
#else
    return false;
#endif
}

namespace {

// The pause between two looks in Wait and WaitForStdout, so either can overrun its limit by about
// this much.
const milliseconds kPoll{5};

// Processes the harness started or already handed out as adopted.
std::mutex g_knownLock;
std::set<pid_t> g_known;  // Guarded by g_knownLock.

void Remember(pid_t pid) {
    std::lock_guard<std::mutex> hold(g_knownLock);
    g_known.insert(pid);
}

// Turns a waitpid status into code or signal: on Linux, raw 0x0100 gives Exited(1) and raw 9 gives
// KilledBy(9). The waits here do not ask for stopped children, so an end is the one case to
// decode.
ExitStatus Decode(int raw) {
    return WIFSIGNALED(raw) ? KilledBy(WTERMSIG(raw)) : Exited(WEXITSTATUS(raw));
}

// The environment of the child: ours, with `changes` set or replaced.
std::vector<std::string> ChildEnvironment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // Comparing through the "=" keeps longer names apart: key "HOME" compares five characters,
        // so "HOME=/root" is dropped while "HOMEPAGE=x" stays.
        for (const auto& [key, value] : options.env)
            replaced = replaced || text.compare(0, key.size() + 1, key + "=") == 0;
        for (const std::string& key : options.unsetEnv)
            replaced = replaced || text.compare(0, key.size() + 1, key + "=") == 0;
        if (!replaced) env.push_back(text);
    }
    // Added after the removal loop, so a key named in both `env` and `unsetEnv` ends up set.
    for (const auto& [key, value] : options.env) env.push_back(key + "=" + value);
    return env;
}

// The result points into `texts`, which must outlive it and stay unchanged. The closing null is
// how execve finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the forked child, before exec: only async-signal-safe calls.
[[noreturn]] void Exec(const RunOptions& options, const char* file, int in, int out, int err,
                       char** argv, char** envp) {
    // Copies made by dup2 do not inherit close-on-exec, so they survive exec while the descriptors
    // they came from close there. Exit code 126 marks a failed preparation step.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (options.fileLimit > 0) {
        // Soft and hard limit are set together, and before the change of user, since raising the
        // hard limit needs privilege.
        const rlimit limit{static_cast<rlim_t>(options.fileLimit),
                           static_cast<rlim_t>(options.fileLimit)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (chdir(options.cwd.c_str()) != 0) _exit(126);
    // The order matters: once setuid has given up root, the groups can no longer be changed.
    if (options.user != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 || setuid(options.user) != 0))
        _exit(126);
    // Ignored signals would stay ignored across exec; start from the defaults.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    // The signal mask also passes through exec; a signal blocked in the forking thread would
    // otherwise stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Waits until a byte arrives; end of file or an error other than EINTR also lets the child go
    // on.
    if (options.startGate >= 0) {
        char byte;
        while (read(options.startGate, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    execve(file, argv, envp);
    // Reached when execve failed, so the test sees Exited(127). _exit skips exit handlers and the
    // stdio buffers copied from the parent, which would otherwise be flushed twice.
    _exit(127);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    if (status.signal)
        return out << "killed by signal " << status.signal << " (" << strsignal(status.signal)
                   << ")";
    return out << "exit status " << status.code;
}

Process Process::Start(const RunOptions& options) {
    char pattern[] = "/tmp/zovtar-run-XXXXXX";
    if (!mkdtemp(pattern)) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return Process();
    }
    Process process;
    process.m_outputDir = pattern;
    const int out = open((process.m_outputDir + "/stdout").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open((process.m_outputDir + "/stderr").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Without a stdin pipe in[1] stays -1, which CloseStdin and WriteStdin take as "no pipe".
    int in[2] = {-1, -1};
    if (options.stdinPipe) {
        // Close-on-exec keeps the write end out of other children; a copy there would hold the
        // pipe open, and closing it in the test would bring no end of file.
        if (pipe2(in, O_CLOEXEC) != 0) in[0] = -1;
    } else {
        in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    const std::string argv0 = options.argv0.empty() ? options.exe : options.argv0;
    std::vector<std::string> argvTexts{argv0};
#ifdef ZOVTAR_TEST_EMULATOR
    // A cross build runs the binary through the emulator (qemu-user), which
    // hands argv[0] on to it (-0): the program sees what a direct start gives.
    const std::string file = options.native ? options.exe : ZOVTAR_TEST_EMULATOR;
    if (!options.native) argvTexts = {file, "-0", argv0, options.exe};
#else
    const std::string& file = options.exe;
#endif
    argvTexts.insert(argvTexts.end(), options.args.begin(), options.args.end());
    RunOptions withPreload = options;
    if (!options.preload.empty()) {
#ifdef ZOVTAR_TEST_EMULATOR
        // For the emulated program alone: the emulator is a program of this
        // machine and cannot load it.
        withPreload.env.emplace_back("QEMU_SET_ENV", "LD_PRELOAD=" + options.preload);
#else
        withPreload.env.emplace_back("LD_PRELOAD", options.preload);
#endif
    }
    // Strings and pointer arrays are built before fork, because the child of a process with
    // threads must not allocate memory.
    std::vector<std::string> envTexts = ChildEnvironment(withPreload);
    std::vector<char*> argv = Pointers(argvTexts);
    std::vector<char*> envp = Pointers(envTexts);

    pid_t pid = -1;
    // When a file or the pipe could not be opened, fork is skipped and pid stays -1, so this ends
    // in the same failure branch as a failed fork.
    if (out >= 0 && err >= 0 && in[0] >= 0) pid = fork();
    if (pid == 0) Exec(options, file.c_str(), in[0], out, err, argv.data(), envp.data());
    // Saved now because the close calls below may overwrite errno.
    const int forkErrno = errno;
    for (int fd : {out, err, in[0]})
        if (fd >= 0) close(fd);
    // Stored before the failure check, so that the destructor closes the write end also when
    // nothing was started.
    process.m_stdin = in[1];
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << options.exe << ": " << strerror(forkErrno);
        return process;
    }
    process.m_pid = pid;
    Remember(pid);
    return process;
}

Process::~Process() { Release(); }

// The members start from their empty defaults, so the Release inside the assignment finds nothing
// to kill.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The process held so far is killed and reaped before the other is taken over. The
        // exchanges leave `other` empty, so its destructor does not kill the process that moved.
        Release();
        m_pid = std::exchange(other.m_pid, 0);
        m_reaped = std::exchange(other.m_reaped, false);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_stdin = std::exchange(other.m_stdin, -1);
        m_outputDir = std::exchange(other.m_outputDir, std::string());
    }
    return *this;
}

// Kills a process that still runs, reaps it, and removes the output files.
void Process::Release() {
    // A reaped pid may already belong to a stranger, hence the check before kill. The blocking
    // waitpid leaves no zombie.
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    CloseStdin();
    if (!m_outputDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_outputDir, ignored);
    }
    m_pid = 0;
    m_reaped = false;
    m_status.reset();
    m_outputDir.clear();
}

bool Process::Running() const {
    if (m_pid <= 0 || m_reaped) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so Wait can still collect its status. With WNOHANG a
    // running child gives success and si_pid 0. If waitid fails, as for a pid that is not a child,
    // /proc decides.
    if (waitid(P_PID, m_pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return Alive(m_pid);
    return info.si_pid == 0;
}

void Process::Signal(int signal) const {
    if (m_pid > 0 && !m_reaped) kill(m_pid, signal);
}

void Process::CloseStdin() {
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
}

bool Process::WriteStdin(const std::string& text) const {
    return m_stdin >= 0 &&
           write(m_stdin, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<ExitStatus> Process::Wait(milliseconds limit) {
    // Later calls repeat the first result. After a timeout that is nullopt, without a second test
    // failure.
    if (m_reaped) return m_status;
    if (m_pid <= 0) {
        ADD_FAILURE() << "waiting for a process that never started";
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        const pid_t got = waitpid(m_pid, &raw, WNOHANG);
        if (got == m_pid) {
            m_reaped = true;
            m_status = Decode(raw);
            return m_status;
        }
        if (got < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid(" << m_pid << "): " << strerror(errno);
            return std::nullopt;
        }
        // Checked after waitpid, so even a limit of 0 looks once and catches a process that has
        // already ended.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPoll);
    }
    // Must come before the kill, which would take away the thread states this is meant to show.
    const std::string threads = DescribeThreads(m_pid);
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_reaped = true;
    ADD_FAILURE() << "process " << m_pid << " still ran after " << limit.count()
                  << " ms and was killed; its threads then:\n"
                  << threads;
    return std::nullopt;
}

std::string Process::Stdout() const {
    return m_outputDir.empty() ? std::string() : ReadFile(m_outputDir + "/stdout");
}

std::string Process::Stderr() const {
    return m_outputDir.empty() ? std::string() : ReadFile(m_outputDir + "/stderr");
}

// Reads the file from its start each round, so text that arrived in several writes still matches.
// A timeout returns false without failing the test; that is up to the caller.
bool Process::WaitForStdout(const std::string& text, milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Stdout().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

std::vector<pid_t> TakeAdoptedChildren() {
    std::vector<pid_t> adopted;
    DIR* proc = opendir("/proc");
    if (!proc) return adopted;
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        // Names that do not start with a number, such as "self", give 0 and are skipped.
        const pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        // Field 4 of stat, after the command name in parentheses.
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The last parenthesis is sought because a command name may hold one itself: "42 (a) b) S
        // 1" leaves " S 1", state S and parent 1. A process that vanished meanwhile reads as ""
        // and is skipped.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != self) continue;
        std::lock_guard<std::mutex> hold(g_knownLock);
        // insert reports true just for a pid not yet in the set, which leaves out started
        // processes and those handed out before.
        if (g_known.insert(pid).second) adopted.push_back(pid);
    }
    closedir(proc);
    return adopted;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Streams to the end of the file instead of asking for its size, which /proc files report as
    // 0.
    text << in.rdbuf();
    return text.str();
}

std::string WorkingDirectory(pid_t pid) {
    std::error_code error;
    const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    return error ? std::string() : cwd.string();
}

// Where each thread of `pid` waits: its state, the kernel function it sleeps
// in, its system call, its blocked and pending signals and its kernel stack.
std::string DescribeThreads(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    std::string all;
    std::error_code error;
    // With the error code, a process that is gone gives an empty loop instead of an exception, and
    // the return line then tells the reason.
    for (const auto& task : std::filesystem::directory_iterator(base, error)) {
        const std::string dir = task.path().string();
        std::string line = "  thread " + task.path().filename().string();
        std::istringstream status(ReadFile(dir + "/status"));
        for (std::string field; std::getline(status, field);)
            for (const char* name : {"Name:", "State:", "SigPnd:", "ShdPnd:", "SigBlk:"})
                if (field.rfind(name, 0) == 0) line += " " + field;
        line += " wchan: " + ReadFile(dir + "/wchan") + " syscall: " + ReadFile(dir + "/syscall");
        all += line + (line.back() == '\n' ? "" : "\n");
        std::istringstream stack(ReadFile(dir + "/stack"));
        for (std::string frame; std::getline(stack, frame);) all += "    " + frame + "\n";
    }
    return all.empty() ? "  (no threads readable: " + error.message() + ")\n" : all;
}

bool Alive(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    // The state letter stands two places after the parenthesis, as in "42 (name) S". An unreadable
    // stat is "", so a missing process counts as not alive.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace zt
