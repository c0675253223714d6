// Signals at the stop: a second one ends a stop that a plugin holds, and a hang-up in both run
// modes.
#include <signal.h>
#include <syslog.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/Scripted.h"
#include "support/ZovtarTest.h"

namespace {

using std::chrono::milliseconds;
using zt::Exited;
namespace fs = std::filesystem;

const char kPressKey[] = "\npress any key to stop the core\n\n";
const char kStopping[] = "\nstopping the core...\n\n";
// The status of a forced stop, as the man page gives it.
const int kForcedStatus = 4;
// The stall watch's bound and repeat, lowered for the tests.
const std::pair<std::string, std::string> kOneSecond{"ZOVTAR_STALL_NOTICE_SECONDS", "1"};

std::string BuiltBesideBinary(const std::string& relative) {
    const std::string binary = zt::RequiredEnv("ZOVTAR_BINARY");
    return binary.substr(0, binary.rfind('/') + 1) + relative;
}

// One run of the binary in either mode, with its log as lines of text: the
// daemon's syslog records, or the foreground's standard error.
class StopRun : public zt::ZovtarTest {
protected:
    // Starts the tree in the mode and waits until it serves.
    void StartServing(bool daemon, zt::RunOptions options) {
        m_daemon = daemon;
        if (daemon) {
            zt::DaemonStart start = zt::StartDaemon(options);
            ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
            ASSERT_TRUE(start.daemon) << "no daemon was left behind";
            m_run = std::move(start.daemon);
            ASSERT_TRUE(Syslog().WaitFor("Successfully started", m_run.Pid()))
                << Syslog().Describe();
        } else {
            m_run = zt::StartForeground(options);
            ASSERT_TRUE(m_run.WaitForStdout(kPressKey, milliseconds(60000)))
                << m_run.Stdout() << m_run.Stderr();
        }
    }

    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        if (m_daemon) {
            for (const zt::SyslogRecord& r : Syslog().Records())
                if (r.pid == m_run.Pid()) lines.push_back(r.text);
            return lines;
        }
        const std::string err = m_run.Stderr();
        size_t from = 0;
        for (size_t end; (end = err.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(err.substr(from, end - from));
        return lines;
    }
    std::string DescribeLog() {
        std::string text;
        for (const std::string& line : LogLines()) text += line + "\n";
        return text;
    }
    // Index of the first log line, at `from` or later, that matches; -1.
    int Find(const std::regex& pattern, int from = 0) {
        const std::vector<std::string> lines = LogLines();
        for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
            if (std::regex_search(lines[i], pattern)) return static_cast<int>(i);
        return -1;
    }
    // Waits (up to the limit) for a line at `from` or later; its index, or -1.
    int WaitFor(const std::regex& pattern, int from = 0, milliseconds limit = milliseconds(30000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const int at = Find(pattern, from);
            if (at >= 0 || std::chrono::steady_clock::now() >= deadline) return at;
            std::this_thread::sleep_for(milliseconds(20));
        }
    }
    // Waits for the flag file a plugin's rule sets.
    bool WaitForFlag(const std::string& flag) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(Tree().Path("flags/" + flag))) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return true;
    }
    // Sends the first stop signal and waits until the main thread took it.
    void FirstSignal(int sig) {
        m_run.Signal(sig);
        if (m_daemon) {
            ASSERT_TRUE(Syslog().WaitFor("Received signal " + std::to_string(sig) + ", Exiting...",
                                         m_run.Pid()))
                << Syslog().Describe();
        } else {
            ASSERT_TRUE(m_run.WaitForStdout(kStopping)) << m_run.Stdout() << m_run.Stderr();
        }
    }

    bool m_daemon = false;
    zt::Process m_run;
};

// ---- A stop that a plugin holds ---------------------------------------------

struct HeldCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> plugins;  // Name, script.
    const char* heldFlag;  // Set by the held call; before the first signal unless atStop.
    bool atStop;           // The held call begins with the stop.
    const char* plugin;    // The plugin whose call holds the stop.
    const char* entry;     // That call's entry.
    const char* role;      // The thread the call runs on.
    int second;            // The second signal; 0: none, the stop ends by itself.
};

