// Fatal signal handler: one record per faulting thread, formatted on the
// stack and written with async-signal-safe calls only, then the default
// action.
#include "app/CrashReport.h"

#include <cxxabi.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <exception>
#include <typeinfo>

#include "base/SignalStack.h"
#include "core/CallWatch.h"
#include "core/CodeMap.h"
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

// The address of the instruction the thread was at, from the context the
// kernel saved; 0 where this build does not know the layout.
uintptr_t InstructionAddress(const void* context) {
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__arm__)
    return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// ", instruction in plugin P1.so+0x1139": the object noted as holding the
// faulting instruction.
void PutInstruction(Text& body, uintptr_t pc) {
    CodePlace place;
    if (!FindCode(pc, place)) {
        body.Put(", instruction at 0x");
        body.Number(pc, 16);
        body.Put(" in no object loaded");
        return;
    }
    body.Put(", instruction in ");
    switch (place.kind) {
        case CodeKind::kCore:
            body.Put("the core");
            break;
        case CodeKind::kPlugin:
            body.Put("plugin ");
            body.Put(place.name);
            break;
        case CodeKind::kLibrary:
            body.Put(place.name);
            break;
    }
    body.Put("+0x");
    body.Number(place.offset, 16);
    if (place.unloaded) body.Put(" (unloaded)");
}

// What the C++ runtime's terminate left for the record of the abort that
// follows on the same thread: the type of the exception that nothing caught
// and the plugin whose code threw it. Static TLS of the executable, read by
// the handler of the same thread.
struct Uncaught {
    bool noted;
    char type[96];       // Demangled where it could be; "" for none.
    const char* plugin;  // Null when no frame of a plugin was found.
    uintptr_t offset;    // Of the throwing frame in the plugin.
};
constinit thread_local Uncaught g_uncaught{};
std::terminate_handler g_previousTerminate = nullptr;  // Set before any thread.

// The first frame of a plugin on the stack, from the innermost out: the
// exception is still on its way when terminate runs, so the frames of the
// throw are still there. (ARM's exception tables mark the runtime's
// terminate as a frame that cannot be unwound: there the walk ends before
// them, and the record names the type alone.)
_Unwind_Reason_Code FindPluginFrame(_Unwind_Context* context, void*) {
    int beforeInstruction = 0;
    const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (!ip) return _URC_NO_REASON;
    // A return address points past its call: look up the call itself.
    CodePlace place;
    if (FindCode(beforeInstruction ? ip : ip - 1, place) && place.kind == CodeKind::kPlugin) {
        g_uncaught.plugin = place.name;
        g_uncaught.offset = place.offset;
        return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
}

// Notes what was thrown and from where, then lets the runtime's own handler
// say it and abort.
[[noreturn]] void OnTerminate() {
    Uncaught& note = g_uncaught;
    if (!note.noted) {
        note.noted = true;
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            int status = 0;
            char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
            const char* name = readable && status == 0 ? readable : type->name();
            strncpy(note.type, name, sizeof note.type - 1);
            free(readable);
        }
        _Unwind_Backtrace(&FindPluginFrame, nullptr);
    }
    if (g_previousTerminate) g_previousTerminate();
    abort();
}

// ", after an uncaught std::runtime_error thrown in plugin P1.so+0x1a2b"
void PutUncaught(Text& body) {
    const Uncaught& note = g_uncaught;
    if (!note.noted) return;
    body.Put(", after an uncaught ");
    body.Put(note.type[0] ? note.type : "exception");
    if (note.plugin) {
        body.Put(" thrown in plugin ");
        body.Put(note.plugin);
        body.Put("+0x");
        body.Number(note.offset, 16);
    }
}

