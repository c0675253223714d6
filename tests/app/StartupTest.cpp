// Start-up of the binary: the switch that selects foreground mode, refused starts, one instance per
// machine.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Version.h"
#include "support/ZovtarTest.h"

namespace {

using zt::Exited;
namespace fs = std::filesystem;

const char kStarting[] = "starting the core...\n";
const char kPressKey[] = "\npress any key to stop the core\n\n";
const char kAlreadyRunning[] = "Zovtar is already running.  Stop Zovtar first.";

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

void PrintTo(const RefusedRow& row, std::ostream* out) { *out << row.name; }

class RefusedCommandLine : public Startup, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedCommandLine, EndsWith255BeforeAnyCore) {
    zt::Process run = zt::Process::Start(zt::Options(Tree(), GetParam().args));
    EXPECT_EQ(run.Wait(), Exited(255));
    EXPECT_NE(run.Stderr().find(GetParam().stderrHas), std::string::npos) << run.Stderr();
    EXPECT_NE(run.Stderr().find("-d, --debug"), std::string::npos) << run.Stderr();
    EXPECT_EQ(run.Stdout().find(kStarting), std::string::npos) << run.Stdout();
    EXPECT_TRUE(zt::TakeAdoptedChildren().empty());
    EXPECT_FALSE(fs::exists(zt::kPidFile));
    EXPECT_FALSE(zt::InstanceLockHeld()) << "the refused start kept the lock";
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

// The help names where the daemon looks and what it leaves behind: the plugin
// folder beside the executable, the pid file, the syslog identity and the
// instance lock.
TEST_F(Startup, HelpNamesTheFilesAndTheLogIdentity) {
    zt::Process run = zt::Process::Start(zt::Options(Tree(), {"--help"}));
    EXPECT_EQ(run.Wait(), Exited(255));
    for (const std::string& text :
         {Tree().Dir() + "/plugins", Tree().Dir() + "/core.xml", zt::kPidFile,
          "syslog identity " + zt::kDaemonIdent, zt::kLockFile, std::string("--version")})
        EXPECT_NE(run.Stderr().find(text), std::string::npos) << text << " in\n" << run.Stderr();
}

// --version prints the name and the version on standard output and ends with
// 0, whatever else is given and even while another instance serves; nothing
// of the program runs.
class Version : public Startup, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Version, PrintsNameAndVersionAndEndsWith0) {
    zt::Process serving = zt::StartForeground(zt::Options(Tree()));
    ASSERT_TRUE(serving.WaitForStdout(kPressKey)) << serving.Stdout() << serving.Stderr();
    zt::Process run = zt::Process::Start(zt::Options(Tree(), GetParam()));
    EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
    EXPECT_EQ(run.Stdout(), std::string("Zovtar ") + ZOVTAR_VERSION + "\n");
    EXPECT_EQ(run.Stderr(), "");
    EXPECT_TRUE(zt::TakeAdoptedChildren().empty());
    EXPECT_EQ(zt::PidInFile(zt::kLockFile), serving.Pid());
    serving.CloseStdin();
    EXPECT_EQ(serving.Wait(), Exited(0)) << serving.Stderr();
    EXPECT_FALSE(fs::exists(zt::kPidFile));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Version,
                         ::testing::Values(std::vector<std::string>{"--version"},
                                           std::vector<std::string>{"-d", "--version"}),
                         [](const auto& info) {
                             return info.param.size() == 1 ? "Alone" : "WithDebug";
                         });

// A start in either mode, held at a gate until the test lets it go.
zt::Process StartHeld(const zt::InstallTree& tree, bool asDaemon, int gate) {
    zt::RunOptions options = zt::Options(tree, {});
    if (!asDaemon) options.args.push_back("-d");
    options.stdinPipe = !asDaemon;
    options.startGate = gate;
    return zt::Process::Start(options);
}

// Starts one instance in either mode and waits until it serves. Returns the
// serving process (for a daemon, the adopted child) and, for a foreground
// run, keeps the run in `foreground`.
pid_t StartServing(const zt::InstallTree& tree, bool asDaemon, zt::Process& foreground,
                   zt::DaemonStart& daemon) {
    if (asDaemon) {
        daemon = zt::StartDaemon(zt::Options(tree));
        EXPECT_EQ(daemon.parent, Exited(0)) << daemon.parentStderr;
        return daemon.daemon ? daemon.daemon.Pid() : 0;
    }
    foreground = zt::StartForeground(zt::Options(tree));
    EXPECT_TRUE(foreground.WaitForStdout(kPressKey)) << foreground.Stdout() << foreground.Stderr();
    return foreground.Pid();
}