const char kSender[] = "id 0x20\non Open thread after=200 : post cat=0x002 code=0x1 text=one\n";
const char kAsker[] = "id 0x10\non Open thread after=200 : request req=7 cat=0x002 code=0x5\n";

// A thread as the records name it: its role, its id and the name ps -L
// shows (the main thread's is the executable's, under an emulator the
// emulator's; a worker's names its plugin).
std::string ThreadPattern(const HeldCase& c) {
    const std::string role = c.role;
    const std::string name = role == "main"       ? (zt::UnderEmulator() ? "[^)]+" : "Zovtar")
                             : role == "delivery" ? "zv-delivery"
                                                  : std::string("zv-r:") + c.plugin;
    return role + " thread [0-9]+ named " + name;
}

const HeldCase kHeldCases[] = {
    {"CloseNeverReturns",
     {{"P1", "id 0x10\non Close : set flag=held ; hang\n"}},
     "held",
     true,
     "P1",
     "Close",
     "main",
     SIGINT},
    {"WriteNeverReturns",
     {{"S", kSender},
      {"P1", "id 0x10\nwriteEvents 1\nmask1 0x1\non Write : set flag=held ; hang\n"}},
     "held",
     false,
     "P1",
     "Write",
     "delivery",
     SIGQUIT},
    // R's Unload leaves the call to the core's wait for its workers.
    {"ReadWorkerNeverReturns",
     {{"Q", kAsker},
      {"R",
       "id 0x30\nreadEvents 1\nmask1 0x5\ncallWait 0\npin 0\n"
       "on Read req=7 : set flag=held ; hang\n"}},
     "held",
     false,
     "R",
     "Read",
     "worker",
     SIGTERM},
    // One signal: the stop waits for a Close that takes its time, then ends
    // in order.
    {"OneSignalWaitsForASlowClose",
     {{"P1", "id 0x10\non Close : set flag=held ; sleep ms=2500\n"}},
     "held",
     true,
     "P1",
     "Close",
     "main",
     0},
};

class HeldStop : public StopRun,
                 public ::testing::WithParamInterface<std::tuple<HeldCase, bool>> {};

