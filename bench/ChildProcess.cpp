// Starting, watching and stopping the programs that process_bench measures.
#include "bench/ChildProcess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Forks a program with pipes on its standard input and output, scans what it prints, samples its
// /proc entries and ends it. Start sets the pid, the pipe ends and the start stamp that the other
// methods rely on; WaitForLine then consumes output through m_buffer, Memory and Cpu read /proc
// while the process lives, and Stop or the destructor reaps it. Stop sets m_pid to -1 after
// reaping, so the destructor cannot signal a pid that the system has since reused.
int64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

// In the child, before exec: a namespace of its own with a fresh /tmp and /run.
bool Isolate() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace inherits the propagation of the old one. Where / is shared, the tmpfs mounts
    // below would spread back to the host's /tmp and /run, so this must come first.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID, "mode=1777") != 0) return false;
    return mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=0755") == 0;
}

}  // namespace

bool ChildProcess::CanIsolate() {
    static const bool can = [] {
        if (geteuid() != 0) return false;
        // Tried in a throwaway child, because unshare and the mounts would change this process for
        // good. The static keeps the answer, so the probe runs once.
        pid_t pid = fork();
        if (pid == 0) _exit(Isolate() ? 0 : 1);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return can;
}

ChildProcess::~ChildProcess() {
    if (m_input >= 0) close(m_input);
    if (m_output >= 0) close(m_output);
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& dir,
                         const std::string& errorFile, std::string* error) {
    int input[2], output[2], stamp[2];
    // Close-on-exec keeps these ends out of children started later: a stray copy of input's write
    // end would hide the end of file when Stop closes m_input. dup2 clears the flag on descriptors
    // 0 to 2, so those survive exec.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
        pipe2(stamp, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const bool isolate = CanIsolate();
    m_pid = fork();
    if (m_pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (m_pid == 0) {
        // Opened before Isolate, while errorFile still resolves on the outer mounts; a path below
        // /tmp would be hidden afterwards.
        int errors = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (isolate && !Isolate()) _exit(126);
        if (dup2(input[0], STDIN_FILENO) < 0 || dup2(output[1], STDOUT_FILENO) < 0 ||
            (errors >= 0 && dup2(errors, STDERR_FILENO) < 0) || chdir(dir.c_str()) != 0)
            _exit(126);
        // Taken last, so that the namespace and redirection work is not counted. A failed execv
        // comes after it: Start still returns true, and WaitForLine then meets the end of the
        // output.
        int64_t now = MonotonicNs();
        if (write(stamp[1], &now, sizeof now) != sizeof now) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    close(stamp[1]);
    m_input = input[1];
    m_output = output[0];
    // Blocks until the child has written its stamp or exited; an early exit closes the pipe and
    // gives 0 bytes instead of 8.
    ssize_t got = read(stamp[0], &m_startNs, sizeof m_startNs);
    close(stamp[0]);
    if (got != sizeof m_startNs) {
        *error = "the child did not start " + argv[0];
        return false;
    }
    return true;
}

bool ChildProcess::WaitForLine(const std::string& text, int timeoutMs, std::string* line) {
    const int64_t end = MonotonicNs() + int64_t{timeoutMs} * 1000000;
    for (;;) {
        size_t start = 0;
        // Looks at complete lines only. With text "ready" and a buffer of "a", "ready 7" and an
        // unfinished "xy", start moves past "a", line becomes "ready 7" and "xy" stays for the
        // next call.
        for (size_t newline; (newline = m_buffer.find('\n', start)) != std::string::npos;
             start = newline + 1) {
            if (m_buffer.compare(start, text.size(), text) != 0) continue;
            *line = m_buffer.substr(start, newline - start);
            m_buffer.erase(0, newline + 1);
            return true;
        }
        m_buffer.erase(0, start);
        const int64_t left = (end - MonotonicNs()) / 1000000;
        if (left <= 0) return false;
        pollfd ready{m_output, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        ssize_t got = read(m_output, chunk, sizeof chunk);
        if (got <= 0) return false;
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

int ChildProcess::Stop(int timeoutMs) {
    if (m_pid <= 0) return -1;
    if (m_input >= 0) {
        ssize_t written = write(m_input, "\n", 1);
        (void)written;
        close(m_input);
        m_input = -1;
    }
    const int64_t end = MonotonicNs() + int64_t{timeoutMs} * 1000000;
    int status = 0;
    for (;;) {
        // Keep reading what it says on the way out, so it never blocks on a full pipe.
        char chunk[4096];
        pollfd ready{m_output, POLLIN, 0};
        // The 5 ms poll also paces the loop; once the output has ended, the usleep below does.
        if (m_output >= 0 && poll(&ready, 1, 5) > 0 && read(m_output, chunk, sizeof chunk) <= 0) {
            close(m_output);
            m_output = -1;
        }
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) break;
        if (m_output < 0) usleep(5000);
        if (MonotonicNs() > end) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            return -1;
        }
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProcess::Memory(ProcessMemory* memory) const {
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    if (!status) return false;
    std::string key;
    long value;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> value)) continue;
        if (key == "VmRSS:")
            memory->rss = value;
        else if (key == "RssAnon:")
            memory->anon = value;
        else if (key == "RssFile:")
            memory->file = value;
        else if (key == "RssShmem:")
            memory->shmem = value;
        else if (key == "VmHWM:")
            memory->hwm = value;
        else if (key == "Threads:")
            memory->threads = static_cast<int>(value);
    }
    // A zombie has no VmRSS line, so rss keeps the 0 of a fresh ProcessMemory and the result is
    // false.
    return memory->rss > 0;
}

bool ChildProcess::Cpu(ProcessCpu* cpu) const {
    const std::string dir = "/proc/" + std::to_string(m_pid);
    std::ifstream stat(dir + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // Fields after the command name (which may hold blanks), from field 3 on.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // In "12 (a) b) S 1" the last parenthesis follows b, and close + 2 lands on S, which is field
    // 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = atol(field.c_str());
        if (n == 15) {
            stime = atol(field.c_str());
            break;
        }
    }
    cpu->ticks = utime + stime;
    cpu->runNs = 0;
    cpu->timeslices = 0;
    DIR* tasks = opendir((dir + "/task").c_str());
    if (!tasks) return false;
    // Sums the threads alive now: one that has ended since an earlier call drops out of runNs,
    // while ticks still include it.
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream schedstat(dir + "/task/" + entry->d_name + "/schedstat");
        int64_t run = 0, wait = 0, slices = 0;
        if (schedstat >> run >> wait >> slices) {
            cpu->runNs += run;
            cpu->timeslices += slices;
        }
    }
    closedir(tasks);
    return true;
}
