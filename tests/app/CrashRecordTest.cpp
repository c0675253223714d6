// Fatal-signal records: one for each thread that takes a fatal signal, naming
// the signal, the faulting address or the sender, the plugin call or the kind
// of thread, and the object that holds the faulting instruction.
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/Sanitizers.h"
#include "host/Scripted.h"
#include "support/ZovtarTest.h"

namespace {

using zt::Exited;
using zt::KilledBy;

const char kPressKey[] = "\npress any key to stop the core\n\n";
const std::chrono::milliseconds kDeathLimit{60000};

// S broadcasts one event and posts one to P1's Write once P1 is open.
const char kSender[] =
    "id 0x20\n"
    "on Open thread after=200 : post cat=0x800 code=0x7 text=all tag=all ; "
    "post cat=0x002 code=0x1 text=one tag=one\n";

#if defined(__i386__) || defined(__x86_64__)
constexpr bool kDivisionTraps = true;
#else
constexpr bool kDivisionTraps = false;  // The test plugin raises SIGFPE instead.
#endif
// The thrower of an uncaught exception, as found from the runtime's
// terminate. ARM's exception tables mark the runtime's terminate as a frame
// that cannot be unwound, so the walk stops there and the record gives the
// exception's type alone.
#if defined(__arm__)
#define THROWN_IN_PLUGIN(name) ""
#else
#define THROWN_IN_PLUGIN(name) " thrown in plugin " name "\\.so\\+0x[0-9a-f]+"
#endif

// The tree's binary as the tests of fatal signals start it. Under
// AddressSanitizer it leaves SIGSEGV, SIGBUS and SIGFPE to the program's own
// handler, as a build without the sanitizer does: it would otherwise take
// them with a report of its own and exit with 1.
zt::RunOptions CrashOptions(const zt::InstallTree& tree) {
    zt::RunOptions options = zt::Options(tree);
#if ZOVTAR_ASAN_BUILD
    const char* given = getenv("ASAN_OPTIONS");
    std::string asan = given && *given ? std::string(given) + ":" : std::string();
    options.env.emplace_back("ASAN_OPTIONS",
                             asan + "handle_segv=0:handle_sigbus=0:handle_sigfpe=0");
#endif
    return options;
}

std::string Number(long value) { return std::to_string(value); }

// The lines of `text` that are fatal-signal records.
std::vector<std::string> RecordLines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        if (text.compare(from, 13, "fatal signal ") == 0)
            out.push_back(text.substr(from, end - from));
    return out;
}

// The fatal-signal records of `pid` in the system log; each is critical and
// under the daemon's identity.
std::vector<std::string> SyslogRecords(zt::SyslogReceiver& syslog, pid_t pid) {
    std::vector<std::string> out;
    for (const zt::SyslogRecord& r : syslog.Records()) {
        if (r.pid != pid || r.text.rfind("fatal signal ", 0) != 0) continue;
        EXPECT_EQ(r.priority, LOG_CRIT) << r.raw;
        EXPECT_EQ(r.ident, zt::kDaemonIdent) << r.raw;
        out.push_back(r.text);
    }
    return out;
}

// The thread id of a record ("... (thread N named NAME)"); -1 when it has none.
long RecordThread(const std::string& record) {
    static const std::regex tail("\\(thread ([0-9]+) named [^)]+\\)$");
    std::smatch m;
    return std::regex_search(record, m, tail) ? std::stol(m[1]) : -1;
}

// Waits for the daemon's death by `sig` and returns its records, which the
// system log holds by then.
std::vector<std::string> DaemonRecords(zt::DaemonStart& start, zt::SyslogReceiver& syslog,
                                       int sig) {
    const pid_t pid = start.daemon.Pid();
    EXPECT_EQ(start.daemon.Wait(kDeathLimit), KilledBy(sig));
    syslog.WaitFor([&](const zt::SyslogRecord& r) {
        return r.pid == pid && r.text.rfind("fatal signal ", 0) == 0;
    });
    return SyslogRecords(syslog, pid);
}

std::string Describe(const std::vector<std::string>& records) {
    std::string out = "records:\n";
    for (const std::string& r : records) out += "  " + r + "\n";
    return out;
}

// ---- A fault inside a plugin call of the delivery thread --------------------

