// The run routine of the application: the core in the foreground of a terminal, or as a daemon.
#include "app/ZovtarApp.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <systemd/sd-daemon.h>
#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/CrashReport.h"
#include "app/LogSyslog.h"
#include "app/StartReport.h"
#include "app/StopSignals.h"
#include "base/Sanitizers.h"
#include "core/DVRCore.h"

namespace {

// How long the daemon's parent waits for the child's start report.
const int kReportWaitSeconds = 60;

// Start report, sent by the daemon child to its parent, which exits with it.
enum ReportValue {
    kStarted = 0,
    kNoPidFile = 1,
    kNoSignalPipe = 2,
    kCoreNotStarted = 3,
};

// Writes a terminal text to standard output byte for byte, past the log.
void Say(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, text, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        left -= static_cast<size_t>(written);
    }
}

// Writes the calling process's pid into the pid file, as libdaemon does
// ("<pid>\n", mode 0644), through a temporary file renamed over the path,
// so that the path always names one process or none. False, with errno
// set, when it cannot be written.
bool ReplacePidFile(const char* path) {
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    char text[32];
    const int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    bool written = fchmod(fd, 0644) == 0;
    for (int done = 0; written && done < length;) {
        const ssize_t n = write(fd, text + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<int>(n);
    }
    written = close(fd) == 0 && written;
    if (written && rename(temporary.c_str(), path) == 0) return true;
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return false;
}

// The number a pid file holds; 0 when there is none or it holds none.
long PidInFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    return got > 0 ? strtol(text, nullptr, 10) : 0;
}

// Creates the pid file. While this process holds the instance lock no other
// instance serves, so a pid file found is stale whoever it names (a daemon
// that died and is not yet reaped, or a pid since reused by an unrelated
// process) and is replaced. Without the lock (it could not be made), a file
// left by a daemon that no longer runs is removed first, and the file of a
// running process is kept, and creation then fails.
bool CreatePidFile(bool lockHeld) {
    if (lockHeld) {
        const char* path = daemon_pid_file_proc();
        if (!path) {
            errno = EINVAL;
            return false;
        }
        const long stale = PidInFile(path);
        if (!ReplacePidFile(path)) return false;
        if (stale > 0)
            wxLogMessage("Replaced the stale pid file %s, which named process %ld", path, stale);
        return true;
    }
    if (daemon_pid_file_is_running() < 0) daemon_pid_file_remove();
    return daemon_pid_file_create() == 0;
}

// Starts the core with the routed signals blocked. Every thread it creates,
// and every thread those create, inherits the block, so the signals reach the
// main thread alone: the handler runs where the loop waits, and no thread of
// the core or of a plugin has a call cut short by them.
bool StartWithSignalsOnMainThread() {
    const sigset_t routed = StopSignalWatch::StopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &routed, &previous);
    const bool started = g_Service->Start();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// Blocks until `fd` is readable; the result of select. ThreadSanitizer runs
// a signal handler only inside calls it intercepts, and it does not intercept
// select, so a signal would never reach the pipe; its builds wait in poll,
// which returns at times (kSignalPollMilliseconds).
int WaitReadable(int fd) {
#if ZOVTAR_TSAN_BUILD
    pollfd ready{fd, POLLIN, 0};
    int result;
    while ((result = poll(&ready, 1, kSignalPollMilliseconds)) == 0) {
    }
    return result;
#else
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(fd, &ready);
    return select(FD_SETSIZE, &ready, nullptr, nullptr, nullptr);
#endif
}

// Waits for SIGINT, SIGTERM or SIGQUIT on the signal pipe `fd`. Returns when
// one arrived or when waiting failed (logged). SIGHUP, which a daemon
// conventionally takes as "reload", has nothing to reload here: it is
// logged as ignored.
void WaitForTermination(int fd) {
    for (;;) {
        if (WaitReadable(fd) < 0) {
            if (errno == EINTR) continue;
            wxLogSysError("select() failed.");
            return;
        }
        const int sig = daemon_signal_next();
        if (sig <= 0) {
            wxLogSysError("daemon_signal_next() failed.");
            return;
        }
        if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) {
            wxLogMessage("Received signal %i, Exiting...", sig);
            return;
        }
        wxLogWarning("Received signal %i but did nothing with it.", sig);
    }
}

