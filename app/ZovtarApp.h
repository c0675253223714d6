// The application object: command line, single-instance rule, executable path and the core's owner.
#pragma once

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>

#include "app/InstanceLock.h"

class DVRCore;
class StartReport;

// Identity of the daemon: its pid file and its syslog records.
inline constexpr char kDaemonIdent[] = "ulvoserver";

// The application's owning reference to the one core; set by OnInit, cleared
// by OnExit. Exported by name so that plugins can reach it.
extern DVRCore* g_Service;

class ZovtarApp : public wxAppConsole {
public:
    ZovtarApp();
    ~ZovtarApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

private:
    // The single-instance lock, taken when the object is made and held for
    // as long as it lives. The daemon's child shares it with its parent
    // across the fork and keeps it once the parent has exited (RunModes.cpp).
    InstanceLock m_checker;
    wxFileName m_exePath;  // Absolute, normalised path of the running executable.
    bool m_debug;          // The "debug" switch: run in the foreground.
    bool m_version;        // The "version" switch: print the version, run nothing.

    wxFileName FindExecutable() const;
    wxString HelpText() const;

    // Run modes (RunModes.cpp).
    int RunForeground();
    int RunDaemon();
    int WaitForDaemon(StartReport& report, pid_t child);
    int ServeAsDaemon(StartReport& report);
};

wxDECLARE_APP(ZovtarApp);
