// The daemon under a service manager: readiness, status, keep-alives and the
// start of the stop on a NOTIFY_SOCKET of the test's own, and the plugins'
// records in the core's log with the plugin's name and priority.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/Scripted.h"
#include "support/ZovtarTest.h"

namespace {

using zt::Exited;

// The datagrams sent to a notify socket bound by the test, read by a thread
// of its own as they come, in their order.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : m_path(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            ADD_FAILURE() << "notify socket path too long: " << path;
            return;
        }
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot bind " << path << ": " << strerror(errno);
            return;
        }
        timeval tick{0, 100000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        m_reader = std::thread([this] { Read(); });
    }
    ~NotifySocket() {
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
        if (m_fd >= 0) close(m_fd);
        unlink(m_path.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_messages;
    }
    size_t Count(const std::string& line) const {
        size_t n = 0;
        for (const std::string& m : Messages())
            if (HasLine(m, line)) ++n;
        return n;
    }
    // Waits until `count` messages hold the line `line`.
    bool WaitFor(const std::string& line, size_t count = 1) const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Count(line) < count) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::string Describe() const {
        std::string text;
        for (const std::string& m : Messages()) text += "[" + m + "]\n";
        return text;
    }
    static bool HasLine(const std::string& message, const std::string& line) {
        size_t at = 0;
        while (at <= message.size()) {
            const size_t end = message.find('\n', at);
            const std::string piece =
                message.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (piece == line || (line.back() == '=' && piece.rfind(line, 0) == 0)) return true;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return false;
    }

private:
    void Read() {
        char buffer[4096];
        while (!m_stop) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> hold(m_lock);
            m_messages.emplace_back(buffer, static_cast<size_t>(n));
        }
    }

    std::string m_path;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::vector<std::string> m_messages;
};

class ServiceManager : public zt::ZovtarTest {
protected:
    void SetFlag(const std::string& flag) {
        std::error_code error;
        std::filesystem::create_directories(Tree().Path("flags"), error);
        std::ofstream file(Tree().Path("flags/" + flag));
        if (!file) ADD_FAILURE() << "cannot set the flag " << flag;
    }
};

// S posts one event to P1's Write once the test sets the flag "post"; P1's
// Write then waits for the flag "go".
const char kSender[] =
    "id 0x20\n"
    "on Open thread : wait flag=post timeout=60000 ; post cat=0x002 code=0x1 text=one\n";
const char kHolder[] =
    "id 0x10\nwriteEvents 1\nmask1 0x1\n"
    "on Write : wait flag=go timeout=60000\n";

// With a keep-alive period of 1 s: READY, a STATUS
// line, keep-alives; none while P1's Write holds the delivery thread for
// longer than the period, after a record that names the plugin; again once
// it returns; STOPPING at the stop.
TEST_F(ServiceManager, NotifySocketGetsReadinessStatusKeepAlivesAndTheStop) {
    zt::AddScripted(Tree(), "S", kSender);
    zt::AddScripted(Tree(), "P1", kHolder);
    NotifySocket notify(Tree().Path("notify.sock"));
    ASSERT_FALSE(HasFailure());
    zt::RunOptions options = zt::Options(Tree());
    options.env.push_back({"NOTIFY_SOCKET", Tree().Path("notify.sock")});
    options.env.push_back({"WATCHDOG_USEC", "1000000"});
    options.env.push_back({"ZOVTAR_STALL_NOTICE_SECONDS", "1"});
    zt::DaemonStart start = zt::StartDaemon(options);
    ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();

    ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.Describe();
    ASSERT_TRUE(notify.WaitFor("STATUS=")) << notify.Describe();
    bool statusSeen = false;
    for (const std::string& m : notify.Messages())
        if (m.find("STATUS=plugins: 2 loaded, 0 refused; heap in use ") == 0 &&
            m.find("; throttling off") != std::string::npos)
            statusSeen = true;
    EXPECT_TRUE(statusSeen) << notify.Describe();
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 2)) << notify.Describe();

    // The hold: the record that names the plugin, then no keep-alive from
    // the core's second stall notice (past the period, with a margin) to
    // the fourth.
    SetFlag("post");
    ASSERT_TRUE(Syslog().WaitFor(
        [&](const zt::SyslogRecord& r) {
            return r.pid == pid && r.priority == LOG_ERR &&
                   r.text.find("plugin P1.so Write has held the delivery thread for ") == 0 &&
                   r.text.find("no more keep-alives to the service manager") != std::string::npos;
        },
        std::chrono::milliseconds(30000)))
        << Syslog().Describe();
    auto notice = [&](int seconds) {
        const std::string text =
            "plugin P1.so Write has not returned after " + std::to_string(seconds) + " s";
        return Syslog().WaitFor(
            [&](const zt::SyslogRecord& r) { return r.pid == pid && r.text.find(text) == 0; },
            std::chrono::milliseconds(30000));
    };
    ASSERT_TRUE(notice(2)) << Syslog().Describe();
    const size_t pingsAtTwo = notify.Count("WATCHDOG=1");
    ASSERT_TRUE(notice(4)) << Syslog().Describe();
    EXPECT_EQ(notify.Count("WATCHDOG=1"), pingsAtTwo) << notify.Describe();

    // Free again: the keep-alives resume.
    SetFlag("go");
    ASSERT_TRUE(Syslog().WaitFor(
        "the delivery thread is free again: keep-alives to the service manager resume", pid,
        std::chrono::milliseconds(30000)))
        << Syslog().Describe();
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", pingsAtTwo + 1)) << notify.Describe();

    start.daemon.Signal(SIGTERM);
    EXPECT_EQ(start.daemon.Wait(std::chrono::milliseconds(60000)), Exited(0));
    EXPECT_TRUE(notify.WaitFor("STOPPING=1")) << notify.Describe();
}