struct CallCase {
    const char* kind;       // The `crash` action's kind.
    int signal;             // What ends the process.
    const char* name;       // As the record names it.
    bool sent;              // The signal is raised, not a fault: the record names the sender.
    bool faultAddressNull;  // The record's address is 0x0.
};

const CallCase kCallCases[] = {
    {"segv", SIGSEGV, "SIGSEGV", false, true},         {"abort", SIGABRT, "SIGABRT", true, false},
    {"fpe", SIGFPE, "SIGFPE", !kDivisionTraps, false}, {"ill", SIGILL, "SIGILL", false, false},
    {"bus", SIGBUS, "SIGBUS", false, false},
};

// The record of a crash in P1's IOCTL: a fault gives its address and the
// instruction's place in P1.so; a raised signal names the process itself
// as the sender, and no instruction.
std::regex CallShape(const CallCase& c, pid_t pid) {
    std::string shape = std::string("fatal signal ") + c.name;
    if (c.sent)
        shape += " sent by pid " + Number(pid) + " \\(this process\\)";
    else
        shape += c.faultAddressNull ? " at address 0x0" : " at address 0x[0-9a-f]+";
    shape += " in plugin P1\\.so IOCTL";
    if (!c.sent) shape += ", instruction in plugin P1\\.so\\+0x[0-9a-f]+";
    return std::regex(shape + " \\(thread [0-9]+ named zv-delivery\\)");
}

class CrashInCall : public zt::ZovtarTest, public ::testing::WithParamInterface<CallCase> {
protected:
    void SetUp() override {
        zt::ZovtarTest::SetUp();
        if (HasFatalFailure()) return;
        zt::AddScripted(Tree(), "S", kSender);
        zt::AddScripted(
            Tree(), "P1",
            std::string("id 0x10\non Ioctl3 : crash kind=") + GetParam().kind + " tag=boom\n");
    }
};

// A plugin's IOCTL (a broadcast, on the delivery thread) crashes: one record
// in the system log naming the plugin file, the entry and the signal, and
// the process dies of that signal.
TEST_P(CrashInCall, DaemonNamesThePluginAndDiesOfTheSignal) {
    const CallCase& c = GetParam();
    zt::DaemonStart start = zt::StartDaemon(CrashOptions(Tree()));
    ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    const std::vector<std::string> records = DaemonRecords(start, Syslog(), c.signal);
    ASSERT_EQ(records.size(), 1u) << Describe(records) << Syslog().Describe();
    EXPECT_TRUE(std::regex_match(records[0], CallShape(c, pid))) << records[0];
    EXPECT_NE(RecordThread(records[0]), pid) << "the delivery thread crashed, not the main thread";
    EXPECT_TRUE(zt::Journal::Read(Tree()).Has("P1", "Crash"));
}

TEST_P(CrashInCall, ForegroundWritesTheRecordToStandardError) {
    const CallCase& c = GetParam();
    zt::Process run = zt::StartForeground(CrashOptions(Tree()));
    EXPECT_EQ(run.Wait(kDeathLimit), KilledBy(c.signal)) << run.Stderr();
    const std::vector<std::string> records = RecordLines(run.Stderr());
    ASSERT_EQ(records.size(), 1u) << run.Stderr();
    EXPECT_TRUE(std::regex_match(records[0], CallShape(c, run.Pid()))) << records[0];
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashInCall, ::testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.kind); });

// ---- Faults outside the calls of the core's threads --------------------------

struct PlaceCase {
    const char* name;
    const char* script;  // P1's script; null: P1 is the throwing C++ plugin instead.
    int signal;
    const char* shape;  // The record; "{pid}" stands for the process's pid.
};

