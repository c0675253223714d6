// Fatal signal handler: one record, formatted on the stack and written with
// async-signal-safe calls only, then the default action.
#include "app/CrashReport.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/SignalStack.h"
#include "core/CallWatch.h"
#include "core/PluginInfo.h"

namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
const char kLogPath[] = "/dev/log";

// Set before any thread exists, read by the handler.
std::atomic<int> g_syslogSocket{-1};
char g_ident[64];
long g_utcOffset = 0;  // Seconds east of UTC when the report was set up.

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// Appends to a fixed buffer; what does not fit is cut.
class Text {
public:
    void Put(const char* s) {
        while (*s && m_length < sizeof m_text - 1) m_text[m_length++] = *s++;
        m_text[m_length] = '\0';
    }
    void Number(unsigned long value, unsigned base = 10, int width = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value && n < 24);
        while (n < width && n < 24) digits[n++] = '0';
        char out[25];
        for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
        out[n] = '\0';
        Put(out);
    }
    const char* Data() const { return m_text; }
    size_t Length() const { return m_length; }

private:
    char m_text[768] = {};
    size_t m_length = 0;
};

// "Mmm dd hh:mm:ss ", local time by the offset taken at set-up: the stamp of
// a syslog entry, without localtime, which a handler may not call.
void PutStamp(Text& text) {
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + g_utcOffset;
    long long days = local / 86400;
    long long second = local % 86400;
    if (second < 0) {
        second += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    text.Put(kMonths[(month - 1) % 12]);
    text.Put(day < 10 ? "  " : " ");
    text.Number(static_cast<unsigned long>(day));
    text.Put(" ");
    text.Number(static_cast<unsigned long>(second / 3600), 10, 2);
    text.Put(":");
    text.Number(static_cast<unsigned long>(second / 60 % 60), 10, 2);
    text.Put(":");
    text.Number(static_cast<unsigned long>(second % 60), 10, 2);
    text.Put(" ");
}

int ConnectSyslog() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, kLogPath, sizeof kLogPath);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void SendToSyslog(const Text& body) {
    int fd = g_syslogSocket.load(std::memory_order_relaxed);
    if (fd < 0) return;
    Text entry;
    entry.Put("<");
    entry.Number(LOG_DAEMON | LOG_CRIT);
    entry.Put(">");
    PutStamp(entry);
    entry.Put(g_ident);
    entry.Put("[");
    entry.Number(static_cast<unsigned long>(getpid()));
    entry.Put("]: ");
    entry.Put(body.Data());
    if (send(fd, entry.Data(), entry.Length(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    // The system log was restarted since: once more on a new socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    fd = ConnectSyslog();
    if (fd < 0) return;
    (void)!send(fd, entry.Data(), entry.Length(), MSG_DONTWAIT | MSG_NOSIGNAL);
    close(fd);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const CallSlot& slot = CurrentCallSlot();
    const bool inCall = slot.seq.load(std::memory_order_relaxed) & 1;
    Text body;
    body.Put("fatal signal ");
    body.Put(SignalName(sig));
    body.Put(" at address 0x");
    body.Number(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
    if (inCall) {
        const char* name = slot.name.load(std::memory_order_relaxed);
        const uint32_t entry = slot.entry.load(std::memory_order_relaxed);
        body.Put(" in plugin ");
        body.Put(name ? name : "?");
        body.Put(" ");
        body.Put(entry < kEntryCount ? kPluginEntryNames[entry] : "?");
    } else {
        body.Put(" in the core");
    }
    body.Put(" (thread ");
    body.Number(static_cast<unsigned long>(syscall(SYS_gettid)));
    body.Put(")");

    Text line;
    line.Put(body.Data());
    line.Put("\n");
    (void)!write(STDERR_FILENO, line.Data(), line.Length());
    SendToSyslog(body);

    // The default action: for a fault, when the instruction runs again on
    // return; for a signal that was sent, from the copy raised here, which
    // stays pending until the handler returns.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(sig, &defaultAction, nullptr);
    raise(sig);
    errno = savedErrno;
}

}  // namespace

void InstallCrashReport() {
    // The main thread's own; the delivery thread makes one for itself.
    static SignalStack* mainStack = new SignalStack;
    (void)mainStack;
    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaction(sig, &action, nullptr);
}

void SendCrashReportToSyslog(const char* ident) {
    const char* name = ident ? ident : "";
    strncpy(g_ident, name, sizeof g_ident - 1);
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) g_utcOffset = local.tm_gmtoff;
    const int fd = ConnectSyslog();
    const int previous = g_syslogSocket.exchange(fd);
    if (previous >= 0) close(previous);
}