// Without a NOTIFY_SOCKET nothing is sent and nothing is logged about it.
TEST_F(ServiceManager, WithoutNotifySocketTheHoldIsOnlyNoticed) {
    zt::AddScripted(Tree(), "S", kSender);
    zt::AddScripted(Tree(), "P1", kHolder);
    zt::RunOptions options = zt::Options(Tree());
    options.unsetEnv.push_back("NOTIFY_SOCKET");
    options.env.push_back({"WATCHDOG_USEC", "1000000"});
    options.env.push_back({"ZOVTAR_STALL_NOTICE_SECONDS", "1"});
    zt::DaemonStart start = zt::StartDaemon(options);
    ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    SetFlag("post");
    ASSERT_TRUE(Syslog().WaitFor(
        [&](const zt::SyslogRecord& r) {
            return r.pid == pid &&
                   r.text.find("plugin P1.so Write has not returned after 3 s") == 0;
        },
        std::chrono::milliseconds(30000)))
        << Syslog().Describe();
    SetFlag("go");
    start.daemon.Signal(SIGTERM);
    EXPECT_EQ(start.daemon.Wait(std::chrono::milliseconds(60000)), Exited(0));
    for (const zt::SyslogRecord& r : Syslog().Records())
        EXPECT_EQ(r.text.find("keep-alive"), std::string::npos) << r.text;
}

// A plugin's records, from an entry and from a thread of its own, at the
// priorities it gave, named by its file.
const char kLogger[] =
    "id 0x30\n"
    "on Open : log priority=3 text=\"card 2 lost\" ; log priority=5 text=\"tuned 474 MHz\"\n"
    "on Open thread : log priority=4 text=\"signal weak\" ; log priority=27 text=\"no EPG\"\n";

struct LoggedRecord {
    const char* text;
    int priority;
};
const LoggedRecord kLogged[] = {
    {"L.so: card 2 lost", LOG_ERR},
    {"L.so: tuned 474 MHz", LOG_NOTICE},
    {"L.so: signal weak", LOG_WARNING},
    {"L.so: no EPG", LOG_ERR},  // 27 is LOG_DAEMON | LOG_ERR: the facility is not the plugin's.
};

TEST_F(ServiceManager, PluginRecordsReachTheSystemLogWithNameAndPriority) {
    zt::AddScripted(Tree(), "L", kLogger);
    zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
    ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();
    for (const LoggedRecord& want : kLogged) {
        const auto record = Syslog().WaitFor(want.text, pid);
        ASSERT_TRUE(record) << want.text << "\n" << Syslog().Describe();
        EXPECT_EQ(record->priority, want.priority) << want.text;
        EXPECT_EQ(record->facility, LOG_DAEMON) << want.text;
        EXPECT_EQ(record->ident, zt::kDaemonIdent) << want.text;
    }
    start.daemon.Signal(SIGTERM);
    EXPECT_EQ(start.daemon.Wait(std::chrono::milliseconds(60000)), Exited(0));
}

TEST_F(ServiceManager, PluginRecordsReachStderrInTheForeground) {
    zt::AddScripted(Tree(), "L", kLogger);
    zt::Process run = zt::StartForeground(zt::Options(Tree()));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto has = [&](const std::string& text) {
        return run.Stderr().find(text) != std::string::npos;
    };
    while (!(has("L.so: no EPG") && has("L.so: signal weak")) &&
           std::chrono::steady_clock::now() < limit && run.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.CloseStdin();
    EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
    EXPECT_TRUE(has("Error: L.so: card 2 lost\n")) << run.Stderr();
    EXPECT_TRUE(has("Warning: L.so: signal weak\n")) << run.Stderr();
    EXPECT_TRUE(has(": L.so: tuned 474 MHz\n")) << run.Stderr();
    EXPECT_TRUE(has("Error: L.so: no EPG\n")) << run.Stderr();
    // A record from the main thread (Open) is logged as the core's own are,
    // with no complaint of the framework's about thread targets.
    EXPECT_FALSE(has("assert")) << run.Stderr();
}

}  // namespace
