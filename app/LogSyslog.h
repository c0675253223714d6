// Log target that writes every log record of the process to the system log.
#pragma once

#include <string>

#include <wx/log.h>
#include <wx/string.h>

// One syslog entry per record, at the priority mapped from the record's level,
// with the record's text as its whole content (no prefix, no time stamp). The
// target keeps no state that changes after construction, so records may come
// from any thread. Opened with LOG_PID | LOG_CONS for facility LOG_DAEMON.
class wxLogSyslog : public wxLog {
public:
    wxLogSyslog();                          // Identity "UNKNOWN".
    explicit wxLogSyslog(const char* ident);  // A null identity counts as "".
    ~wxLogSyslog() override;
    wxLogSyslog(const wxLogSyslog&) = delete;
    wxLogSyslog& operator=(const wxLogSyslog&) = delete;

    // Syslog priority for a framework level: 0 to 7 by the level table,
    // anything else LOG_INFO.
    static int Priority(wxLogLevel level);

protected:
    // Record hook: one entry at the mapped priority.
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
    // Plain-text hook: a record at wxLOG_Message.
    void DoLogText(const wxString& msg) override;

private:
    // Our own copy of the identity: the system keeps the pointer handed to
    // openlog, so it must live as long as the target.
    wxString m_ident;
    std::string m_identText;  // The narrow text of m_ident handed to openlog.
};