const PlaceCase kPlaceCases[] = {
    // A thread of the plugin's own writes through a null pointer 300 ms
    // after Open: not the core's thread, and the instruction is P1's.
    {"PluginThreadNullWrite", "id 0x10\non Open thread after=300 : crash kind=segv tag=late\n",
     SIGSEGV,
     "fatal signal SIGSEGV at address 0x0 on a thread the core did not start, "
     "instruction in plugin P1\\.so\\+0x[0-9a-f]+ \\(thread [0-9]+ named [^)]+\\)"},
    // A C++ exception escapes a std::thread of the plugin: the runtime
    // aborts on that thread; the record names what was thrown and the
    // plugin whose code threw it.
    {"PluginStdThreadException", nullptr, SIGABRT,
     "fatal signal SIGABRT sent by pid \\{pid\\} \\(this process\\) on a thread the core did "
     "not start, after an uncaught std::runtime_error" THROWN_IN_PLUGIN(
         "throw_Thread") " \\(thread [0-9]+ named [^)]+\\)"},
    // The start-up Read worker, a thread of the core, overflows its stack:
    // the record is written on the thread's alternate stack.
    {"ReadWorkerStackOverflow", "id 0x10\nreadEvents 1\non Read req=0 : crash kind=overflow\n",
     SIGSEGV,
     "fatal signal SIGSEGV at address 0x[0-9a-f]+ in plugin P1\\.so Read, "
     "instruction in plugin P1\\.so\\+0x[0-9a-f]+ \\(thread [0-9]+ named zv-r:P1\\)"},
};

std::regex PlaceShape(const PlaceCase& c, pid_t pid) {
    return std::regex(std::regex_replace(c.shape, std::regex("\\\\\\{pid\\\\\\}"), Number(pid)));
}

class CrashPlace : public zt::ZovtarTest, public ::testing::WithParamInterface<PlaceCase> {
protected:
    void SetUp() override {
        zt::ZovtarTest::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam().script)
            zt::AddScripted(Tree(), "P1", GetParam().script);
        else
            zt::AddScripted(Tree(), "throw_Thread", "", "zt_throw.so");
    }
};

TEST_P(CrashPlace, DaemonRecordNamesTheThreadAndTheObject) {
    const PlaceCase& c = GetParam();
    zt::DaemonStart start = zt::StartDaemon(CrashOptions(Tree()));
    ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    const std::vector<std::string> records = DaemonRecords(start, Syslog(), c.signal);
    ASSERT_EQ(records.size(), 1u) << Describe(records) << Syslog().Describe();
    EXPECT_TRUE(std::regex_match(records[0], PlaceShape(c, pid))) << records[0];
    EXPECT_NE(RecordThread(records[0]), pid) << records[0];
}

TEST_P(CrashPlace, ForegroundRecordNamesTheThreadAndTheObject) {
    const PlaceCase& c = GetParam();
    zt::Process run = zt::StartForeground(CrashOptions(Tree()));
    EXPECT_EQ(run.Wait(kDeathLimit), KilledBy(c.signal)) << run.Stderr();
    const std::vector<std::string> records = RecordLines(run.Stderr());
    ASSERT_EQ(records.size(), 1u) << run.Stderr();
    EXPECT_TRUE(std::regex_match(records[0], PlaceShape(c, run.Pid()))) << records[0];
}