// The thread's name as `ps -L` and `top -H` show it ("zv-delivery", "zv-r:recorder", or
// what a plugin's own thread inherited or chose), so the record can be matched
// with what the engineer saw. prctl is a plain system call, safe in the
// handler; bytes that are not printable ASCII are written as '?'.
void PutThreadName(Text& body) {
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') return;
    for (char& c : name)
        if (c != '\0' && (c < 0x20 || c > 0x7e)) c = '?';
    body.Put(" named ");
    body.Put(name);
}

// The one record of this thread's fatal signal.
void PutRecord(Text& body, int sig, const siginfo_t* info, const void* context) {
    body.Put("fatal signal ");
    body.Put(SignalName(sig));
    // A code of 0 or less: another process or this one sent it (kill,
    // raise, abort); si_addr then holds the sender's pid, not an address.
    const bool sent = !info || info->si_code <= 0;
    if (sent) {
        if (info) {
            body.Put(" sent by pid ");
            body.Number(static_cast<unsigned long>(info->si_pid));
            if (info->si_pid == getpid()) body.Put(" (this process)");
        } else {
            body.Put(" sent");
        }
    } else {
        body.Put(" at address 0x");
        body.Number(reinterpret_cast<uintptr_t>(info->si_addr), 16);
    }
    const CallSlot& slot = CurrentCallSlot();
    if (!StartedByCore()) {
        body.Put(" on a thread the core did not start");
    } else if (slot.seq.load(std::memory_order_relaxed) & 1) {
        const char* name = slot.name.load(std::memory_order_relaxed);
        const uint32_t entry = slot.entry.load(std::memory_order_relaxed);
        body.Put(" in plugin ");
        body.Put(name ? name : "?");
        body.Put(" ");
        body.Put(entry < kEntryCount ? kPluginEntryNames[entry] : "?");
    } else {
        body.Put(" in the core");
    }
    // Where a sent signal found the thread says nothing about the cause.
    if (!sent) PutInstruction(body, InstructionAddress(context));
    if (sig == SIGABRT) PutUncaught(body);
    body.Put(" (thread ");
    body.Number(static_cast<unsigned long>(syscall(SYS_gettid)));
    PutThreadName(body);
    body.Put(")");
}

// Threads between the entry of the handler and the end of their record, and
// entries so far; the thread that ends the process waits on both.
std::atomic<int> g_recording{0};
std::atomic<unsigned> g_entered{0};
std::atomic<bool> g_ending{false};

// Waits until no other thread is writing its record and none has come in for
// a short while, so that faults at about the same time all leave theirs; at
// most a few seconds, should a record be stuck in a write.
void WaitForOtherRecords() {
    const timespec step{0, 1000000};  // 1 ms
    const int kQuietSteps = 20;
    const int kMostSteps = 3000;
    unsigned seen = g_entered.load();
    int quiet = 0;
    for (int i = 0; i < kMostSteps && quiet < kQuietSteps; ++i) {
        nanosleep(&step, nullptr);
        const unsigned entered = g_entered.load();
        if (g_recording.load() == 0 && entered == seen) {
            ++quiet;
        } else {
            quiet = 0;
            seen = entered;
        }
    }
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    g_recording.fetch_add(1);
    g_entered.fetch_add(1);
    Text body;
    PutRecord(body, sig, info, context);
    Text line;
    line.Put(body.Data());
    line.Put("\n");
    (void)!write(STDERR_FILENO, line.Data(), line.Length());
    SendToSyslog(body);
    g_recording.fetch_sub(1);

    // One thread ends the process; any other with a record of its own waits
    // here for that, blocked in its handler.
    if (g_ending.exchange(true)) {
        for (;;) pause();
    }
    WaitForOtherRecords();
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
    // The main thread's mark and stack; every thread the core starts makes
    // its own.
    static CoreThreadScope* mainThread = new CoreThreadScope;
    (void)mainThread;
    // The executable and its libraries; the loader adds each plugin.
    NoteLoadedCode();
    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaction(sig, &action, nullptr);
    g_previousTerminate = std::set_terminate(&OnTerminate);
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
