/* The monitor plugin's records in the core's log, written without ever waiting. */
#define _GNU_SOURCE
#include "monitor_log.h"

#include "plugin/zovtar_plugin.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* The daemon's syslog identity and facility: its records and ours are one log. */
static const char kDaemonIdent[] = "ulvoserver";
static const int kFacility = LOG_DAEMON;
static const char kLogPath[] = "/dev/log";
static const char kConsolePath[] = "/dev/console";
static const char kPrefix[] = "monitor.so: ";

enum { kRecordMax = 1024 };

typedef enum Sent { kSentYes, kSentFull, kSentUnreachable } Sent;

/* Guarded by g_lock: the socket to the system log and the count of records
 * it did not take. Sending never waits, so the lock is held only briefly. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_socket = -1;
static unsigned long g_dropped;

/* True when standard error is discarded: closed, or /dev/null (the
 * character device 1:3 on Linux), as libdaemon leaves the daemon's. */
static int StderrDiscarded(void) {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return 1;
    return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

static struct tm LocalNow(void) {
    struct tm local;
    memset(&local, 0, sizeof local);
    local.tm_mday = 1;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) localtime_r(&now.tv_sec, &local);
    return local;
}

/* Standard error as the core's foreground log writes it: the time of day,
 * the level's word, the text. One write, so that lines do not interleave. */
static void WriteStderr(int priority, const char* text) {
    const struct tm now = LocalNow();
    const char* level = priority <= LOG_ERR       ? "Error: "
                        : priority == LOG_WARNING ? "Warning: "
                                                  : "";
    char line[kRecordMax + 64];
    const int n = snprintf(line, sizeof line, "%02d:%02d:%02d: %s%s\n", now.tm_hour, now.tm_min,
                           now.tm_sec, level, text);
    if (n > 0) (void)!write(STDERR_FILENO, line, (size_t)n < sizeof line ? (size_t)n : sizeof line);
}

/* [g_lock] Connects a datagram socket to the system log; 0 when none takes
 * datagrams there. A log that takes streams only is not used: a stream
 * could hold a record half sent. */
static int Connect(void) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, kLogPath, sizeof kLogPath);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return 0;
    }
    g_socket = fd;
    return 1;
}

/* [g_lock] One datagram, never waiting. A socket whose log went away (it
 * was restarted) is connected afresh once. */
static Sent Send(const char* datagram, size_t length) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (g_socket < 0 && !Connect()) return kSentUnreachable;
        if (send(g_socket, datagram, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return kSentYes;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kSentFull;
        close(g_socket);
        g_socket = -1;
    }
    return kSentUnreachable;
}

/* [g_lock] One entry "<PRI>Mmm dd hh:mm:ss ulvoserver[PID]: TEXT", as the
 * C library formats the daemon's. */
static Sent SendEntry(int priority, const char* text) {
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const struct tm now = LocalNow();
    char datagram[kRecordMax + 96];
    int n = snprintf(datagram, sizeof datagram, "<%d>%s %2d %02d:%02d:%02d %s[%ld]: %s",
                     kFacility | priority, kMonths[now.tm_mon % 12], now.tm_mday, now.tm_hour,
                     now.tm_min, now.tm_sec, kDaemonIdent, (long)getpid(), text);
    if (n < 0) return kSentYes; /* nothing to send */
    if ((size_t)n >= sizeof datagram) n = (int)sizeof datagram - 1;
    return Send(datagram, (size_t)n);
}

/* The record on the console, as the C library writes it there for LOG_CONS:
 * opened without waiting, so that a console that takes nothing holds up
 * nothing either. */
static void WriteConsole(const char* text) {
    const int fd = open(kConsolePath, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    char line[kRecordMax + 64];
    const int n =
        snprintf(line, sizeof line, "%s[%ld]: %s\r\n", kDaemonIdent, (long)getpid(), text);
    if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line);
    close(fd);
}

/* [g_lock] The count of records not taken, before the next one. */
static void TellDropped(void) {
    if (!g_dropped) return;
    char notice[128];
    snprintf(notice, sizeof notice,
             "%s%lu log record%s dropped while the system log was not reading", kPrefix, g_dropped,
             g_dropped == 1 ? " was" : "s were");
    if (SendEntry(LOG_WARNING, notice) == kSentYes) g_dropped = 0;
}

void MonitorLog(int priority, const char* format, ...) {
    char text[kRecordMax];
    const ZovtarLogFunction core = zovtar_log_function();
    if (core) {
        /* The core puts the plugin's file name before the text itself. */
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        core(priority, text);
        return;
    }
    memcpy(text, kPrefix, sizeof kPrefix);
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text + sizeof kPrefix - 1, sizeof text - (sizeof kPrefix - 1), format, arguments);
    va_end(arguments);
    if (!StderrDiscarded()) {
        WriteStderr(priority, text);
        return;
    }
    pthread_mutex_lock(&g_lock);
    TellDropped();
    const Sent sent = SendEntry(priority, text);
    if (sent != kSentYes) ++g_dropped;
    if (sent == kSentUnreachable) WriteConsole(text);
    pthread_mutex_unlock(&g_lock);
}

void MonitorLogClose(void) {
    pthread_mutex_lock(&g_lock);
    if (g_dropped && StderrDiscarded()) TellDropped();
    if (g_socket >= 0) close(g_socket);
    g_socket = -1;
    g_dropped = 0;
    pthread_mutex_unlock(&g_lock);
}
