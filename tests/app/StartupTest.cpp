// Start-up of the binary: the switch that selects foreground mode, refused starts, one instance per machine.
#include <signal.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ZovtarTest.h"

namespace {

using zt::Exited;
namespace fs = std::filesystem;

const char kStarting[] = "starting the core...\n";
const char kPressKey[] = "\npress any key to stop the core\n\n";

class Startup : public zt::ZovtarTest {};

// Both spellings of the switch run the core in the calling process: it keeps
// the pid it was started with, writes no pid file and stops on end of input.
class DebugSwitch : public Startup, public ::testing::WithParamInterface<const char*> {};

TEST_P(DebugSwitch, SelectsForegroundMode) {
    zt::RunOptions options = zt::Options(Tree(), {GetParam()});
    options.stdinPipe = true;
    zt::Process run = zt::Process::Start(options);
    ASSERT_TRUE(run.WaitForStdout(kPressKey)) << run.Stdout() << run.Stderr();
    EXPECT_TRUE(run.Running());
    EXPECT_FALSE(fs::exists(zt::kPidFile));
    EXPECT_TRUE(zt::TakeAdoptedChildren().empty());
    run.CloseStdin();
    EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Spellings, DebugSwitch, ::testing::Values("-d", "--debug"));

// Help and bad options are the framework's: usage on standard error, status
// 255, and nothing of the program runs (no core, no fork, no files).
struct RefusedRow {
    const char* name;
    std::vector<std::string> args;
    const char* stderrHas;
};

void PrintTo(const RefusedRow& row, std::ostream* out) {
    *out << row.name;
}

class RefusedCommandLine : public Startup, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedCommandLine, EndsWith255BeforeAnyCore) {
    zt::Process run = zt::Process::Start(zt::Options(Tree(), GetParam().args));
    EXPECT_EQ(run.Wait(), Exited(255));
    EXPECT_NE(run.Stderr().find(GetParam().stderrHas), std::string::npos) << run.Stderr();
    EXPECT_NE(run.Stderr().find("-d, --debug"), std::string::npos) << run.Stderr();
    EXPECT_EQ(run.Stdout().find(kStarting), std::string::npos) << run.Stdout();
    EXPECT_TRUE(zt::TakeAdoptedChildren().empty());
    EXPECT_FALSE(fs::exists(zt::kPidFile));
    EXPECT_FALSE(fs::exists(zt::kLockFile)) << "the refused start kept the lock";
    EXPECT_FALSE(fs::exists(Tree().Path("core.xml")));
    EXPECT_FALSE(fs::exists("/core.xml"));
}

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedCommandLine,
    ::testing::Values(RefusedRow{"ShortHelp", {"-h"}, "Usage:"},
                      RefusedRow{"LongHelp", {"--help"}, "Usage:"},
                      RefusedRow{"HelpWithDebug", {"-d", "-h"}, "Usage:"},
                      RefusedRow{"UnknownShort", {"-x"}, "Unknown option 'x'"},
                      RefusedRow{"UnknownLong", {"--daemon"}, "Unknown long option 'daemon'"},
                      RefusedRow{"Parameter", {"extra"}, "Unexpected parameter 'extra'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second start, in either mode, while a first instance serves in either
// mode: refused with the message and 255, before a core exists; the first
// keeps serving and keeps its lock.
struct InstanceRow {
    const char* name;
    bool firstAsDaemon;
    bool secondAsDaemon;
};

void PrintTo(const InstanceRow& row, std::ostream* out) {
    *out << row.name;
}

class SecondInstance : public Startup, public ::testing::WithParamInterface<InstanceRow> {};

TEST_P(SecondInstance, IsRefusedWhileTheFirstServes) {
    zt::Process foreground;
    zt::DaemonStart daemon;
    pid_t first = 0;
    if (GetParam().firstAsDaemon) {
        daemon = zt::StartDaemon(zt::Options(Tree()));
        ASSERT_EQ(daemon.parent, Exited(0)) << daemon.parentStderr;
        ASSERT_TRUE(daemon.daemon);
        first = daemon.daemon.Pid();
    } else {
        foreground = zt::StartForeground(zt::Options(Tree()));
        ASSERT_TRUE(foreground.WaitForStdout(kPressKey)) << foreground.Stderr();
        first = foreground.Pid();
    }
    EXPECT_EQ(zt::PidInFile(zt::kLockFile), first);

    zt::RunOptions second = zt::Options(Tree(), {});
    if (!GetParam().secondAsDaemon)
        second.args.push_back("-d");
    zt::Process run = zt::Process::Start(second);
    EXPECT_EQ(run.Wait(), Exited(255));
    EXPECT_NE(run.Stderr().find("Zovtar is already running.  Stop Zovtar first."), std::string::npos)
        << run.Stderr();
    EXPECT_EQ(run.Stdout().find(kStarting), std::string::npos) << run.Stdout();
    EXPECT_TRUE(zt::TakeAdoptedChildren().empty()) << "the refused start forked";

    // The first one is untouched: still serving, still holding the lock.
    EXPECT_TRUE(zt::Alive(first));
    EXPECT_EQ(zt::PidInFile(zt::kLockFile), first);
    if (GetParam().firstAsDaemon) {
        EXPECT_EQ(zt::PidInFile(zt::kPidFile), first);
        daemon.daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.daemon.Wait(), Exited(0));
    } else {
        foreground.CloseStdin();
        EXPECT_EQ(foreground.Wait(), Exited(0)) << foreground.Stderr();
    }
    EXPECT_FALSE(fs::exists(zt::kLockFile)) << "the lock outlived the instance";
}

INSTANTIATE_TEST_SUITE_P(Modes, SecondInstance,
                         ::testing::Values(InstanceRow{"ForegroundThenForeground", false, false},
                                           InstanceRow{"ForegroundThenDaemon", false, true},
                                           InstanceRow{"DaemonThenForeground", true, false},
                                           InstanceRow{"DaemonThenDaemon", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes a lock file naming `pid`, as another instance would (the checker
// accepts only a file of ours with mode 0600). False when one exists already.
bool TakeLockFor(pid_t pid) {
    const int fd = open(zt::kLockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(pid);
    const bool written = write(fd, text.c_str(), text.size() + 1) == ssize_t(text.size() + 1);
    fchmod(fd, 0600);
    close(fd);
    return written;
}

// Between the parent's release of the lock before the fork and the child's
// fresh lock after it, another start may take the lock. The daemon child must
// then refuse to serve: it logs the message, reports 255 to its parent, ends,
// and leaves the other's lock alone. The test plays the other start, taking
// the lock the moment the parent removes its file; when the child wins that
// race instead, the attempt is repeated.
TEST_F(Startup, DaemonChildRefusesWhenAnotherTookTheLockAfterTheFork) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, "/tmp", IN_DELETE), 0);
        zt::Process parent = zt::Process::Start(zt::Options(Tree()));
        // The race is over once the parent has its child's report.
        bool taken = false;
        pollfd ready{watch, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!taken && parent.Running() && std::chrono::steady_clock::now() < deadline) {
            if (poll(&ready, 1, 20) != 1)
                continue;
            alignas(inotify_event) char events[4096];
            const ssize_t got = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len && std::string(event->name) == "Zovtar")
                    taken = TakeLockFor(getpid());
                at += sizeof(inotify_event) + event->len;
            }
        }
        close(watch);
        const auto status = parent.Wait();
        const auto children = zt::TakeAdoptedChildren();
        ASSERT_EQ(children.size(), 1u);
        zt::Process child(children.front());
        if (!taken) {  // The child locked first: stop it and try again.
            child.Signal(SIGTERM);
            EXPECT_EQ(child.Wait(), Exited(0));
            continue;
        }
        EXPECT_EQ(status, Exited(255));
        EXPECT_NE(parent.Stderr().find("Daemon returned 255"), std::string::npos) << parent.Stderr();
        EXPECT_EQ(child.Wait(), Exited(0));
        EXPECT_TRUE(Syslog().WaitFor("Zovtar is already running.  Stop Zovtar first.", child.Pid()))
            << Syslog().Describe();
        // Earlier attempts' children did start; this one must not.
        EXPECT_TRUE(Syslog().Find("Successfully started", child.Pid()).empty()) << Syslog().Describe();
        EXPECT_FALSE(fs::exists(zt::kPidFile));
        EXPECT_EQ(zt::PidInFile(zt::kLockFile), getpid()) << "the refused child touched the lock";
        unlink(zt::kLockFile.c_str());
        return;
    }
    GTEST_SKIP() << "the daemon child took the lock first in every attempt";
}

}  // namespace