// Routes the stop signals of a foreground run (SIGINT, SIGTERM, SIGQUIT and
// SIGHUP, the terminal gone) into a descriptor: blocked on the calling
// (main) thread before the core exists, so every thread of the core and of
// its plugins inherits the block, and read through a signalfd. Returns the
// descriptor, or -1 (logged) with the block undone, when the signals keep
// their default action.
int RouteStopSignals() {
    const sigset_t stops = StopSignalWatch::StopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    const int fd = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        wxLogSysError("Could not route the stop signals; they end the process without a stop");
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    return fd;
}

// The next signal routed into the signalfd `fd`; 0 when there is none.
int NextFromSignalFd(int fd) {
    signalfd_siginfo info;
    if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}

// The next signal from libdaemon's signal pipe; `fd` is that pipe.
int NextFromDaemonPipe(int /*fd*/) { return daemon_signal_next(); }

// Waits for input on standard input (a line from a terminal, any byte from a
// pipe, or its end) or, when `signalFd` is a descriptor, for a stop signal,
// whichever comes first. The input that ended the wait is read, as a line
// typed at a terminal is not left for the shell.
void WaitForKeyOrSignal(int signalFd) {
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const nfds_t count = signalFd >= 0 ? 2 : 1;
    for (;;) {
        if (poll(ready, count, -1) < 0) {
            if (errno == EINTR) continue;
            wxLogSysError("poll() failed.");
            return;
        }
        if (count == 2 && ready[1].revents) {
            if (const int sig = NextFromSignalFd(signalFd)) {
                wxLogMessage("Received signal %i, Exiting...", sig);
                return;
            }
        }
        if (ready[0].revents) {
            // Also an error or a closed descriptor, where a read would give
            // the end of input.
            char line[BUFSIZ];
            (void)!read(STDIN_FILENO, line, sizeof line);
            return;
        }
    }
}

// Before a forced exit of the daemon: its pid file goes, as at a stop in
// order, so that it names no process that may come later.
bool g_removePidFileAtForcedExit = false;
void RemovePidFileAtForcedExit() {
    if (g_removePidFileAtForcedExit) daemon_pid_file_remove();
}

}  // namespace

int ZovtarApp::OnRun() {
    if (m_version) return 0;  // Printed by OnInit; no core exists.
    return m_debug ? RunForeground() : RunDaemon();
}

// Starts the core, waits for a line (or end of input) on standard input, or
// for a stop signal, and stops it in order, Close and Unload included. The
// terminal texts go to standard output, never to the log.
//
// A stop by signal ends with 0, as the key does and as the daemon does on the
// same signals: the core was stopped, not killed, and a status of 128 + the
// signal would tell a caller that the plugins' Close never ran. SIGHUP (the
// terminal went away) stops it in the same order. While the stop waits for
// the plugins, a second SIGINT, SIGTERM or SIGQUIT names the plugin call
// that holds it and ends the process at once with kForcedStopStatus.
int ZovtarApp::RunForeground() {
    const int signalFd = RouteStopSignals();
    Say("starting the core...\n");
    if (!g_Service->Start()) {
        wxLogError("%s", _("Core did not start."));
        if (signalFd >= 0) close(signalFd);
        return 1;
    }
    Say("\npress any key to stop the core\n\n");
    WaitForKeyOrSignal(signalFd);
    Say("\nstopping the core...\n\n");
    {
        StopSignalWatch watch(signalFd, NextFromSignalFd, false, nullptr);
        watch.Start();
        g_Service->Stop();
    }
    if (signalFd >= 0) close(signalFd);
    return 0;
}

