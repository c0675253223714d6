// Daemon mode: start report, pid file, the three routed signals, syslog records, failed set-ups.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/Sanitizers.h"
#include "host/Scripted.h"
#include "support/ZovtarTest.h"

namespace {

using zt::Exited;
using zt::KilledBy;
namespace fs = std::filesystem;

// Above the kernel's largest pid: a pid file naming it is always stale.
const long kNoSuchPid = 99999999;

class Daemon : public zt::ZovtarTest {
protected:
    // Starts a daemon that reports success and waits until it serves.
    zt::DaemonStart Serving() {
        zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
        EXPECT_EQ(start.parent, Exited(0)) << start.parentStderr;
        EXPECT_TRUE(start.daemon) << "no daemon was left behind";
        if (start.daemon) {
            EXPECT_TRUE(Syslog().WaitFor("Successfully started", start.daemon.Pid()))
                << Syslog().Describe();
        }
        return start;
    }

    // A record of `pid` whose text begins with `prefix`.
    std::optional<zt::SyslogRecord> RecordStartingWith(const std::string& prefix, pid_t pid) {
        return Syslog().WaitFor([&](const zt::SyslogRecord& r) {
            return r.pid == pid && r.text.rfind(prefix, 0) == 0;
        });
    }

    // Every record of the daemon carries its identity and the daemon facility.
    void ExpectAllRecordsOfDaemon(pid_t pid) {
        for (const zt::SyslogRecord& record : Syslog().Records()) {
            if (record.pid != pid) continue;
            EXPECT_EQ(record.ident, zt::kDaemonIdent) << record.raw;
            EXPECT_EQ(record.facility, LOG_DAEMON) << record.raw;
        }
    }

    // Index of the first record of `pid` with `text`, or -1.
    int IndexOf(const std::string& text, pid_t pid) {
        const auto records = Syslog().Records();
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].pid == pid && records[i].text == text) return static_cast<int>(i);
        return -1;
    }
};

// SIGTERM, SIGINT and SIGQUIT each end the daemon in order: the signal is
// logged, the core stopped, the pid file and the lock removed, "Done" logged,
// and the daemon exits with 0.
class DaemonSignal : public Daemon, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonSignal, StopsInOrder) {
    const int sig = GetParam();
    zt::DaemonStart start = Serving();
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    EXPECT_EQ(start.parentStdout, "");
    EXPECT_EQ(start.parentStderr, "");
    EXPECT_EQ(zt::PidInFile(zt::kPidFile), pid);
    EXPECT_TRUE(zt::InstanceLockHeld());
    EXPECT_EQ(zt::PidInFile(zt::kLockFile), pid) << "the lock file must name the serving process";
    EXPECT_EQ(zt::WorkingDirectory(pid), Tree().Dir());

    start.daemon.Signal(sig);
    EXPECT_EQ(start.daemon.Wait(), Exited(0));
    const std::string received = "Received signal " + std::to_string(sig) + ", Exiting...";
    auto signalRecord = Syslog().WaitFor(received, pid);
    auto doneRecord = Syslog().WaitFor("Done", pid);
    ASSERT_TRUE(signalRecord && doneRecord) << Syslog().Describe();
    EXPECT_LT(IndexOf(received, pid), IndexOf("Done", pid));
    EXPECT_LT(IndexOf("Successfully started", pid), IndexOf(received, pid));
    for (const auto& record :
         {*signalRecord, *doneRecord, *Syslog().WaitFor("Successfully started", pid)})
        EXPECT_EQ(record.priority, LOG_INFO) << record.raw;
    EXPECT_EQ(Syslog().Find(received, pid).size(), 1u);
    ExpectAllRecordsOfDaemon(pid);
    EXPECT_FALSE(fs::exists(zt::kPidFile));
    EXPECT_FALSE(zt::InstanceLockHeld());
}

INSTANTIATE_TEST_SUITE_P(Routed, DaemonSignal, ::testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Only the main thread, which waits on the signal pipe, takes the routed
// signals: every other thread (the core's, the plugins') blocks them, so none
// has a call cut short when the daemon is told to stop.
TEST_F(Daemon, OnlyTheMainThreadTakesTheRoutedSignals) {
    zt::DaemonStart start = Serving();
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    const unsigned long long routed =
        1ull << (SIGINT - 1) | 1ull << (SIGQUIT - 1) | 1ull << (SIGTERM - 1) | 1ull << (SIGHUP - 1);
    int others = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const std::string status = zt::ReadFile(task.path() / "status");
        const size_t at = status.find("SigBlk:");
        ASSERT_NE(at, std::string::npos);
        const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        if (task.path().filename() == std::to_string(pid)) {
            EXPECT_EQ(blocked & routed, 0ull) << "the main thread blocks a routed signal";
        } else {
            ++others;
            EXPECT_EQ(blocked & routed, routed) << "thread " << task.path().filename();
        }
    }
    EXPECT_GT(others, 0) << "the core runs no threads of its own";
    start.daemon.Signal(SIGTERM);
    EXPECT_EQ(start.daemon.Wait(), Exited(0));
}

