// The syslog log target over a real socket: level table, identity, literal text, plain-text hook.
//
// The records are sent by this test process, whose /dev/log is the receiver.
#include <syslog.h>
#include <unistd.h>
#include <wx/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "app/LogSyslog.h"
#include "base/pt.h"
#include "support/Isolation.h"
#include "support/SyslogReceiver.h"

namespace {

// Makes a target the active one for the scope of a test, then restores the
// previous one; deleting the target closes the system log.
class ActiveTarget {
public:
    explicit ActiveTarget(wxLogSyslog* target)
        : m_target(target), m_old(wxLog::SetActiveTarget(target)) {}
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
    {wxLOG_FatalError, LOG_CRIT}, {wxLOG_Error, LOG_ERR},     {wxLOG_Warning, LOG_WARNING},
    {wxLOG_Message, LOG_INFO},    {wxLOG_Status, LOG_NOTICE}, {wxLOG_Info, LOG_INFO},
    {wxLOG_Debug, LOG_DEBUG},     {wxLOG_Trace, LOG_DEBUG},   {wxLOG_Progress, LOG_INFO},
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
    auto record =
        m_receiver->WaitFor("from a worker thread", getpid(), std::chrono::milliseconds(2000));
    ASSERT_TRUE(record) << m_receiver->Describe();
    EXPECT_EQ(record->priority, LOG_WARNING);
}

// The entries are the C library's, byte for byte: each row is sent once
// through syslog() and once through the target, and both datagrams compared
// (sent again a little later when a second began between them, as the stamps
// then differ: the C library may read a clock that moves on a tick later, so
// a retry at once can fall into the same boundary).
struct FormatRow {
    const char* ident;
    wxLogLevel level;
    std::string text;
};

TEST_F(SyslogTarget, EntriesAreTheCLibrarysBytes) {
    const FormatRow rows[] = {{"ulvoserver", wxLOG_Warning, "plugin %s said 100%"},
                              {"ulvoserver", wxLOG_Error, "UTF-8 \xc3\xa4\xc3\xb6 and \x01 bytes"},
                              {"ulvoserver", wxLOG_Info, ""},
                              {"", wxLOG_Status, "empty identity"},
                              {"UNKNOWN", wxLOG_Debug, "two\nlines\n"}};
    for (const FormatRow& row : rows) {
        ActiveTarget target(new wxLogSyslog(row.ident));
        std::string ours, library;
        for (int attempt = 0; attempt < 5 && (ours.empty() || ours != library); ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const size_t before = m_receiver->Records().size();
            openlog(row.ident, LOG_PID | LOG_CONS, LOG_DAEMON);
            syslog(wxLogSyslog::Priority(row.level), "%s", row.text.c_str());
            closelog();
            (*target).LogTextAtLevel(row.level, wxString::FromUTF8(row.text));
            // Both datagrams of this attempt, however the receiver batches them.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            auto records = m_receiver->Records();
            while (records.size() < before + 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                records = m_receiver->Records();
            }
            ASSERT_GE(records.size(), before + 2) << m_receiver->Describe();
            library = records[before].raw;
            ours = records[before + 1].raw;
        }
        EXPECT_EQ(ours, library) << "identity '" << row.ident << "' text '" << row.text << "'";
    }
}

// Records that a full queue refuses, from any number of threads at once, are
// counted; the count comes as a warning right before the next record that
// gets through.
struct DropRow {
    int threads;
    int each;
    std::string notice;
};

TEST_F(SyslogTarget, RecordsAFullQueueRefusesAreCounted) {
    const DropRow rows[] = {
        {1, 1, "1 log record was dropped while the system log was not reading"},
        {4, 25, "100 log records were dropped while the system log was not reading"}};
    ActiveTarget target(new wxLogSyslog("ulvoserver"));
    for (const DropRow& row : rows) {
        const size_t before = m_receiver->Records().size();
        m_receiver->Pause();
        const int filled = m_receiver->Fill();
        ASSERT_GT(filled, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < row.threads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < row.each; ++i)
                    (*target).LogTextAtLevel(wxLOG_Message, "refused");
            });
        for (std::thread& thread : threads) thread.join();
        m_receiver->Resume();
        size_t seen = 0;
        ASSERT_TRUE(m_receiver->WaitFor([&](const zt::SyslogRecord&) {
            return ++seen >= before + filled;
        })) << "the queued datagrams were not read";
        const std::string taken = "taken again after " + row.notice;
        (*target).LogTextAtLevel(wxLOG_Error, taken);
        ASSERT_TRUE(Received(taken)) << m_receiver->Describe();
        const auto records = m_receiver->Records();
        ASSERT_GE(records.size(), 2u);
        const zt::SyslogRecord& notice = records[records.size() - 2];
        EXPECT_EQ(notice.text, row.notice) << m_receiver->Describe();
        EXPECT_EQ(notice.priority, LOG_WARNING);
        EXPECT_EQ(notice.facility, LOG_DAEMON);
        EXPECT_EQ(notice.ident, "ulvoserver");
        EXPECT_EQ(notice.pid, getpid());
        EXPECT_TRUE(m_receiver->Find("refused").empty()) << m_receiver->Describe();
    }
}

}  // namespace
