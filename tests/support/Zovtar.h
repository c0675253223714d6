// Running the Zovtar binary in a test: foreground and daemon starts, its pid and lock files.
//
//     ZT_REQUIRE_ISOLATION();
//     zt::InstallTree tree;
//     zt::SyslogReceiver syslog;
//     zt::DaemonStart start = zt::StartDaemon(zt::Options(tree));
//     ASSERT_EQ(start.parent, zt::Exited(0)) << start.parentStderr;
//     start.daemon.Signal(SIGTERM);
//     EXPECT_EQ(start.daemon.Wait(), zt::Exited(0));
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/InstallTree.h"
#include "support/Isolation.h"
#include "support/Process.h"
#include "support/SyslogReceiver.h"

namespace zt {

inline const std::string kPidFile = "/run/ulvoserver.pid";  // libdaemon's file for "ulvoserver".
inline const std::string kLockFile = "/run/Zovtar.lock";    // Single-instance lock of root.
inline const std::string kDaemonIdent = "ulvoserver";       // Syslog identity of the daemon.

// Runs the tree's binary by its absolute path, from "/", with `args`.
RunOptions Options(const InstallTree& tree, std::vector<std::string> args = {});

// Starts foreground mode: adds "-d" and makes stdin a pipe (close it to stop).
Process StartForeground(RunOptions options);

// A daemon start: how the parent ended, what it wrote, and the child it left.
struct DaemonStart {
    std::optional<ExitStatus> parent;
    std::string parentStdout;
    std::string parentStderr;
    Process daemon;  // Empty when no child was left behind.
};

// Starts daemon mode as given (no "-d" added), waits for the parent (which
// itself waits up to 60 s for the child's report) and takes charge of the
// detached child.
DaemonStart StartDaemon(RunOptions options);

// The pid written in a pid or lock file; 0 when there is none.
pid_t PidInFile(const std::string& path);

// True when a process holds the single-instance lock (a flock on kLockFile).
// It asks by taking a shared lock for a moment, so no start may race it.
bool InstanceLockHeld();

}  // namespace zt
