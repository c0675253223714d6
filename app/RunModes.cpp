// The run routine of the application: the core in the foreground of a terminal, or as a daemon.
#include "app/ZovtarApp.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/CrashReport.h"
#include "app/LogSyslog.h"
#include "core/DVRCore.h"

namespace {

// How long the daemon's parent waits for the child's start report.
const int kReportWaitSeconds = 60;

// Start report, sent by the daemon child to its parent, which exits with it.
enum StartReport {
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

// Creates the pid file. A file left by a daemon that no longer runs is
// removed first, or it would refuse every later start; the file of a running
// process is kept, and creation then fails.
bool CreatePidFile() {
    if (daemon_pid_file_is_running() < 0) daemon_pid_file_remove();
    return daemon_pid_file_create() == 0;
}

// Starts the core with the routed signals blocked. Every thread it creates,
// and every thread those create, inherits the block, so the signals reach the
// main thread alone: the handler runs where the loop waits, and no thread of
// the core or of a plugin has a call cut short by them.
bool StartWithSignalsOnMainThread() {
    sigset_t routed;
    sigset_t previous;
    sigemptyset(&routed);
    sigaddset(&routed, SIGINT);
    sigaddset(&routed, SIGTERM);
    sigaddset(&routed, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &routed, &previous);
    const bool started = g_Service->Start();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

#if defined(__SANITIZE_THREAD__)
#define ZOVTAR_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOVTAR_TSAN_BUILD 1
#endif
#endif

// Blocks until `fd` is readable; the result of select. ThreadSanitizer runs
// a signal handler only inside calls it intercepts, and it does not intercept
// select, so a signal would never reach the pipe; its builds wait in poll.
// A signal it holds back for the thread's next intercepted call would still
// wait for a return from poll, so there poll also returns every half second.
int WaitReadable(int fd) {
#ifdef ZOVTAR_TSAN_BUILD
    pollfd ready{fd, POLLIN, 0};
    int result;
    while ((result = poll(&ready, 1, 500)) == 0) {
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
// one arrived or when waiting failed (logged).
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

// Routes SIGINT and SIGTERM of a foreground run into a descriptor: blocked
// on the calling (main) thread before the core exists, so every thread of the
// core and of its plugins inherits the block, and read through a signalfd.
// Returns the descriptor, or -1 (logged) with the block undone, when the two
// signals keep their default action.
int RouteStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    const int fd = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        wxLogSysError("Could not route SIGINT and SIGTERM; they end the process without a stop");
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    return fd;
}

// Waits for input on standard input (a line from a terminal, any byte from a
// pipe, or its end) or, when `signalFd` is a descriptor, for SIGINT or
// SIGTERM, whichever comes first. The input that ended the wait is read, as
// a line typed at a terminal is not left for the shell.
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
            signalfd_siginfo info;
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                wxLogMessage("Received signal %i, Exiting...", static_cast<int>(info.ssi_signo));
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

}  // namespace

int ZovtarApp::OnRun() {
    if (m_version) return 0;  // Printed by OnInit; no core exists.
    return m_debug ? RunForeground() : RunDaemon();
}

// Starts the core, waits for a line (or end of input) on standard input, or
// for SIGINT (Ctrl-C) or SIGTERM, and stops it in order, Close and Unload
// included. The terminal texts go to standard output, never to the log.
//
// A stop by signal ends with 0, as the key does and as the daemon does on the
// same signals: the core was stopped, not killed, and a status of 128 + the
// signal would tell a caller that the plugins' Close never ran. The signals
// stay blocked to the end, so a second one during the stop cannot cut it
// short; SIGQUIT and SIGKILL still end the process at once.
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
    g_Service->Stop();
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
    daemon_retval_init();
    // The single-instance lock goes through the fork: parent and child share
    // the one open lock file, and the lock lasts until the last of them has
    // closed it. So it is held without a gap from the parent's start to the
    // child's end, and no other start can slip in between.
    const pid_t pid = daemon_fork();
    if (pid < 0) {
        daemon_retval_done();
        return errno;
    }
    if (pid > 0) return WaitForDaemon();
    return ServeAsDaemon();
}

// The daemon's parent: waits for the first start report and returns it.
int ZovtarApp::WaitForDaemon() {
    const int report = daemon_retval_wait(kReportWaitSeconds);
    if (report < 0) {
        wxLogError("%s", _("Timeout waiting for service to signal that it is running."));
        wxLogError(
            "%s",
            _("Please verify that the service is responding by connecting to it with a client."));
        return 255;
    }
    if (report != kStarted) wxLogError("Daemon returned %i", report);
    return report;
}

// The daemon child: logs to syslog, names itself in the instance lock it
// shares with its parent, writes the pid file, routes the termination signals
// into a pipe, runs the core until one arrives and shuts down in order. Only
// the first report reaches the parent; libdaemon drops the later ones.
int ZovtarApp::ServeAsDaemon() {
    umask(022);
    wxSetWorkingDirectory(m_exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
    delete wxLog::SetActiveTarget(new wxLogSyslog(daemon_pid_file_ident));
    SendCrashReportToSyslog(daemon_pid_file_ident);

    m_checker.NameHolder();

    const bool havePidFile = CreatePidFile();
    if (!havePidFile) {
        wxLogSysError("Could not create PID file");
        daemon_retval_send(kNoPidFile);
    }
    if (daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, 0) < 0) {
        wxLogSysError("Could not register signal handlers");
        daemon_retval_send(kNoSignalPipe);
    }

    // Without a signal pipe there is nothing to wait on and no way to be
    // stopped in order, so the core is not started and the child shuts down.
    const int signalFd = daemon_signal_fd();
    const bool canWait = signalFd >= 0 && signalFd < FD_SETSIZE;
    if (canWait) {
        if (StartWithSignalsOnMainThread()) {
            wxLogMessage("Successfully started");
            daemon_retval_send(kStarted);
            WaitForTermination(signalFd);
        } else {
            wxLogSysError("Service routine did not start.");
            daemon_retval_send(kCoreNotStarted);
        }
        g_Service->Stop();
    } else {
        daemon_retval_send(kNoSignalPipe);
    }
    daemon_signal_done();
    // A pid file we could not create may belong to a running process.
    if (havePidFile) daemon_pid_file_remove();
    wxLogMessage("Done");
    return 0;
}