// Stops what StartServing started; both modes exit 0.
void StopServing(bool asDaemon, zt::Process& foreground, zt::DaemonStart& daemon) {
    if (asDaemon) {
        daemon.daemon.Signal(SIGTERM);
        EXPECT_EQ(daemon.daemon.Wait(), Exited(0));
    } else {
        foreground.CloseStdin();
        EXPECT_EQ(foreground.Wait(), Exited(0)) << foreground.Stderr();
    }
}

// A start that must be refused: the message, 255, no core, no fork.
void ExpectRefused(zt::Process& run) {
    EXPECT_EQ(run.Wait(), Exited(255));
    EXPECT_NE(run.Stderr().find(kAlreadyRunning), std::string::npos) << run.Stderr();
    EXPECT_EQ(run.Stdout().find(kStarting), std::string::npos) << run.Stdout();
    EXPECT_TRUE(zt::TakeAdoptedChildren().empty()) << "the refused start forked";
}

// A second start, in either mode, while a first instance serves in either
// mode: refused with the message and 255, before a core exists; the first
// keeps serving and keeps its lock. Once the first has stopped, the lock is
// free and a start in the second's mode serves.
struct InstanceRow {
    const char* name;
    bool firstAsDaemon;
    bool secondAsDaemon;
};

void PrintTo(const InstanceRow& row, std::ostream* out) { *out << row.name; }

class SecondInstance : public Startup, public ::testing::WithParamInterface<InstanceRow> {};

TEST_P(SecondInstance, IsRefusedWhileTheFirstServes) {
    zt::Process foreground;
    zt::DaemonStart daemon;
    const pid_t first = StartServing(Tree(), GetParam().firstAsDaemon, foreground, daemon);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(zt::InstanceLockHeld());
    EXPECT_EQ(zt::PidInFile(zt::kLockFile), first) << "the lock file must name the serving process";

    zt::RunOptions second = zt::Options(Tree(), {});
    if (!GetParam().secondAsDaemon) second.args.push_back("-d");
    zt::Process run = zt::Process::Start(second);
    ExpectRefused(run);

    // The first one is untouched: still serving, still holding the lock.
    EXPECT_TRUE(zt::Alive(first));
    EXPECT_TRUE(zt::InstanceLockHeld());
    EXPECT_EQ(zt::PidInFile(zt::kLockFile), first);
    if (GetParam().firstAsDaemon) {
        EXPECT_EQ(zt::PidInFile(zt::kPidFile), first);
    }
    StopServing(GetParam().firstAsDaemon, foreground, daemon);
    EXPECT_FALSE(zt::InstanceLockHeld()) << "the lock outlived the instance";

    zt::Process nextForeground;
    zt::DaemonStart nextDaemon;
    const pid_t next = StartServing(Tree(), GetParam().secondAsDaemon, nextForeground, nextDaemon);
    ASSERT_GT(next, 0);
    EXPECT_EQ(zt::PidInFile(zt::kLockFile), next);
    StopServing(GetParam().secondAsDaemon, nextForeground, nextDaemon);
}