// The first SIGTERM starts the stop, which waits for the call: the stall
// watch still warns about it after the signal. A second signal logs the
// call that holds the stop and ends the process at once with the forced
// status, the library still mapped (its destructor never runs). Without a
// second one the stop ends in order.
TEST_P(HeldStop, SecondSignalEndsItNamingTheCall) {
    const HeldCase& c = std::get<0>(GetParam());
    const bool daemon = std::get<1>(GetParam());
    for (const auto& [name, script] : c.plugins) zt::AddScripted(Tree(), name, script);
    zt::RunOptions options = zt::Options(Tree());
    options.env.push_back(kOneSecond);
    StartServing(daemon, options);
    ASSERT_FALSE(HasFailure());
    if (!c.atStop) {
        ASSERT_TRUE(WaitForFlag(c.heldFlag)) << zt::Journal::Read(Tree()).Text();
    }
    const int before = static_cast<int>(LogLines().size());
    FirstSignal(SIGTERM);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitForFlag(c.heldFlag)) << zt::Journal::Read(Tree()).Text();
    const std::string holder = std::string("plugin ") + c.plugin + "\\.so " + c.entry;
    const std::regex stalled(holder + " has not returned after [0-9]+ s \\(" + ThreadPattern(c) +
                             "\\)");
    // A warning after the signal: one signal did not end the wait.
    const int acknowledged = std::max(before, WaitFor(std::regex("Received signal 15, Exiting")));
    ASSERT_GE(WaitFor(stalled, acknowledged + 1), 0) << DescribeLog();
    EXPECT_TRUE(m_run.Running());

    const zt::Journal beforeEnd = zt::Journal::Read(Tree());
    if (!c.second) {
        EXPECT_EQ(m_run.Wait(milliseconds(60000)), Exited(0)) << DescribeLog();
        const zt::Journal j = zt::Journal::Read(Tree());
        EXPECT_TRUE(j.Has("P1", "Unload")) << j.Text();
        EXPECT_TRUE(j.Has("P1", "Detach")) << j.Text();
        EXPECT_LT(Find(std::regex("^Received signal 15, Exiting")), Find(stalled)) << DescribeLog();
        EXPECT_EQ(Find(std::regex("while stopping")), -1) << DescribeLog();
        if (daemon) {
            EXPECT_GE(WaitFor(std::regex("^Done$")), 0) << DescribeLog();
            EXPECT_FALSE(fs::exists(zt::kPidFile));
        }
        return;
    }

    m_run.Signal(c.second);
    EXPECT_EQ(m_run.Wait(milliseconds(10000)), Exited(kForcedStatus)) << DescribeLog();
    const std::string second = std::to_string(c.second);
    const int forced = WaitFor(std::regex("Received signal " + second + " while stopping"));
    ASSERT_GE(forced, 0) << DescribeLog();
    const std::regex heldBy("The stop is held by " + holder +
                            " has not returned after [0-9]+ s \\(" + ThreadPattern(c) + "\\)");
    EXPECT_GE(WaitFor(heldBy, forced + 1), 0) << DescribeLog();
    EXPECT_EQ(Find(std::regex("^Done$")), -1) << DescribeLog();
    // The library that holds the stop was not unloaded: its destructor
    // never ran.
    const zt::Journal j = zt::Journal::Read(Tree());
    EXPECT_FALSE(j.Has(c.plugin, "Detach")) << j.Text();
    if (daemon) {
        EXPECT_FALSE(fs::exists(zt::kPidFile)) << "the forced exit left the pid file";
    }
    EXPECT_FALSE(zt::InstanceLockHeld());
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldStop,
                         ::testing::Combine(::testing::ValuesIn(kHeldCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Daemon" : "_Foreground");
                         });

// ---- Workers stuck together -----------------------------------------------------

class StuckWorkers : public StopRun {};

// Four request events, four Read workers that never return: the stall watch
// sums them up, one warning per repeat for the plugin and entry (the
// records' time stamps, in seconds, never repeat), naming the longest call
// and the three others. A forced stop names each of them.
TEST_F(StuckWorkers, AreSummedUpAndNamedAtAForcedStop) {
    zt::AddScripted(Tree(), "Q",
                    "id 0x10\non Open thread after=200 : request req=7 cat=0x002 code=0x5 "
                    "repeat=4 tag=rq\n");
    zt::AddScripted(Tree(), "R",
                    "id 0x30\nreadEvents 1\nmask1 0x5\ncallWait 0\npin 0\n"
                    "on Read req=7 : hang\n");
    zt::RunOptions options = zt::Options(Tree());
    options.env.push_back(kOneSecond);
    StartServing(false, options);
    ASSERT_FALSE(HasFailure());
    const std::regex summed(
        "plugin R\\.so Read has not returned after [0-9]+ s \\(worker thread [0-9]+ named "
        "zv-r:R, and 3 more worker threads\\)");
    ASSERT_GE(WaitFor(summed), 0) << DescribeLog();
    const std::regex warning("^([0-9:]+): Warning: plugin R\\.so Read has not returned");
    std::vector<std::string> stamps;
    for (const std::string& line : LogLines()) {
        std::smatch m;
        if (std::regex_search(line, m, warning)) stamps.push_back(m[1]);
    }
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_NE(stamps[i], stamps[i - 1]) << "two warnings in one look\n" << DescribeLog();

    FirstSignal(SIGTERM);
    ASSERT_FALSE(HasFailure());
    m_run.Signal(SIGTERM);
    EXPECT_EQ(m_run.Wait(milliseconds(10000)), Exited(kForcedStatus)) << DescribeLog();
    int named = 0;
    const std::regex heldBy(
        "The stop is held by plugin R\\.so Read has not returned after [0-9]+ s \\(worker thread");
    for (const std::string& line : LogLines()) named += std::regex_search(line, heldBy);
    EXPECT_EQ(named, 4) << DescribeLog();
}

