// A child process for a library's code that cannot reach the checker, and how it ended.
#include "tools/check/Sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace zc {

namespace {

constexpr size_t kMaxReport = 1 << 20;  // More is not a report of ours.

long long NowMillis() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void Tell(int fd, const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool WriteFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Maps, in the user namespace of `child`, the checker's own uid and gid to
// themselves (without a map they would read as the overflow ids inside).
// "" when done, else why not.
std::string MapIds(pid_t child) {
    const std::string proc = "/proc/" + std::to_string(child) + "/";
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (!WriteFile((proc + "setgroups").c_str(), "deny") ||
        !WriteFile((proc + "uid_map").c_str(), uid + " " + uid + " 1") ||
        !WriteFile((proc + "gid_map").c_str(), gid + " " + gid + " 1"))
        return std::string("no id map in its user namespace (") + strerror(errno) + ")";
    return std::string();
}

// No capabilities in any namespace: nothing to trace or read the keeper with.
void DropCapabilities() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, data);
}

// The keeper: forks the worker and says how it ended; runs none of the library's code.
[[noreturn]] void Keep(int endFd, int reportFd, const std::function<void(int)>& work) {
    DropCapabilities();
    const pid_t worker = fork();
    if (worker < 0) {
        Tell(endFd, std::string("failure fork: ") + strerror(errno));
        _exit(0);
    }
    if (worker == 0) {
        close(endFd);
        work(reportFd);
        EndReport();
    }
    close(reportFd);
    int status = 0;
    pid_t got;
    while ((got = waitpid(worker, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    std::string line = "end lost 0";
    if (got == worker) {
        if (WIFSTOPPED(status))
            line = WSTOPSIG(status) == SIGSTOP ? "end reported 0"
                                               : "end stopped " + std::to_string(WSTOPSIG(status));
        else if (WIFEXITED(status))
            line = "end exited " + std::to_string(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            line = "end signalled " + std::to_string(WTERMSIG(status));
    }
    kill(worker, SIGKILL);
    Tell(endFd, line);
    // As pid 1 of the namespace its end takes every process of the worker with it.
    _exit(0);
}

// Kills and reaps the processes that came to the checker as orphans of its
// children (it is their subreaper), until none is left.
void KillOrphans() {
    const std::string list = "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/children";
    for (int round = 0; round < 1000; ++round) {
        std::ifstream in(list);
        std::vector<pid_t> children;
        for (pid_t pid; in >> pid;) children.push_back(pid);
        if (children.empty()) return;
        for (pid_t pid : children) kill(pid, SIGKILL);
        for (pid_t pid : children)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
}

void Read(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (into.size() < kMaxReport) into.append(buffer, static_cast<size_t>(n));
    }
}

void Parse(const std::string& text, SandboxRun& run) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "failure") {
            run.failure = line.substr(kind.size() + 1);
        } else if (kind == "end") {
            std::string how;
            int value = 0;
            words >> how >> value;
            using Kind = WorkerEnd::Kind;
            const Kind k = how == "reported"    ? Kind::kReported
                           : how == "exited"    ? Kind::kExited
                           : how == "signalled" ? Kind::kSignalled
                           : how == "stopped"   ? Kind::kStopped
                                                : Kind::kLost;
            run.end = {k, value};
        }
    }
}

}  // namespace

void PrepareChecker() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

[[noreturn]] void EndReport() {
    raise(SIGSTOP);
    _exit(0);
}

SandboxRun RunIsolated(const std::function<void(int)>& work, long long limitMillis) {
    SandboxRun run;
    int report[2], end[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        run.failure = std::string("pipe: ") + strerror(errno);
        return run;
    }
    if (pipe2(end, O_CLOEXEC) != 0) {
        run.failure = std::string("pipe: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return run;
    }
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        run.failure = std::string("pipe: ") + strerror(errno);
        for (int fd : {report[0], report[1], end[0], end[1]}) close(fd);
        return run;
    }
    fflush(nullptr);
    // The keeper is made by the system call itself, not the C library's
    // fork: a runtime that starts a thread of its own in a forked child
    // (ThreadSanitizer's) would leave it unable to enter a namespace. The
    // checker has no thread but its own, so the copy is sound. The child is
    // pid 1 of the new pid namespace.
    pid_t first = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD,
                                             nullptr, nullptr, nullptr, nullptr));
    if (first < 0) {
        run.isolation = std::string("no namespaces of its own (") + strerror(errno) + ")";
        first = fork();
    }
    if (first < 0) {
        run.failure = std::string("fork: ") + strerror(errno);
        for (int fd : {report[0], report[1], end[0], end[1], go[0], go[1]}) close(fd);
        return run;
    }
    if (first == 0) {
        close(report[0]);
        close(end[0]);
        close(go[1]);
        setsid();
        // Its ids are mapped by the checker before it goes on.
        char byte;
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(go[0]);
        Keep(end[1], report[1], work);
    }
    close(report[1]);
    close(end[1]);
    close(go[0]);
    if (run.isolation.empty()) run.isolation = MapIds(first);
    if (write(go[1], "x", 1) < 0) {
        // The child is gone already; its channel says so.
    }
    close(go[1]);

    // Both channels are read as they fill; the keeper closing its channel
    // (after its last word) ends the wait.
    const long long deadline = NowMillis() + limitMillis;
    std::string endText;
    bool reportOpen = true;
    bool keeperDone = false;
    while (!keeperDone) {
        const long long left = deadline - NowMillis();
        if (left <= 0) break;
        struct pollfd waits[2] = {{end[0], POLLIN, 0}, {reportOpen ? report[0] : -1, POLLIN, 0}};
        const int ready = poll(waits, 2, static_cast<int>(std::min(left, 1000LL)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[4096];
        if (waits[0].revents) {
            const ssize_t n = read(end[0], buffer, sizeof buffer);
            if (n > 0 && endText.size() < kMaxReport)
                endText.append(buffer, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR)) keeperDone = true;
        }
        if (waits[1].revents) {
            const ssize_t n = read(report[0], buffer, sizeof buffer);
            if (n > 0 && run.report.size() < kMaxReport)
                run.report.append(buffer, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR)) reportOpen = false;
        }
    }
    // Everything of the child goes: its session (the keeper with it, and so
    // its namespace), then whatever came to the checker as an orphan.
    kill(-first, SIGKILL);
    kill(first, SIGKILL);
    while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    KillOrphans();
    // What the worker wrote before it ended is still in the pipe.
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    Read(report[0], run.report);
    close(report[0]);
    close(end[0]);
    Parse(endText, run);
    if (!keeperDone) run.end = {WorkerEnd::Kind::kTimedOut, 0};
    return run;
}

}  // namespace zc
