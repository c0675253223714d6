// Log target that writes every log record of the process to the system log.
#include "app/LogSyslog.h"

#include <syslog.h>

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

}  // namespace

wxLogSyslog::wxLogSyslog() : wxLogSyslog("UNKNOWN") {}

wxLogSyslog::wxLogSyslog(const char* ident)
    : m_ident(wxString::FromUTF8(ident ? ident : "")), m_identText(m_ident.utf8_string()) {
    delete SetFormatter(new PlainFormatter);
    openlog(m_identText.c_str(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

wxLogSyslog::~wxLogSyslog() {
    closelog();
}

int wxLogSyslog::Priority(wxLogLevel level) {
    return level < sizeof kPriorities / sizeof kPriorities[0] ? kPriorities[level] : LOG_INFO;
}

// The text is data, never a format: a "%" in it is written out as it is.
void wxLogSyslog::DoLogTextAtLevel(wxLogLevel level, const wxString& msg) {
    syslog(Priority(level), "%s", static_cast<const char*>(msg.utf8_str()));
}

void wxLogSyslog::DoLogText(const wxString& msg) {
    DoLogTextAtLevel(wxLOG_Message, msg);
}
