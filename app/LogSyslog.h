// Log target that writes every log record of the process to the system log.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <string>

#include "base/Mutex.h"

// One syslog entry per record, at the priority mapped from the record's level,
// with the record's text as its whole content, formatted as the C library's
// syslog() formats it (identity, pid, facility LOG_DAEMON). The entry is sent
// on a datagram socket of the target's own without ever waiting: a system log
// that does not read must not hold up the thread that logs. What cannot be
// sent is counted, and the count is logged as a warning before the next
// record that the system log takes again. Records may come from any thread.
//
// A record that carries the number kSyslogPriorityKey (wxLogger's Store) is
// sent at that priority (0 to 7) instead of the one of its level: a
// plugin's records keep the priority the plugin gave.
inline constexpr char kSyslogPriorityKey[] = "syslog.priority";

class wxLogSyslog : public wxLog {
public:
    wxLogSyslog();                            // Identity "UNKNOWN".
    explicit wxLogSyslog(const char* ident);  // A null identity counts as "".
    ~wxLogSyslog() override;
    wxLogSyslog(const wxLogSyslog&) = delete;
    wxLogSyslog& operator=(const wxLogSyslog&) = delete;

    // Syslog priority for a framework level: 0 to 7 by the level table,
    // anything else LOG_INFO.
    static int Priority(wxLogLevel level);

protected:
    // A record with its own priority (kSyslogPriorityKey) is sent at it; any
    // other goes the framework's way, to DoLogTextAtLevel.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
    // Record hook: one entry at the mapped priority.
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
    // Plain-text hook: a record at wxLOG_Message.
    void DoLogText(const wxString& msg) override;

private:
    enum class Sent { kYes, kFull, kUnreachable };

    void Write(int priority, const std::string& text) EXCLUDES(m_lock);
    Sent Send(const std::string& datagram) REQUIRES(m_lock);
    bool Connect() REQUIRES(m_lock);
    void WriteToConsole(const std::string& text) REQUIRES(m_lock);

    // Our own copy of the identity: the system keeps the pointer handed to
    // openlog, so it must live as long as the target.
    wxString m_ident;
    std::string m_identText;  // The narrow text of m_ident handed to openlog.

    zv::Mutex m_lock;  // Held while a record is formatted and sent; sending never waits.
    int m_socket GUARDED_BY(m_lock) = -1;  // Connected to the system log; -1 when not.
    // The system log takes streams only: the C library's syslog().
    bool m_libraryOnly GUARDED_BY(m_lock) = false;
    unsigned long m_dropped GUARDED_BY(m_lock) =
        0;  // Records not sent since the last one that was.
};