INSTANTIATE_TEST_SUITE_P(Modes, SecondInstance,
                         ::testing::Values(InstanceRow{"ForegroundThenForeground", false, false},
                                           InstanceRow{"ForegroundThenDaemon", false, true},
                                           InstanceRow{"DaemonThenForeground", true, false},
                                           InstanceRow{"DaemonThenDaemon", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two starts let go at the same moment, again and again: in every pair
// exactly one serves and the other is refused with the message and 255. A
// daemon start hands its lock to the child it forks, so a start that comes
// while the daemon's parent waits for its child's report is refused too.
class SimultaneousStarts : public Startup, public ::testing::WithParamInterface<InstanceRow> {
protected:
    enum class Outcome { kServing, kRefused, kOther };

    // Waits until a held start serves or has ended. A daemon's parent serves
    // when it exits 0 (its child reported a started core).
    Outcome Await(zt::Process& run, bool asDaemon, std::string& detail) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!asDaemon && run.Running() && run.Stdout().find(kPressKey) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!asDaemon && run.Stdout().find(kPressKey) != std::string::npos)
            return Outcome::kServing;
        const auto status = run.Wait(std::chrono::milliseconds(90000));
        detail = (status ? ::testing::PrintToString(*status) : std::string("no end")) +
                 ", stderr: " + run.Stderr();
        if (asDaemon && status == Exited(0)) return Outcome::kServing;
        if (status == Exited(255) && run.Stderr().find(kAlreadyRunning) != std::string::npos &&
            run.Stdout().find(kStarting) == std::string::npos)
            return Outcome::kRefused;
        return Outcome::kOther;
    }
};

TEST_P(SimultaneousStarts, ExactlyOneOfEachPairServes) {
    const int kPairs = 12;
    int wrong = 0;
    std::string wrongPairs;
    for (int pair = 0; pair < kPairs; ++pair) {
        int gate[2];
        ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
        const bool daemon[2] = {GetParam().firstAsDaemon, GetParam().secondAsDaemon};
        zt::Process runs[2] = {StartHeld(Tree(), daemon[0], gate[0]),
                               StartHeld(Tree(), daemon[1], gate[0])};
        ASSERT_EQ(write(gate[1], "xx", 2), 2);
        close(gate[0]);
        close(gate[1]);

        int serving = 0;
        int refused = 0;
        std::string details;
        for (int i = 0; i < 2; ++i) {
            std::string detail;
            const Outcome outcome = Await(runs[i], daemon[i], detail);
            serving += outcome == Outcome::kServing;
            refused += outcome == Outcome::kRefused;
            details += "  start " + std::to_string(i) + ": " + detail + "\n";
        }
        if (serving != 1 || refused != 1) {
            ++wrong;
            wrongPairs += "pair " + std::to_string(pair) + ": " + std::to_string(serving) +
                          " serving, " + std::to_string(refused) + " refused\n" + details;
        }
        // Stop whatever serves before the next pair.
        for (int i = 0; i < 2; ++i) {
            if (!daemon[i] && runs[i].Running()) {
                runs[i].CloseStdin();
                EXPECT_EQ(runs[i].Wait(), Exited(0)) << runs[i].Stderr();
            }
        }
        for (const pid_t child : zt::TakeAdoptedChildren()) {
            zt::Process served(child);
            served.Signal(SIGTERM);
            EXPECT_EQ(served.Wait(), Exited(0));
        }
        ASSERT_FALSE(zt::InstanceLockHeld()) << "the lock outlived pair " << pair;
    }
    EXPECT_EQ(wrong, 0) << wrong << " of " << kPairs
                        << " pairs did not end with one serving and one refused\n"
                        << wrongPairs;
}

INSTANTIATE_TEST_SUITE_P(Modes, SimultaneousStarts,
                         ::testing::Values(InstanceRow{"ForegroundAndForeground", false, false},
                                           InstanceRow{"DaemonAndForeground", true, false},
                                           InstanceRow{"DaemonAndDaemon", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What an earlier run or another user left behind does not decide the rule:
// with each leftover in place a first start serves and a second is refused.
const char kPidInFileLock[] = "/tmp/Zovtar";  // A pid-in-file lock that any local user may create.
const uid_t kOtherUser = 65534;

// Creates `path` owned by `owner` with `mode`, holding `text`.
void Plant(const std::string& path, uid_t owner, mode_t mode, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    EXPECT_EQ(fchown(fd, owner, owner), 0) << strerror(errno);
    EXPECT_EQ(fchmod(fd, mode), 0) << strerror(errno);
    close(fd);
}

// The pid of a process that lives and is no instance: the test's own, with
// a terminating NUL as a pid-in-file lock writes it.
std::string LivePid() { return std::to_string(getpid()) + std::string(1, '\0'); }

struct LeftoverRow {
    const char* name;
    void (*leave)(const zt::InstallTree& tree);
};

void PrintTo(const LeftoverRow& row, std::ostream* out) { *out << row.name; }

const LeftoverRow kLeftovers[] = {
    {"PidFileLockOfAnotherUser",
     [](const zt::InstallTree&) { Plant(kPidInFileLock, kOtherUser, 0600, "1"); }},
    {"PidFileLockNamingALiveProcess",
     [](const zt::InstallTree&) { Plant(kPidInFileLock, 0, 0600, LivePid()); }},
    {"LockFileOfAnotherUser",
     [](const zt::InstallTree&) { Plant(zt::kLockFile, kOtherUser, 0666, LivePid()); }},
    {"LockFileOfAKilledInstance",
     [](const zt::InstallTree& tree) {
         zt::Process run = zt::StartForeground(zt::Options(tree));
         ASSERT_TRUE(run.WaitForStdout(kPressKey)) << run.Stderr();
         run.Signal(SIGKILL);
         ASSERT_EQ(run.Wait(), zt::KilledBy(SIGKILL));
         ASSERT_TRUE(fs::exists(zt::kLockFile)) << "the killed instance left no lock file";
         // Its pid may be taken by another process by the time of the next start.
         std::ofstream(zt::kLockFile, std::ios::trunc) << LivePid();
     }},
};

class Leftover : public Startup, public ::testing::WithParamInterface<LeftoverRow> {};

TEST_P(Leftover, DoesNotDecideTheRule) {
    GetParam().leave(Tree());
    ASSERT_FALSE(HasFailure());
    zt::Process first = zt::StartForeground(zt::Options(Tree()));
    ASSERT_TRUE(first.WaitForStdout(kPressKey)) << first.Stdout() << first.Stderr();
    zt::Process second = zt::StartForeground(zt::Options(Tree()));
    ExpectRefused(second);
    EXPECT_TRUE(first.Running());
    first.CloseStdin();
    EXPECT_EQ(first.Wait(), Exited(0)) << first.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Kinds, Leftover, ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
