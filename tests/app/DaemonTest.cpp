// Daemon mode: start report, pid file, the three routed signals, syslog records, failed set-ups.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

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
        1ull << (SIGINT - 1) | 1ull << (SIGQUIT - 1) | 1ull << (SIGTERM - 1);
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

// SIGHUP is not routed: it has its default effect and kills the daemon,
// which leaves its pid file behind.
TEST_F(Daemon, HangupKeepsItsDefaultEffect) {
    zt::DaemonStart start = Serving();
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    start.daemon.Signal(SIGHUP);
    EXPECT_EQ(start.daemon.Wait(), KilledBy(SIGHUP));
    EXPECT_TRUE(Syslog().Find("Done", pid).empty()) << Syslog().Describe();
    EXPECT_EQ(zt::PidInFile(zt::kPidFile), pid);
}

// The pid file of a daemon that was killed does not refuse the next start;
// libdaemon's own note about the stale file keeps the daemon's identity.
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
// The pipe is denied by a descriptor limit just too low for it: the lowest
// limit at which the parent gets a report from its child at all. The parent
// holds the single-instance lock through the fork, so the child needs no more
// descriptors than its parent did to fork, unless it opens one of its own
// first: a stale pid file makes libdaemon open the system log to note it.
TEST_F(Daemon, NoSignalPipeShutsDownAtOnce) {
    for (long limit = 4; limit <= 32; ++limit) {
        zt::RunOptions options = zt::Options(Tree());
        options.fileLimit = limit;
        std::ofstream(zt::kPidFile) << kNoSuchPid << "\n";
        zt::DaemonStart start = zt::StartDaemon(options);
        ASSERT_TRUE(start.parent);
        if (start.parent == Exited(0)) {
            start.daemon.Signal(SIGTERM);
            EXPECT_EQ(start.daemon.Wait(), Exited(0));
            FAIL() << "with " << limit
                   << " descriptors the daemon started; no limit denied the pipe alone";
        }
        if (start.parent != Exited(2)) continue;  // Too low for an earlier step (fork, pid file).
        ASSERT_TRUE(start.daemon);
        EXPECT_EQ(start.daemon.Wait(std::chrono::milliseconds(10000)), Exited(0));
        EXPECT_FALSE(fs::exists(zt::kPidFile));
        EXPECT_FALSE(zt::InstanceLockHeld());
        EXPECT_FALSE(fs::exists(Tree().Path("core.xml"))) << "the core was started";
        EXPECT_TRUE(Syslog().Find("Successfully started").empty()) << Syslog().Describe();
        return;
    }
    FAIL() << "no descriptor limit made the parent report 2";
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
