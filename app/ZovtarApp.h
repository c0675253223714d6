// The application object: command line, single-instance rule, executable path and the core's owner.
#pragma once

#include <memory>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/snglinst.h>

class DVRCore;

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
    // Locks "/tmp/Zovtar" for as long as it lives (pid of the holder inside).
    // A pointer, because the daemon's parent gives the lock up before the
    // fork and the daemon child takes a fresh one after it (RunModes.cpp).
    std::unique_ptr<wxSingleInstanceChecker> m_checker;
    wxFileName m_exePath;  // Absolute, normalised path of the running executable.
    bool m_debug;          // The "debug" switch: run in the foreground.

    static std::unique_ptr<wxSingleInstanceChecker> TakeInstanceLock();
    static void LogAlreadyRunning();
    void FindExecutable();

    // Run modes (RunModes.cpp).
    int RunForeground();
    int RunDaemon();
    int WaitForDaemon();
    int ServeAsDaemon();
};

wxDECLARE_APP(ZovtarApp);