// ---- Hang-up -----------------------------------------------------------------

class Hangup : public StopRun {
protected:
    // P1 journals its Close and Unload; the monitor serves a socket of the
    // tree; in the foreground the example recorder writes its file too.
    zt::RunOptions Prepare(bool withRecorder) {
        zt::AddScripted(Tree(), "P1", "id 0x10\n");
        std::vector<std::string> built = {"plugins/monitor.so"};
        if (withRecorder) built.push_back("plugins/example_recorder.so");
        for (const std::string& relative : built) {
            std::error_code error;
            const std::string target = Tree().Path(relative);
            fs::copy_file(BuiltBesideBinary(relative), target, error);
            if (!error)
                fs::permissions(target,
                                fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec,
                                error);
            EXPECT_FALSE(error) << "copy " << relative << ": " << error.message();
        }
        zt::RunOptions options = zt::Options(Tree());
        options.env.emplace_back("ZOVTAR_MONITOR_SOCKET", Socket());
        return options;
    }
    std::string Socket() { return Tree().Path("monitor.sock"); }
    void ExpectClosedInOrder() {
        const zt::Journal j = zt::Journal::Read(Tree());
        EXPECT_TRUE(j.Has("P1", "Close")) << j.Text();
        EXPECT_TRUE(j.Has("P1", "Unload")) << j.Text();
        EXPECT_FALSE(fs::exists(Socket())) << "the monitor's socket was left behind";
        EXPECT_FALSE(fs::exists(zt::kPidFile));
        EXPECT_FALSE(zt::InstanceLockHeld());
    }
};

// In the foreground a hang-up (the terminal went away) stops the core in
// order, as SIGTERM does: every Close runs, the recorder closes its file.
TEST_F(Hangup, ForegroundStopsInOrder) {
    zt::RunOptions options = Prepare(true);
    ASSERT_FALSE(HasFailure());
    StartServing(false, options);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(fs::exists(Socket())) << m_run.Stderr();
    m_run.Signal(SIGHUP);
    EXPECT_EQ(m_run.Wait(milliseconds(60000)), Exited(0)) << m_run.Stderr();
    EXPECT_GE(Find(std::regex("Received signal 1, Exiting")), 0) << m_run.Stderr();
    EXPECT_NE(m_run.Stderr().find("example_recorder.so: closed "), std::string::npos)
        << m_run.Stderr();
    ExpectClosedInOrder();
}

// A daemon has nothing to reload: a hang-up is logged once and ignored; the
// daemon serves on and stops in order on SIGTERM.
TEST_F(Hangup, DaemonIgnoresItWithOneRecord) {
    zt::RunOptions options = Prepare(false);
    ASSERT_FALSE(HasFailure());
    StartServing(true, options);
    ASSERT_FALSE(HasFailure());
    const pid_t pid = m_run.Pid();
    ASSERT_TRUE(fs::exists(Socket()));
    m_run.Signal(SIGHUP);
    const auto ignored = Syslog().WaitFor("Received signal 1 but did nothing with it.", pid);
    ASSERT_TRUE(ignored) << Syslog().Describe();
    EXPECT_EQ(ignored->priority, LOG_WARNING);
    EXPECT_TRUE(m_run.Running());
    EXPECT_EQ(zt::PidInFile(zt::kPidFile), pid);
    EXPECT_FALSE(zt::Journal::Read(Tree()).Has("P1", "Close"));
    m_run.Signal(SIGTERM);
    EXPECT_EQ(m_run.Wait(milliseconds(60000)), Exited(0));
    EXPECT_TRUE(Syslog().WaitFor("Done", pid)) << Syslog().Describe();
    EXPECT_EQ(Syslog().Find("Received signal 1 but did nothing with it.", pid).size(), 1u);
    ExpectClosedInOrder();
}

}  // namespace
