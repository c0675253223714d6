// A syslog daemon for tests: receives the records sent to "/dev/log" in the test's namespace.
#include "support/SyslogReceiver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zt {

// The time stamp holds no ": ", so the first one ends the tag.
SyslogRecord ParseSyslogRecord(const std::string& datagram) {
    // Example: "<30>Jan  5 10:00:00 app[42]: up" gives facility 24 (LOG_DAEMON), priority 6
    // (LOG_INFO), ident "app", pid 42 and text "up".
    SyslogRecord record;
    record.raw = datagram;
    // A datagram in another form is still returned, with only `raw` filled in, so Describe can
    // show it.
    if (datagram.empty() || datagram[0] != '<') return record;
    const size_t close = datagram.find('>');
    const size_t colon = datagram.find(": ", close);
    if (close == std::string::npos || colon == std::string::npos) return record;
    const int pri = atoi(datagram.substr(1, close - 1).c_str());
    // The facility is not shifted down, so it compares directly with constants such as LOG_DAEMON.
    record.facility = pri & LOG_FACMASK;
    record.priority = pri & LOG_PRIMASK;
    record.text = datagram.substr(colon + 2);
    const std::string header = datagram.substr(close + 1, colon - close - 1);
    // The tag is what follows the last space of the header, whatever the time stamp before it
    // looks like.
    const size_t space = header.rfind(' ');
    std::string tag = space == std::string::npos ? header : header.substr(space + 1);
    const size_t bracket = tag.find('[');
    if (bracket != std::string::npos && tag.back() == ']') {
        // atoi stops at the "]".
        record.pid = atoi(tag.substr(bracket + 1).c_str());
        tag.resize(bracket);
    }
    record.ident = tag;
    return record;
}

SyslogReceiver::SyslogReceiver(std::string path) : m_path(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal size is refused too, because strcpy also needs room for the terminating null.
    if (m_path.size() >= sizeof address.sun_path) {
        ADD_FAILURE() << "socket path too long: " << m_path;
        return;
    }
    strcpy(address.sun_path, m_path.c_str());
    // bind fails when the path already exists, for instance as a socket left behind earlier.
    unlink(m_path.c_str());
    m_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0 ||
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        pipe2(m_stop, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot receive syslog at " << m_path << ": " << strerror(errno);
        return;
    }
    // Any local sender may log, as with a real syslog daemon.
    chmod(m_path.c_str(), 0666);
    // Started last, when the socket and the stop pipe are both ready. After an early return there
    // is no thread, which the destructor detects with joinable.
    m_reader = std::thread([this] { Read(); });
}

SyslogReceiver::~SyslogReceiver() {
    if (m_reader.joinable()) {
        {
            // The reader can be waiting in two places: the flag and the notification wake it from
            // a pause, the byte in the pipe wakes it from poll.
            std::lock_guard<std::mutex> hold(m_lock);
            m_stopping = true;
            m_resumed.notify_all();
        }
        const char stop = 1;
        (void)!write(m_stop[1], &stop, 1);
        m_reader.join();
    }
    // Closed only after the join, so the reader never uses a closed descriptor.
    for (int fd : {m_socket, m_stop[0], m_stop[1]})
        if (fd >= 0) close(fd);
    if (m_socket >= 0) unlink(m_path.c_str());
}

void SyslogReceiver::Read() {
    std::vector<char> buffer(65536);
    for (;;) {
        // Polls without the lock, so that the other methods are not held up while no record
        // arrives.
        pollfd watched[2] = {{m_socket, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents) return;
        // Taken under the lock, so that nothing is read once Pause returned.
        std::unique_lock<std::mutex> hold(m_lock);
        // The wait gives up the lock during a pause, so Resume and the destructor can take it.
        // Datagrams meanwhile queue in the socket.
        m_resumed.wait(hold, [this] { return !m_paused || m_stopping; });
        if (m_stopping) return;
        // Must not block, since the lock is held; with nothing to read the loop returns to poll.
        const ssize_t got = recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) continue;
        m_records.push_back(
            ParseSyslogRecord(std::string(buffer.data(), static_cast<size_t>(got))));
        m_arrived.notify_all();
    }
}

std::vector<SyslogRecord> SyslogReceiver::Records() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_records;
}

std::optional<SyslogRecord> SyslogReceiver::WaitFor(const Match& match,
                                                    std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `match` runs with this lock held, so it must not call methods of the receiver that take it,
    // such as Records.
    std::unique_lock<std::mutex> hold(m_lock);
    size_t seen = 0;
    do {
        // `seen` carries over between rounds, so each record is tested once, starting with those
        // that arrived before the call.
        for (; seen < m_records.size(); ++seen)
            if (match(m_records[seen])) return m_records[seen];
    } while (m_arrived.wait_until(hold, deadline) != std::cv_status::timeout ||
             seen < m_records.size());
    return std::nullopt;
}

std::optional<SyslogRecord> SyslogReceiver::WaitFor(const std::string& text, pid_t pid,
                                                    std::chrono::milliseconds limit) const {
    return WaitFor(
        [&](const SyslogRecord& r) { return r.text == text && (pid == 0 || r.pid == pid); }, limit);
}

std::vector<SyslogRecord> SyslogReceiver::Find(const std::string& text, pid_t pid) const {
    std::vector<SyslogRecord> found;
    for (const SyslogRecord& r : Records())
        if (r.text == text && (pid == 0 || r.pid == pid)) found.push_back(r);
    return found;
}

std::string SyslogReceiver::Describe() const {
    std::string all = "syslog records received at " + m_path + ":\n";
    for (const SyslogRecord& r : Records()) all += "  " + r.raw + "\n";
    return all;
}

void SyslogReceiver::Pause() {
    // Waits for a read in progress to finish; after that the reader finds m_paused set before it
    // receives again.
    std::lock_guard<std::mutex> hold(m_lock);
    m_paused = true;
}

void SyslogReceiver::Resume() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_paused = false;
    m_resumed.notify_all();
}

// Counts the datagrams that fit into the socket's queue. Call it after Pause, since a running
// reader would keep making room. The fillers turn up as ordinary records after Resume.
int SyslogReceiver::Fill() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, m_path.c_str());
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0 || connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot send to " << m_path << ": " << strerror(errno);
        if (sender >= 0) close(sender);
        return 0;
    }
    int sent = 0;
    while (send(sender, kFiller, strlen(kFiller), MSG_DONTWAIT) >= 0) ++sent;
    // EAGAIN is the expected end: the queue is full.
    if (errno != EAGAIN) ADD_FAILURE() << "filling " << m_path << ": " << strerror(errno);
    close(sender);
    return sent;
}

}  // namespace zt