// Forks through libdaemon. The parent returns the child's start report; the
// child serves until a termination signal and returns 0.
int ZovtarApp::RunDaemon() {
    daemon_pid_file_ident = kDaemonIdent;
    // libdaemon writes its own records (a stale pid file, a failed pipe)
    // through the C library's syslog(), which it opens with this identity
    // and keeps open; without it they, and the records of ours that a log
    // taking streams only gets through the C library, would carry "UNKNOWN".
    daemon_log_ident = kDaemonIdent;
    // Without the pipe no report could reach the parent: nothing is forked.
    StartReport report;
    if (!report.Open()) {
        wxLogSysError("Could not make the pipe for the daemon's start report");
        return 255;
    }
    // The single-instance lock goes through the fork: parent and child share
    // the one open lock file, and the lock lasts until the last of them has
    // closed it. So it is held without a gap from the parent's start to the
    // child's end, and no other start can slip in between.
    const pid_t pid = daemon_fork();
    if (pid < 0) return errno;
    if (pid > 0) return WaitForDaemon(report, pid);
    report.BecomeChild();
    return ServeAsDaemon(report);
}

// The daemon's parent: waits for the first start report and returns it. A
// child that ends before it reports is noticed at once: the parent says how
// it ended and returns 255, as after the time limit.
int ZovtarApp::WaitForDaemon(StartReport& report, pid_t child) {
    const StartReport::Result result = report.Wait(child, kReportWaitSeconds);
    switch (result.outcome) {
        case StartReport::Outcome::kReported:
            if (result.value != kStarted) wxLogError("Daemon returned %i", result.value);
            return result.value;
        case StartReport::Outcome::kChildEnded:
            wxLogError("The service ended before it signalled that it is running: %s.",
                       result.how.c_str());
            return 255;
        case StartReport::Outcome::kTimedOut:
            break;
    }
    wxLogError("%s", _("Timeout waiting for service to signal that it is running."));
    wxLogError(
        "%s", _("Please verify that the service is responding by connecting to it with a client."));
    return 255;
}

// The daemon child: logs to syslog, names itself in the instance lock it
// shares with its parent, writes the pid file, routes the termination signals
// into a pipe, runs the core until one arrives and shuts down in order. Only
// the first report reaches the parent. While the stop waits for the plugins,
// a second SIGINT, SIGTERM or SIGQUIT names the plugin call that holds it
// and ends the process at once with kForcedStopStatus.
int ZovtarApp::ServeAsDaemon(StartReport& report) {
    umask(022);
    wxSetWorkingDirectory(m_exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
    delete wxLog::SetActiveTarget(new wxLogSyslog(daemon_pid_file_ident));
    SendCrashReportToSyslog(daemon_pid_file_ident);

    m_checker.NameHolder();

    const bool havePidFile = CreatePidFile(m_checker.GetState() == InstanceLock::State::kHeld);
    if (!havePidFile) {
        wxLogSysError("Could not create PID file");
        report.Send(kNoPidFile);
    }
    if (daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, SIGHUP, 0) < 0) {
        wxLogSysError("Could not register signal handlers");
        report.Send(kNoSignalPipe);
    }

    // Without a signal pipe there is nothing to wait on and no way to be
    // stopped in order, so the core is not started and the child shuts down.
    const int signalFd = daemon_signal_fd();
    const bool canWait = signalFd >= 0 && signalFd < FD_SETSIZE;
    if (canWait) {
        if (StartWithSignalsOnMainThread()) {
            wxLogMessage("Successfully started");
            report.Send(kStarted);
            // A service manager that gave a NOTIFY_SOCKET learns that the
            // service is ready, as it does by the parent's exit; without one
            // sd_notify does nothing. No MAINPID: named while the parent
            // still runs, this process is not yet the manager's child, and
            // the manager then takes its end for the whole service's; the
            // pid file names it once the parent has exited.
            sd_notify(0, "READY=1");
            WaitForTermination(signalFd);
            sd_notify(0, "STOPPING=1\nSTATUS=stopping: closing the plugins");
        } else {
            wxLogSysError("Service routine did not start.");
            report.Send(kCoreNotStarted);
        }
        g_removePidFileAtForcedExit = havePidFile;
        StopSignalWatch watch(signalFd, NextFromDaemonPipe, true, RemovePidFileAtForcedExit);
        watch.Start();
        g_Service->Stop();
    } else {
        report.Send(kNoSignalPipe);
    }
    daemon_signal_done();
    // A pid file we could not create may belong to a running process.
    if (havePidFile) daemon_pid_file_remove();
    wxLogMessage("Done");
    return 0;
}
