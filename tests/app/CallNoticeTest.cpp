// Records that name the plugin of a call that does not return.
#include <signal.h>
#include <syslog.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/Scripted.h"
#include "support/ZovtarTest.h"

namespace {

using zt::Exited;

const char kPressKey[] = "\npress any key to stop the core\n\n";
// The bound and the repeat, lowered for the tests.
const std::pair<std::string, std::string> kOneSecond{"ZOVTAR_STALL_NOTICE_SECONDS", "1"};

// S broadcasts one event and posts one to P1's Write once P1 is open.
const char kSender[] =
    "id 0x20\n"
    "on Open thread after=200 : post cat=0x800 code=0x7 text=all tag=all ; "
    "post cat=0x002 code=0x1 text=one tag=one\n";

struct StallCase {
    const char* name;
    const char* trigger;  // The P1 rule's trigger.
    const char* entry;    // As the record names it.
    bool delivery;        // On the delivery thread; else the main thread.
    bool atStop;          // Runs while the core stops.
};

const StallCase kStallCases[] = {
    {"Load", "Load", "Load", false, false},   {"Open", "Open", "Open", false, false},
    {"Write", "Write", "Write", true, false}, {"Ioctl", "Ioctl3", "IOCTL", true, false},
    {"Close", "Close", "Close", false, true}, {"Unload", "Unload", "Unload", false, true},
};

// The warnings and the closing record of one stalled call, from the log.
struct StallRecords {
    std::vector<long> warnedAfter;  // Seconds, one per warning.
    std::vector<long> warnedTids;
    std::optional<long> returnedAfter;
    long returnedTid = -1;
    std::vector<int> warningPriorities;
    int returnedPriority = -1;
};

StallRecords ParseStall(const std::vector<std::pair<std::string, int>>& records,
                        const StallCase& c) {
    // The thread by its role, its id and the name ps -L shows: the main
    // thread's is the executable's (under an emulator, the emulator's).
    const std::string thread = c.delivery ? "delivery thread ([0-9]+) named zv-delivery"
                                          : std::string("main thread ([0-9]+) named ") +
                                                (zt::UnderEmulator() ? "[^)]+" : "Zovtar");
    const std::regex warned("plugin P1\\.so " + std::string(c.entry) +
                            " has not returned after ([0-9]+) s \\(" + thread + "\\)");
    const std::regex returned("plugin P1\\.so " + std::string(c.entry) +
                              " returned after ([0-9]+) s \\(" + thread + "\\)");
    StallRecords out;
    std::smatch m;
    for (const auto& [text, priority] : records) {
        if (std::regex_search(text, m, warned)) {
            out.warnedAfter.push_back(std::stol(m[1]));
            out.warnedTids.push_back(std::stol(m[2]));
            out.warningPriorities.push_back(priority);
        } else if (std::regex_search(text, m, returned)) {
            out.returnedAfter = std::stol(m[1]);
            out.returnedTid = std::stol(m[2]);
            out.returnedPriority = priority;
        }
    }
    return out;
}

// The P1 rule sleeps 3.5 s in the entry: with a bound and a repeat of one
// second it is warned about at least twice, each time later, and reported as
// returned after 3 s or a little more.
void ExpectStall(const StallRecords& r, const StallCase& c, pid_t pid, const std::string& log) {
    ASSERT_GE(r.warnedAfter.size(), 2u) << log;
    for (size_t i = 0; i < r.warnedAfter.size(); ++i) {
        EXPECT_GE(r.warnedAfter[i], 1) << log;
        if (i) {
            EXPECT_GT(r.warnedAfter[i], r.warnedAfter[i - 1]) << log;
        }
        EXPECT_EQ(r.warnedTids[i], r.warnedTids[0]) << log;
    }
    ASSERT_TRUE(r.returnedAfter) << log;
    EXPECT_GE(*r.returnedAfter, 3) << log;
    EXPECT_LE(*r.returnedAfter, 30) << log;
    EXPECT_EQ(r.returnedTid, r.warnedTids[0]) << log;
    // The main thread's kernel id is the pid; the delivery thread is another.
    if (c.delivery)
        EXPECT_NE(r.warnedTids[0], pid) << log;
    else
        EXPECT_EQ(r.warnedTids[0], pid) << log;
}

std::string P1Script(const StallCase& c) {
    return std::string("id 0x10\nwriteEvents 1\nmask1 0x1\n") + "on " + c.trigger +
           " : sleep ms=3500 ; set flag=slept\n";
}

class StallNotice : public zt::ZovtarTest, public ::testing::WithParamInterface<StallCase> {
protected:
    // Waits until P1's rule has slept its time.
    bool WaitForSlept() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!zt::Journal::Read(Tree()).Of("P1", "Set").empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// Daemon: the records reach the system log, warnings at LOG_WARNING and the
// return at LOG_INFO; the run goes on and stops in order.
TEST_P(StallNotice, DaemonLogsWarningsAndTheReturn) {
    const StallCase& c = GetParam();
    zt::AddScripted(Tree(), "S", kSender);
    zt::AddScripted(Tree(), "P1", P1Script(c));
    zt::RunOptions options = zt::Options(Tree());
    options.env.push_back(kOneSecond);
    zt::DaemonStart start = zt::StartDaemon(options);
    ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    if (c.atStop) {
        ASSERT_TRUE(Syslog().WaitFor("Successfully started", pid)) << Syslog().Describe();
        start.daemon.Signal(SIGTERM);
        EXPECT_EQ(start.daemon.Wait(std::chrono::milliseconds(60000)), Exited(0));
    } else {
        ASSERT_TRUE(WaitForSlept()) << zt::Journal::Read(Tree()).Text();
    }
    const std::string entry = c.entry;
    ASSERT_TRUE(Syslog().WaitFor(
        [&](const zt::SyslogRecord& r) {
            return r.pid == pid &&
                   r.text.rfind("plugin P1.so " + entry + " returned after", 0) == 0;
        },
        std::chrono::milliseconds(30000)))
        << Syslog().Describe();
    if (!c.atStop) {
        EXPECT_TRUE(start.daemon.Running());
        start.daemon.Signal(SIGTERM);
        EXPECT_EQ(start.daemon.Wait(std::chrono::milliseconds(60000)), Exited(0));
    }
    std::vector<std::pair<std::string, int>> records;
    for (const auto& r : Syslog().Records())
        if (r.pid == pid) records.emplace_back(r.text, r.priority);
    const StallRecords parsed = ParseStall(records, c);
    ExpectStall(parsed, c, pid, Syslog().Describe());
    for (int priority : parsed.warningPriorities) EXPECT_EQ(priority, LOG_WARNING);
    EXPECT_EQ(parsed.returnedPriority, LOG_INFO);
}

// Foreground: the same records on standard error.
TEST_P(StallNotice, ForegroundLogsToStandardError) {
    const StallCase& c = GetParam();
    zt::AddScripted(Tree(), "S", kSender);
    zt::AddScripted(Tree(), "P1", P1Script(c));
    zt::RunOptions options = zt::Options(Tree());
    options.env.push_back(kOneSecond);
    zt::Process run = zt::StartForeground(options);
    ASSERT_TRUE(run.WaitForStdout(kPressKey, std::chrono::milliseconds(60000)))
        << run.Stdout() << run.Stderr();
    if (!c.atStop) {
        ASSERT_TRUE(WaitForSlept()) << zt::Journal::Read(Tree()).Text();
    }
    run.CloseStdin();
    EXPECT_EQ(run.Wait(std::chrono::milliseconds(60000)), Exited(0)) << run.Stderr();
    std::vector<std::pair<std::string, int>> lines;
    const std::string err = run.Stderr();
    size_t from = 0;
    for (size_t end; (end = err.find('\n', from)) != std::string::npos; from = end + 1)
        lines.emplace_back(err.substr(from, end - from), -1);
    ExpectStall(ParseStall(lines, c), c, run.Pid(), err);
}

INSTANTIATE_TEST_SUITE_P(Entries, StallNotice, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
