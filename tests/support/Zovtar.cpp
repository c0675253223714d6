// Running the Zovtar binary in a test: foreground and daemon starts, its pid and lock files.
#include "support/Zovtar.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zt {
namespace {

// Longer than the parent's own 60 s wait for its child's report.
const milliseconds kParentWait{75000};

}  // namespace

RunOptions Options(const InstallTree& tree, std::vector<std::string> args) {
    RunOptions options;
    options.exe = tree.Exe();
    options.args = std::move(args);
    return options;
}

Process StartForeground(RunOptions options) {
    options.args.insert(options.args.begin(), "-d");
    options.stdinPipe = true;
    return Process::Start(options);
}

DaemonStart StartDaemon(RunOptions options) {
    DaemonStart start;
    Process parent = Process::Start(options);
    if (!parent) return start;
    start.parent = parent.Wait(kParentWait);
    start.parentStdout = parent.Stdout();
    start.parentStderr = parent.Stderr();
    const std::vector<pid_t> children = TakeAdoptedChildren();
    if (children.size() > 1)
        ADD_FAILURE() << children.size() << " processes were left by one daemon start";
    if (!children.empty()) start.daemon = Process(children.front());
    return start;
}

pid_t PidInFile(const std::string& path) {
    return static_cast<pid_t>(atoi(ReadFile(path).c_str()));
}

bool InstanceLockHeld() {
    const int fd = open(kLockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

}  // namespace zt