// The instance lock is held, so a pid file found is stale whoever it names:
// a live process that is not a daemon (a pid reused), or a daemon that died
// and is not yet reaped (a zombie). The start replaces it with the daemon's
// own pid, leaves no temporary file, and the parent exits 0.
struct StalePidCase {
    const char* name;
    bool zombie;  // Else the file names the test process, alive and unrelated.
};

class DaemonStalePid : public Daemon, public ::testing::WithParamInterface<StalePidCase> {};

TEST_P(DaemonStalePid, IsReplaced) {
    pid_t named = getpid();
    pid_t zombie = 0;
    if (GetParam().zombie) {
        zombie = fork();
        ASSERT_GE(zombie, 0);
        if (zombie == 0) _exit(0);
        // Not reaped until the end: a pid that kill(pid, 0) still finds.
        while (zt::ReadFile("/proc/" + std::to_string(zombie) + "/stat").find(") Z ") ==
               std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        named = zombie;
        // A child of the test, but not a daemon's: taken now, so that the
        // start below hands over its own child alone.
        (void)zt::TakeAdoptedChildren();
    }
    std::ofstream(zt::kPidFile) << named << "\n";
    zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
    EXPECT_EQ(start.parent, Exited(0)) << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    EXPECT_TRUE(Syslog().WaitFor("Successfully started", pid)) << Syslog().Describe();
    EXPECT_TRUE(Syslog().Find("Could not create PID file", pid).empty()) << Syslog().Describe();
    const auto replaced = RecordStartingWith("Replaced the stale pid file ", pid);
    ASSERT_TRUE(replaced) << Syslog().Describe();
    const std::string namedText = ", which named process " + std::to_string(named);
    EXPECT_TRUE(replaced->text.ends_with("ulvoserver.pid" + namedText)) << replaced->text;
    EXPECT_EQ(zt::ReadFile(zt::kPidFile), std::to_string(pid) + "\n");
    EXPECT_EQ(fs::status(zt::kPidFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    for (const auto& entry : fs::directory_iterator("/run"))
        EXPECT_EQ(entry.path().filename().string().rfind("ulvoserver.pid.", 0), std::string::npos)
            << "a temporary file was left: " << entry.path();
    start.daemon.Signal(SIGTERM);
    EXPECT_EQ(start.daemon.Wait(), Exited(0));
    EXPECT_FALSE(fs::exists(zt::kPidFile));
    if (zombie > 0) waitpid(zombie, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Named, DaemonStalePid,
                         ::testing::Values(StalePidCase{"LiveUnrelatedProcess", false},
                                           StalePidCase{"UnreapedDeadProcess", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child that dies before it reports (a plugin that crashes in Load) is
// noticed at once: the parent says how it died and exits with 255, without
// waiting out its time limit (whose texts it does not print).
struct ChildDeathCase {
    const char* kind;  // The `crash` action's kind.
    int signal;
};

class DaemonChildDeath : public Daemon, public ::testing::WithParamInterface<ChildDeathCase> {};

TEST_P(DaemonChildDeath, ParentNamesTheSignal) {
    const ChildDeathCase& c = GetParam();
    zt::AddScripted(Tree(), "P1", std::string("id 0x10\non Load : crash kind=") + c.kind + "\n");
    zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
    EXPECT_EQ(start.parent, Exited(255)) << start.parentStderr;
    // Under an emulator (qemu-user refuses the subreaper's prctl and has no
    // process descriptors) the parent can tell only that its child ended.
    const std::string how = zt::UnderEmulator() ? std::string("how is not known")
                                                : "killed by signal " + std::to_string(c.signal) +
                                                      " (SIG" + sigabbrev_np(c.signal) + ")";
    EXPECT_NE(start.parentStderr.find(
                  "The service ended before it signalled that it is running: " + how + "."),
              std::string::npos)
        << start.parentStderr;
    EXPECT_EQ(start.parentStderr.find("Timeout"), std::string::npos) << start.parentStderr;
    if (!zt::UnderEmulator()) {
        EXPECT_FALSE(start.daemon) << "the parent reaps the child it waited for";
    }
    EXPECT_TRUE(zt::Journal::Read(Tree()).Has("P1", "Crash"));
}

// A child that hangs before it reports (in a plugin's Load) is given up
// after the time limit, with both texts and 255; it is left running.
TEST_F(Daemon, ChildThatHangsBeforeItReportsIsGivenUp) {
    zt::AddScripted(Tree(), "P1", "id 0x10\non Load : set flag=loading ; hang\n");
    zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
    EXPECT_EQ(start.parent, Exited(255)) << start.parentStderr;
    EXPECT_NE(start.parentStderr.find(
                  "Error: Timeout waiting for service to signal that it is running.\n"),
              std::string::npos)
        << start.parentStderr;
    EXPECT_NE(start.parentStderr.find("Error: Please verify that the service is responding by "
                                      "connecting to it with a client.\n"),
              std::string::npos)
        << start.parentStderr;
    EXPECT_TRUE(fs::exists(Tree().Path("flags/loading")));
    ASSERT_TRUE(start.daemon) << "the hanging child was not left behind";
    EXPECT_TRUE(start.daemon.Running());
    start.daemon.Signal(SIGKILL);
    EXPECT_EQ(start.daemon.Wait(), KilledBy(SIGKILL));
}

INSTANTIATE_TEST_SUITE_P(Crashes, DaemonChildDeath,
                         ::testing::Values(ChildDeathCase{"abort", SIGABRT},
                                           ChildDeathCase{"ill", SIGILL}),
                         [](const auto& info) { return std::string(info.param.kind); });

// The pid file of a daemon that was killed does not refuse the next start:
// it is replaced, and every record keeps the daemon's identity.
TEST_F(Daemon, StalePidFileOfAKilledDaemonDoesNotBlock) {
    zt::DaemonStart first = Serving();
    ASSERT_TRUE(first.daemon);
    first.daemon.Signal(SIGKILL);
    EXPECT_EQ(first.daemon.Wait(), KilledBy(SIGKILL));
    ASSERT_EQ(zt::PidInFile(zt::kPidFile), first.daemon.Pid()) << "no stale pid file to test with";

    zt::DaemonStart second = Serving();
    ASSERT_TRUE(second.daemon);
    const pid_t pid = second.daemon.Pid();
    EXPECT_EQ(zt::PidInFile(zt::kPidFile), pid);
    second.daemon.Signal(SIGTERM);
    EXPECT_EQ(second.daemon.Wait(), Exited(0));
    EXPECT_TRUE(Syslog().WaitFor("Done", pid)) << Syslog().Describe();
    ExpectAllRecordsOfDaemon(pid);
    EXPECT_FALSE(fs::exists(zt::kPidFile));
}

// No pid file can be written: the parent reports 1, the child serves anyway
// and still stops in order on SIGTERM.
TEST_F(Daemon, UnwritablePidFileLocation) {
    zt::ReadOnlyMount readOnly("/run");
    ASSERT_FALSE(HasFailure());
    zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
    EXPECT_EQ(start.parent, Exited(1));
    EXPECT_NE(start.parentStderr.find("Error: Daemon returned 1"), std::string::npos)
        << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();

    auto failed = RecordStartingWith("Could not create PID file", pid);
    ASSERT_TRUE(failed) << Syslog().Describe();
    EXPECT_EQ(failed->priority, LOG_ERR);
    EXPECT_NE(failed->text.find("Read-only file system"), std::string::npos) << failed->text;
    ASSERT_TRUE(Syslog().WaitFor("Successfully started", pid)) << Syslog().Describe();
    EXPECT_TRUE(start.daemon.Running());
    EXPECT_FALSE(fs::exists(zt::kPidFile));

    start.daemon.Signal(SIGTERM);
    EXPECT_EQ(start.daemon.Wait(), Exited(0));
    EXPECT_TRUE(Syslog().WaitFor("Received signal 15, Exiting...", pid)) << Syslog().Describe();
    EXPECT_TRUE(Syslog().WaitFor("Done", pid)) << Syslog().Describe();
    ExpectAllRecordsOfDaemon(pid);
}

// Without a signal pipe the child has nothing to wait on: the parent reports
// 2, and the child shuts down by itself at once, without starting the core.
// The pipe is denied by a pipe() that fails in the processes the binary
// forks, and only there: the parent's own pipes are made. A stale pid file
// is there too, and replaced.
TEST_F(Daemon, NoSignalPipeShutsDownAtOnce) {
    zt::RunOptions options = zt::Options(Tree());
    options.preload = zt::RequiredEnv("ZOVTAR_NO_CHILD_PIPE");
    ASSERT_FALSE(HasFailure());
#if ZOVTAR_ASAN_BUILD
    // The preloaded library comes before the sanitizer's runtime, which
    // would refuse to start; its one function needs nothing of it.
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.emplace_back("ASAN_OPTIONS",
                             std::string(asan ? asan : "") + ":verify_asan_link_order=0");
#endif
    std::ofstream(zt::kPidFile) << kNoSuchPid << "\n";
    zt::DaemonStart start = zt::StartDaemon(options);
    ASSERT_EQ(start.parent, Exited(2)) << start.parentStderr;
    EXPECT_NE(start.parentStderr.find("Error: Daemon returned 2"), std::string::npos)
        << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    EXPECT_EQ(start.daemon.Wait(std::chrono::milliseconds(10000)), Exited(0));
    EXPECT_TRUE(RecordStartingWith("Could not register signal handlers", pid))
        << Syslog().Describe();
    EXPECT_TRUE(Syslog().WaitFor("Done", pid)) << Syslog().Describe();
    EXPECT_FALSE(fs::exists(zt::kPidFile));
    EXPECT_FALSE(zt::InstanceLockHeld());
    EXPECT_FALSE(fs::exists(Tree().Path("core.xml"))) << "the core was started";
    EXPECT_TRUE(Syslog().Find("Successfully started").empty()) << Syslog().Describe();
}

// A system log that does not read never holds the daemon up: it reports, serves
// and stops on SIGTERM. What it could not send is counted, and the count is
// logged, as a warning, before the next record that the log takes again.
struct StalledLogCase {
    const char* name;
    bool readsAgainBeforeStop;
};

class DaemonStalledLog : public Daemon, public ::testing::WithParamInterface<StalledLogCase> {};

TEST_P(DaemonStalledLog, NeitherStartNorStopWaitsForIt) {
    Syslog().Pause();
    const int filled = Syslog().Fill();
    ASSERT_GT(filled, 0);
    zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
    EXPECT_EQ(start.parent, Exited(0)) << "the start report waited for the log\n"
                                       << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    EXPECT_EQ(zt::PidInFile(zt::kPidFile), pid);
    // The log has read again once the datagrams that filled its queue are read.
    int fillers = 0;
    auto readAgain = [&] {
        Syslog().Resume();
        return Syslog().WaitFor([&](const zt::SyslogRecord& r) {
            return r.raw == zt::SyslogReceiver::kFiller && ++fillers == filled;
        });
    };
    if (GetParam().readsAgainBeforeStop) {
        ASSERT_TRUE(readAgain()) << "the queued datagrams were not read";
    }
    start.daemon.Signal(SIGTERM);
    EXPECT_EQ(start.daemon.Wait(), Exited(0));
    if (!GetParam().readsAgainBeforeStop) {
        ASSERT_TRUE(readAgain()) << "the queued datagrams were not read";
    }

    if (!GetParam().readsAgainBeforeStop) {
        for (const zt::SyslogRecord& record : Syslog().Records())
            EXPECT_NE(record.pid, pid) << "a record got through a full queue: " << record.raw;
        return;
    }
    const std::regex dropped(
        "([0-9]+) log records? (was|were) dropped while the system log was not reading");
    auto notice = Syslog().WaitFor([&](const zt::SyslogRecord& r) {
        return r.pid == pid && std::regex_match(r.text, dropped);
    });
    ASSERT_TRUE(notice) << Syslog().Describe();
    EXPECT_EQ(notice->priority, LOG_WARNING);
    std::smatch count;
    ASSERT_TRUE(std::regex_match(notice->text, count, dropped));
    EXPECT_GE(std::stoi(count[1]), 1) << "\"Successfully started\" at least was dropped";
    EXPECT_TRUE(Syslog().Find("Successfully started", pid).empty()) << Syslog().Describe();
    ASSERT_TRUE(Syslog().WaitFor("Done", pid)) << Syslog().Describe();
    EXPECT_LT(IndexOf(notice->text, pid), IndexOf("Received signal 15, Exiting...", pid));
    EXPECT_LT(IndexOf("Received signal 15, Exiting...", pid), IndexOf("Done", pid));
    ExpectAllRecordsOfDaemon(pid);
}

INSTANTIATE_TEST_SUITE_P(Log, DaemonStalledLog,
                         ::testing::Values(StalledLogCase{"ReadsAgainWhileServing", true},
                                           StalledLogCase{"StillStalledAtStop", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
