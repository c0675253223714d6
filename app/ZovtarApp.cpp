// Start-up and exit of the application object: command line, single-instance rule, executable path.
#include "app/ZovtarApp.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <libdaemon/dpid.h>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "Version.h"
#include "app/CrashReport.h"
#include "core/DVRCore.h"

wxIMPLEMENT_APP_NO_MAIN(ZovtarApp);

namespace {

// The switches; the framework's standard options (help, verbose) come first.
const wxCmdLineEntryDesc kCommandLine[] = {
    {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize", wxCMD_LINE_VAL_NONE,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, nullptr, "version", "print the program's name and version and exit",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

// The pid file libdaemon writes for the daemon's identity, with its folder
// resolved (on Debian /var/run is a link to /run).
wxString PidFilePath() {
    daemon_pid_file_ident = kDaemonIdent;
    const wxString path = daemon_pid_file_proc();
    const wxString folder = path.BeforeLast('/');
    char resolved[PATH_MAX];
    if (folder.empty() || !realpath(folder.fn_str(), resolved)) return path;
    return wxString(resolved) + "/" + path.AfterLast('/');
}

}  // namespace

// The lock is taken here, before the command line is read (m_checker). A
// start that finds it held by another process holds nothing, so its refusal
// leaves the running instance's lock alone.
ZovtarApp::ZovtarApp() : m_debug(false), m_version(false) { m_exePath.Clear(); }

// Members go in reverse order; closing the lock file lets go of the lock.
// The core is gone already (OnExit).
ZovtarApp::~ZovtarApp() = default;

void ZovtarApp::OnInitCmdLine(wxCmdLineParser& parser) {
    wxAppConsole::OnInitCmdLine(parser);
    parser.SetDesc(kCommandLine);
    parser.AddUsageText(HelpText());
}

// What the help says after the options: where the program looks and what it
// leaves behind, with the paths this start would use.
wxString ZovtarApp::HelpText() const {
    const wxString home = FindExecutable().GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
    const wxString pidFile = PidFilePath();
    const wxString lock =
        m_checker.Path().empty()
            ? wxString(
                  "Zovtar.lock in /run for root, else in $XDG_RUNTIME_DIR or /tmp/Zovtar-<uid>")
            : wxString(m_checker.Path());
    return wxString::Format(
        "\n"
        "Plugins are loaded from %s/plugins (plugins/ beside the executable);\n"
        "the settings file is %s/core.xml.\n"
        "As a daemon (without -d) it writes the pid file %s and logs to syslog\n"
        "with the syslog identity %s (journalctl -t %s). With -d it runs in the\n"
        "foreground, logs to standard error and stops on Enter, Ctrl-C, SIGTERM,\n"
        "SIGQUIT or a hang-up. A second signal while it stops ends the stop (status 4).\n"
        "One instance runs at a time; the instance lock is %s.",
        home, home, pidFile, kDaemonIdent, kDaemonIdent, lock);
}

// Reads the switch, then refuses the start if another instance holds the lock.
// The flag is set before the check, so it is set even on a refused start.
bool ZovtarApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    if (!wxAppConsole::OnCmdLineParsed(parser)) return false;
    m_debug = parser.Found("debug");
    // The version is printed whatever runs already, and nothing else is done.
    m_version = parser.Found("version");
    if (m_version) return true;
    if (m_checker.GetState() == InstanceLock::State::kHeldElsewhere) {
        wxLogError("%s", _("Zovtar is already running.  Stop Zovtar first."));
        return false;
    }
    if (m_checker.GetState() == InstanceLock::State::kRefused) {
        wxLogError("%s", m_checker.RefusalText());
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
//
// With --version it prints the program's name and version and creates no
// core; OnRun then ends the process with 0.
bool ZovtarApp::OnInit() {
    if (!wxAppConsole::OnInit()) return false;
    if (m_version) {
        fputs("Zovtar " ZOVTAR_VERSION "\n", stdout);
        fflush(stdout);
        return true;
    }
    signal(SIGPIPE, SIG_IGN);
    InstallCrashReport();
    m_exePath = FindExecutable();
    wxSetWorkingDirectory(m_exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
    g_Service = new DVRCore(m_exePath);
    return true;
}

// The path of the executable from argv[0], by the rule the kernel and the
// shell used to start it: a name with a slash is taken as it is, relative to
// the current directory when it is not absolute; a bare name is looked up
// through "PATH" and is empty when not found there. Symbolic links are not
// followed: the folder of the name used is the program's home, so one binary
// can serve several trees. The result is normalised in every way but case,
// which makes an empty one the current directory.
wxFileName ZovtarApp::FindExecutable() const {
    const wxString first = argc > 0 ? wxString(argv[0]) : wxString();
    wxFileName exePath;
    if (first.find('/') != wxString::npos) {
        exePath.Assign(first, wxPATH_NATIVE);
    } else {
        wxPathList path;
        path.AddEnvList("PATH");
        exePath.Assign(path.FindAbsoluteValidPath(first));
    }
    exePath.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE |
                          wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT,
                      wxEmptyString, wxPATH_NATIVE);
    return exePath;
}

// Called after OnRun in every mode and in both processes of daemon mode; the
// core is not running here (OnRun stops every core it started).
int ZovtarApp::OnExit() {
    delete g_Service;
    g_Service = nullptr;
    return wxAppConsole::OnExit();
}