INSTANTIATE_TEST_SUITE_P(Places, CrashPlace, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Two threads fault at the same time --------------------------------------

// P1's Write (on the delivery thread) and a thread of P1's own meet and then
// both execute an illegal instruction within a few instructions of each
// other. Each thread's record is written before the process dies, in every
// one of several starts: a record lost to the other thread's re-raise shows
// in most starts.
const char kTwoFaults[] =
    "id 0x10\nwriteEvents 1\nmask1 0x1\n"
    "on Open thread : meet flag=both count=2 ; crash kind=ill tag=thread\n"
    "on Write code=0x1 : meet flag=both count=2 ; crash kind=ill tag=write\n";
const int kTwoFaultStarts = 4;

void ExpectBothRecords(const std::vector<std::string>& records, pid_t pid, int start) {
    static const std::regex inWrite(
        "fatal signal SIGILL at address 0x[0-9a-f]+ in plugin P1\\.so Write, "
        "instruction in plugin P1\\.so\\+0x[0-9a-f]+ \\(thread [0-9]+ named zv-delivery\\)");
    static const std::regex onOwnThread(
        "fatal signal SIGILL at address 0x[0-9a-f]+ on a thread the core did not start, "
        "instruction in plugin P1\\.so\\+0x[0-9a-f]+ \\(thread [0-9]+ named [^)]+\\)");
    ASSERT_EQ(records.size(), 2u) << "start " << start << "\n" << Describe(records);
    const bool writeFirst = std::regex_match(records[0], inWrite);
    const std::string& write = writeFirst ? records[0] : records[1];
    const std::string& own = writeFirst ? records[1] : records[0];
    EXPECT_TRUE(std::regex_match(write, inWrite)) << Describe(records);
    EXPECT_TRUE(std::regex_match(own, onOwnThread)) << Describe(records);
    EXPECT_NE(RecordThread(write), RecordThread(own)) << Describe(records);
    EXPECT_NE(RecordThread(write), pid) << Describe(records);
}

class TwoFaults : public zt::ZovtarTest {
protected:
    void SetUp() override {
        zt::ZovtarTest::SetUp();
        if (HasFatalFailure()) return;
        zt::AddScripted(Tree(), "S", kSender);
        zt::AddScripted(Tree(), "P1", kTwoFaults);
    }
    // The meeting's counter starts at zero for each start.
    void ClearMeeting() { ::unlink((Tree().Dir() + "/flags/both").c_str()); }
};

TEST_F(TwoFaults, ForegroundWritesEveryRecord) {
    for (int i = 0; i < kTwoFaultStarts; ++i) {
        ClearMeeting();
        zt::Process run = zt::StartForeground(CrashOptions(Tree()));
        EXPECT_EQ(run.Wait(kDeathLimit), KilledBy(SIGILL)) << run.Stderr();
        ExpectBothRecords(RecordLines(run.Stderr()), run.Pid(), i);
        if (HasFailure()) return;
    }
}

TEST_F(TwoFaults, DaemonSendsEveryRecordToTheSystemLog) {
    for (int i = 0; i < kTwoFaultStarts; ++i) {
        ClearMeeting();
        zt::DaemonStart start = zt::StartDaemon(CrashOptions(Tree()));
        ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
        ASSERT_TRUE(start.daemon);
        const pid_t pid = start.daemon.Pid();
        const std::vector<std::string> records = DaemonRecords(start, Syslog(), SIGILL);
        ExpectBothRecords(records, pid, i);
        if (HasFailure()) return;
    }
}

// ---- Signals sent by another process -----------------------------------------

struct SentCase {
    const char* name;
    int signal;
};

const SentCase kSentCases[] = {{"SIGABRT", SIGABRT}, {"SIGILL", SIGILL}, {"SIGSEGV", SIGSEGV}};

// The record names the sender, this test's process, and no address: what a
// sent signal carries in the place of the address is the sender's pid.
// Whichever thread the kernel hands it to is one of the core's: the tree
// has no plugins.
std::regex SentShape(const SentCase& c) {
    return std::regex(std::string("fatal signal ") + c.name + " sent by pid " + Number(getpid()) +
                      " in the core \\(thread [0-9]+ named [^)]+\\)");
}

class SentSignal : public zt::ZovtarTest, public ::testing::WithParamInterface<SentCase> {};

TEST_P(SentSignal, ForegroundNamesTheSender) {
    const SentCase& c = GetParam();
    zt::Process run = zt::StartForeground(CrashOptions(Tree()));
    ASSERT_TRUE(run.WaitForStdout(kPressKey)) << run.Stdout() << run.Stderr();
    run.Signal(c.signal);
    EXPECT_EQ(run.Wait(kDeathLimit), KilledBy(c.signal)) << run.Stderr();
    const std::vector<std::string> records = RecordLines(run.Stderr());
    ASSERT_EQ(records.size(), 1u) << run.Stderr();
    EXPECT_TRUE(std::regex_match(records[0], SentShape(c))) << records[0];
}

TEST_P(SentSignal, DaemonNamesTheSender) {
    const SentCase& c = GetParam();
    zt::DaemonStart start = zt::StartDaemon(CrashOptions(Tree()));
    ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    ASSERT_TRUE(Syslog().WaitFor("Successfully started", pid)) << Syslog().Describe();
    start.daemon.Signal(c.signal);
    const std::vector<std::string> records = DaemonRecords(start, Syslog(), c.signal);
    ASSERT_EQ(records.size(), 1u) << Describe(records) << Syslog().Describe();
    EXPECT_TRUE(std::regex_match(records[0], SentShape(c))) << records[0];
}

INSTANTIATE_TEST_SUITE_P(Signals, SentSignal, ::testing::ValuesIn(kSentCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
