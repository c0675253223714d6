// A syslog daemon for tests: receives the records sent to "/dev/log" in the test's namespace.
//
//     zt::SyslogReceiver syslog;            // binds /dev/log (needs isolation)
//     ... start the daemon ...
//     auto done = syslog.WaitFor("Done", daemonPid);
//     ASSERT_TRUE(done) << syslog.Describe();
//     EXPECT_EQ(done->priority, LOG_INFO);
//
// A reader thread drains the socket at once, so a busy sender never blocks,
// unless the test stops it to play a system log that does not read:
//
//     syslog.Pause();                       // nothing is read from here on
//     syslog.Fill();                        // the socket's queue is full
//     ... the daemon logs and must not wait ...
//     syslog.Resume();                      // the queue is read again
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zt {

// One received datagram, "<PRI>Mmm dd hh:mm:ss ident[pid]: text", taken apart.
struct SyslogRecord {
    int facility = -1;  // PRI & LOG_FACMASK: LOG_DAEMON is 24 (3 << 3).
    int priority = -1;  // PRI & LOG_PRIMASK: LOG_ERR, LOG_INFO, ...
    std::string ident;  // The tag before "[pid]".
    pid_t pid = 0;      // 0 when the tag carries none.
    std::string text;   // Everything after "ident[pid]: ".
    std::string raw;    // The datagram as received.
};

// Parses one datagram; a record that does not parse keeps only `raw`.
SyslogRecord ParseSyslogRecord(const std::string& datagram);

class SyslogReceiver {
public:
    using Match = std::function<bool(const SyslogRecord&)>;
    static constexpr std::chrono::milliseconds kDefaultWait{10000};

    // Binds a datagram socket at `path` (replacing a leftover socket file) and
    // starts reading. Fails the test when it cannot bind.
    explicit SyslogReceiver(std::string path = "/dev/log");
    ~SyslogReceiver();  // Stops reading and removes the socket file.
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    // All records received so far, oldest first.
    std::vector<SyslogRecord> Records() const;

    // Waits up to `limit` for a record matching `match` and returns the
    // first one (already received ones count); nullopt after the limit.
    std::optional<SyslogRecord> WaitFor(const Match& match,
                                        std::chrono::milliseconds limit = kDefaultWait) const;
    // The same for a record whose text is exactly `text`, from `pid` unless 0.
    std::optional<SyslogRecord> WaitFor(const std::string& text, pid_t pid = 0,
                                        std::chrono::milliseconds limit = kDefaultWait) const;

    // The records of `pid` (all when 0) whose text is exactly `text`.
    std::vector<SyslogRecord> Find(const std::string& text, pid_t pid = 0) const;

    // Every record, one a line, for failure messages.
    std::string Describe() const;

    // Stops reading: from its return on, datagrams stay queued in the socket.
    void Pause();
    // Sends datagrams with the text kFiller from a socket of the test until
    // the system refuses more because the queue is full; returns how many.
    int Fill();
    // Reads again, first what queued up meanwhile.
    void Resume();
    static constexpr const char* kFiller = "filler";

private:
    void Read();

    std::string m_path;
    int m_socket = -1;
    int m_stop[2] = {-1, -1};  // Pipe: the destructor writes to end the reader.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    std::vector<SyslogRecord> m_records;  // Guarded by m_lock.
    bool m_paused = false;                // Guarded by m_lock.
    bool m_stopping = false;              // Guarded by m_lock.
    std::condition_variable m_resumed;
    std::thread m_reader;
};

}  // namespace zt
