// The syslog log target over a real socket: level table, identity, literal text, plain-text hook.
//
// The records are sent by this test process, whose /dev/log is the receiver.
#include <syslog.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "app/LogSyslog.h"
#include "base/pt.h"
#include "support/Isolation.h"
#include "support/SyslogReceiver.h"

namespace {

// Makes a target the active one for the scope of a test, then restores the
// previous one; deleting the target closes the system log.
class ActiveTarget {
public:
    explicit ActiveTarget(wxLogSyslog* target) : m_target(target), m_old(wxLog::SetActiveTarget(target)) {}
    ~ActiveTarget() {
        wxLog::SetActiveTarget(m_old);
        delete m_target;
    }
    wxLogSyslog& operator*() const { return *m_target; }

private:
    wxLogSyslog* m_target;
    wxLog* m_old;
};

class SyslogTarget : public ::testing::Test {
protected:
    // The receiver is made only once the test knows it owns /dev/log.
    void SetUp() override {
        ZT_REQUIRE_ISOLATION();
        m_receiver.emplace();
    }

    std::optional<zt::SyslogRecord> Received(const std::string& text) {
        return m_receiver->WaitFor(text, getpid());
    }

    std::optional<zt::SyslogReceiver> m_receiver;
};

struct LevelRow {
    wxLogLevel level;
    int priority;
};

const LevelRow kLevels[] = {
    {wxLOG_FatalError, LOG_CRIT}, {wxLOG_Error, LOG_ERR},   {wxLOG_Warning, LOG_WARNING},
    {wxLOG_Message, LOG_INFO},    {wxLOG_Status, LOG_NOTICE}, {wxLOG_Info, LOG_INFO},
    {wxLOG_Debug, LOG_DEBUG},     {wxLOG_Trace, LOG_DEBUG},  {wxLOG_Progress, LOG_INFO},
    {wxLOG_User, LOG_INFO},       {1000, LOG_INFO},
};

// Every level through the framework's log functions: one entry, daemon
// facility, the mapped priority, the text alone (no time stamp, no level word).
TEST_F(SyslogTarget, EveryLevelGetsItsPriority) {
    ActiveTarget target(new wxLogSyslog("ulvoserver"));
    for (const LevelRow& row : kLevels) {
        const std::string text = "record at level " + std::to_string(row.level);
        // The framework aborts the process on a fatal record before any
        // target sees it; that level is handed to the record hook directly.
        if (row.level == wxLOG_FatalError)
            (*target).LogTextAtLevel(row.level, text);
        else
            wxLogGeneric(row.level, "record at level %lu", row.level);
        auto record = Received(text);
        ASSERT_TRUE(record) << text << "\n" << m_receiver->Describe();
        EXPECT_EQ(record->priority, row.priority) << text;
        EXPECT_EQ(record->facility, LOG_DAEMON) << text;
        EXPECT_EQ(record->ident, "ulvoserver") << text;
    }
    EXPECT_EQ(m_receiver->Records().size(), std::size(kLevels)) << m_receiver->Describe();
}

// A "%" in the text is data: nothing is consumed, nothing is expanded.
TEST_F(SyslogTarget, PercentSignsArriveLiterally) {
    ActiveTarget target(new wxLogSyslog("ulvoserver"));
    wxLogMessage("%s", "plugin %s said %d%% at %n");
    (*target).LogTextAtLevel(wxLOG_Error, "raw %s %d %x");
    EXPECT_TRUE(Received("plugin %s said %d%% at %n")) << m_receiver->Describe();
    EXPECT_TRUE(Received("raw %s %d %x")) << m_receiver->Describe();
}

// The plain-text hook writes a message record.
TEST_F(SyslogTarget, PlainTextIsLoggedAtInfo) {
    ActiveTarget target(new wxLogSyslog("ulvoserver"));
    (*target).LogText("plain text");
    auto record = Received("plain text");
    ASSERT_TRUE(record) << m_receiver->Describe();
    EXPECT_EQ(record->priority, LOG_INFO);
}

// Every entry carries the identity given, and the pid (LOG_PID).
TEST_F(SyslogTarget, IdentityAndPid) {
    struct Row {
        std::function<wxLogSyslog*()> make;
        std::string ident;
    };
    const Row rows[] = {{[] { return new wxLogSyslog("ulvoserver"); }, "ulvoserver"},
                        {[] { return new wxLogSyslog(); }, "UNKNOWN"},
                        {[] { return new wxLogSyslog(nullptr); }, ""}};
    for (const Row& row : rows) {
        ActiveTarget target(row.make());
        const std::string text = "identity '" + row.ident + "'";
        wxLogMessage("%s", text);
        auto record = Received(text);
        ASSERT_TRUE(record) << m_receiver->Describe();
        EXPECT_EQ(record->ident, row.ident);
        EXPECT_EQ(record->pid, getpid());
    }
}

// Records of the core's other threads (service threads, workers) reach the log
// as they are made, not when the main thread next flushes. The framework holds
// back records of threads that have no log target of their own, so this needs
// pt::thread to hand each thread the active target; enable it with that.
TEST_F(SyslogTarget, RecordsOfCoreThreadsArriveAtOnce) {
    ActiveTarget target(new wxLogSyslog("ulvoserver"));
    struct Worker : pt::thread {
        Worker() : pt::thread(false) {}
        void execute() override { wxLogWarning("from a worker thread"); }
    } worker;
    ASSERT_TRUE(worker.start());
    worker.waitfor();
    auto record = m_receiver->WaitFor("from a worker thread", getpid(), std::chrono::milliseconds(2000));
    ASSERT_TRUE(record) << m_receiver->Describe();
    EXPECT_EQ(record->priority, LOG_WARNING);
}

}  // namespace
