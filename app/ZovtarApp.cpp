// Start-up and exit of the application object: command line, single-instance rule, executable path.
#include "app/ZovtarApp.h"

#include <signal.h>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/CrashReport.h"
#include "core/DVRCore.h"

wxIMPLEMENT_APP_NO_MAIN(ZovtarApp);

namespace {

// One switch; the framework's standard options (help, verbose) come first.
const wxCmdLineEntryDesc kCommandLine[] = {
    {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

}  // namespace

// The lock is taken here, before the command line is read (m_checker). A
// start that finds it held by another process holds nothing, so its refusal
// leaves the running instance's lock alone.
ZovtarApp::ZovtarApp() : m_debug(false) { m_exePath.Clear(); }

// Members go in reverse order; closing the lock file lets go of the lock.
// The core is gone already (OnExit).
ZovtarApp::~ZovtarApp() = default;

void ZovtarApp::OnInitCmdLine(wxCmdLineParser& parser) {
    wxAppConsole::OnInitCmdLine(parser);
    parser.SetDesc(kCommandLine);
}

// Reads the switch, then refuses the start if another instance holds the lock.
// The flag is set before the check, so it is set even on a refused start.
bool ZovtarApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    if (!wxAppConsole::OnCmdLineParsed(parser)) return false;
    m_debug = parser.Found("debug");
    if (m_checker.GetState() == InstanceLock::State::kHeldElsewhere) {
        wxLogError("%s", _("Zovtar is already running.  Stop Zovtar first."));
        return false;
    }
    // As before, a lock that cannot be made does not stop the start.
    if (m_checker.GetState() == InstanceLock::State::kUnavailable)
        wxLogWarning("Single-instance lock not taken (%s): a second instance would not be refused.",
                     m_checker.Problem());
    return true;
}

// Parses the command line, finds the executable, moves into its directory and
// creates the core. Returns false (status 255) on a refused start, before any
// core exists.
//
// SIGPIPE is ignored before the core (and so any plugin) exists, in both run
// modes: a plugin writing to a pipe or socket whose peer went away gets EPIPE
// from the write instead of the whole process being killed.
bool ZovtarApp::OnInit() {
    if (!wxAppConsole::OnInit()) return false;
    signal(SIGPIPE, SIG_IGN);
    InstallCrashReport();
    FindExecutable();
    wxSetWorkingDirectory(m_exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
    g_Service = new DVRCore(m_exePath);
    return true;
}

// Sets m_exePath from argv[0]. An absolute argument is taken as it is; any
// other (bare or with directory parts) is looked up through "PATH" only, never
// against the current directory, and stays empty when not found. The result is
// normalised in every way but case, which makes an empty one the current
// directory.
void ZovtarApp::FindExecutable() {
    const wxString first = argc > 0 ? wxString(argv[0]) : wxString();
    m_exePath.Assign(first, wxPATH_NATIVE);
    if (!wxIsAbsolutePath(m_exePath.GetFullPath())) {
        wxPathList path;
        path.AddEnvList("PATH");
        m_exePath.Assign(path.FindAbsoluteValidPath(first));
    }
    m_exePath.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE |
                            wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT,
                        wxEmptyString, wxPATH_NATIVE);
}

// Called after OnRun in every mode and in both processes of daemon mode; the
// core is not running here (OnRun stops every core it started).
int ZovtarApp::OnExit() {
    delete g_Service;
    g_Service = nullptr;
    return wxAppConsole::OnExit();
}
