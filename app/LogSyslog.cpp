// Log target that writes every log record of the process to the system log.
#include "app/LogSyslog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "base/Clock.h"

namespace {

// The framework's default formatter prepends a time stamp and a level word;
// syslog stamps the entry itself, and the level is the priority, so the
// record's text is passed on as it is.
class PlainFormatter : public wxLogFormatter {
public:
    wxString Format(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) const override {
        return msg;
    }
};

// Framework level (index) to syslog priority.
const int kPriorities[] = {
    LOG_CRIT,     // wxLOG_FatalError
    LOG_ERR,      // wxLOG_Error
    LOG_WARNING,  // wxLOG_Warning
    LOG_INFO,     // wxLOG_Message
    LOG_NOTICE,   // wxLOG_Status: one step above ordinary messages
    LOG_INFO,     // wxLOG_Info
    LOG_DEBUG,    // wxLOG_Debug
    LOG_DEBUG,    // wxLOG_Trace
};

const int kOptions = LOG_PID | LOG_CONS;
const int kFacility = LOG_DAEMON;
const char kLogPath[] = "/dev/log";
const char kConsolePath[] = "/dev/console";

// The stamp the C library puts after the priority: "Mmm dd hh:mm:ss " in the
// C locale ("%h %e %T "), local time.
std::string Stamp() {
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm now {};
    now.tm_mday = 1;
    LocalTimeNow(now);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ", kMonths[now.tm_mon % 12], now.tm_mday,
             now.tm_hour, now.tm_min, now.tm_sec);
    return stamp;
}

}  // namespace

wxLogSyslog::wxLogSyslog() : wxLogSyslog("UNKNOWN") {}

wxLogSyslog::wxLogSyslog(const char* ident)
    : m_ident(wxString::FromUTF8(ident ? ident : "")), m_identText(m_ident.utf8_string()) {
    delete SetFormatter(new PlainFormatter);
    // The C library's log serves only a system log that takes streams.
    openlog(m_identText.c_str(), kOptions, kFacility);
}

wxLogSyslog::~wxLogSyslog() {
    if (m_socket >= 0) close(m_socket);
    closelog();
}

int wxLogSyslog::Priority(wxLogLevel level) {
    return level < sizeof kPriorities / sizeof kPriorities[0] ? kPriorities[level] : LOG_INFO;
}

void wxLogSyslog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    wxUIntPtr priority = 0;
    if (info.GetNumValue(kSyslogPriorityKey, &priority) && priority <= LOG_DEBUG)
        Write(static_cast<int>(priority), msg.utf8_string());
    else
        wxLog::DoLogRecord(level, msg, info);
}

// The text is data, never a format: a "%" in it is written out as it is.
void wxLogSyslog::DoLogTextAtLevel(wxLogLevel level, const wxString& msg) {
    Write(Priority(level), msg.utf8_string());
}

void wxLogSyslog::DoLogText(const wxString& msg) { DoLogTextAtLevel(wxLOG_Message, msg); }

// One entry, "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", as the C library sends
// it. A count of records not sent goes first, once the log takes one again.
// A system log that cannot be reached at all (no socket, nobody bound to it)
// has the record written to the console instead, as LOG_CONS asks; one that
// is there but does not read is not waited for and gets nothing of it.
void wxLogSyslog::Write(int priority, const std::string& text) {
    zv::MutexLock hold(&m_lock);
    if (m_libraryOnly) {
        syslog(priority, "%s", text.c_str());
        return;
    }
    const std::string tag = m_identText + "[" + std::to_string(getpid()) + "]: ";
    const std::string stamp = Stamp();
    if (m_dropped > 0) {
        const std::string notice =
            std::to_string(m_dropped) +
            (m_dropped == 1 ? " log record was dropped" : " log records were dropped") +
            " while the system log was not reading";
        if (Send("<" + std::to_string(kFacility | LOG_WARNING) + ">" + stamp + tag + notice) ==
            Sent::kYes)
            m_dropped = 0;
    }
    const Sent sent = Send("<" + std::to_string(kFacility | priority) + ">" + stamp + tag + text);
    if (m_libraryOnly) {
        syslog(priority, "%s", text.c_str());
        return;
    }
    if (sent == Sent::kYes) return;
    ++m_dropped;
    if (sent == Sent::kUnreachable) WriteToConsole(tag + text);
}

// Sends one datagram without waiting. A socket that went away (the system log
// was restarted) is connected afresh once, as the C library does.
wxLogSyslog::Sent wxLogSyslog::Send(const std::string& datagram) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_socket < 0 && !Connect()) return Sent::kUnreachable;
        if (send(m_socket, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return Sent::kYes;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::kFull;
        close(m_socket);
        m_socket = -1;
    }
    return Sent::kUnreachable;
}

// Connects a datagram socket of ours to the system log. A log that takes
// streams only is left to the C library (m_libraryOnly).
bool wxLogSyslog::Connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, kLogPath, sizeof kLogPath);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        m_libraryOnly = errno == EPROTOTYPE;
        close(fd);
        return false;
    }
    m_socket = fd;
    return true;
}

// The record on the console, as the C library writes it there: without the
// priority and the stamp, ended by "\r\n". Opened without waiting, so a
// console that takes nothing does not hold the record up either.
void wxLogSyslog::WriteToConsole(const std::string& text) {
    const int fd = open(kConsolePath, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    const std::string line = text + "\r\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}
