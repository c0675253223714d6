// One plugin library loaded and its Load called, as the core does, in a child process of its own.
#include "tools/check/Probe.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>

namespace {

// What plugins get as the core: an object nobody reads, and the poster.
struct CoreStandIn {
    char unused = 0;
} g_coreStandIn;

std::atomic<unsigned> g_posts{0};
std::atomic<unsigned> g_requests{0};
std::atomic<unsigned> g_nullPosts{0};

long long NowMillis() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Writes one line to the parent; the child has nothing else to say it with.
void Say(int out, const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string Hex(const void* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

bool Unhex(const std::string& hex, void* data, size_t size) {
    if (hex.size() != 2 * size) return false;
    auto* bytes = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        unsigned value = 0;
        if (sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return true;
}

[[noreturn]] void RunChild(const std::string& path, int out) {
    // The plugin's own output must not mix with the report.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // A fault in the plugin ends this process with its signal, whatever
    // handlers the checker was started with.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    // The exact file, as the core opens its own full paths: a name without a
    // slash would send the loader searching its library path.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        std::string text = error ? error : "unknown error";
        for (char& c : text)
            if (c == '\n') c = ' ';
        Say(out, "open-error " + text);
        _exit(0);
    }
    Say(out, "opened");
    struct link_map* self = nullptr;
    dlinfo(library, RTLD_DI_LINKMAP, &self);
    PluginEntry load = nullptr;
    for (int i = 0; i < zc::kEntryCount; ++i) {
        void* symbol = dlsym(library, zc::kEntryNames[i]);
        if (!symbol) continue;
        if (i == zc::kLoad) load = reinterpret_cast<PluginEntry>(symbol);
        Dl_info info{};
        struct link_map* owner = nullptr;
        std::string where;
        if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) && owner &&
            owner != self)
            where = info.dli_fname ? info.dli_fname : "another object";
        Say(out, "entry " + std::to_string(i) + (where.empty() ? "" : " " + where));
    }
    if (!load) _exit(0);

    // The blocks exactly as the core fills them.
    HostDescriptor host{};
    host.size = sizeof host;
    host.version = HOST_DESCRIPTOR_VERSION;
    host.core = &g_coreStandIn;
    host.postEvent = &FlatPluginEvent;
    PluginDescriptor descriptor;
    memset(&descriptor, 0, sizeof descriptor);
    descriptor.size = sizeof descriptor;
    descriptor.version = PLUGIN_DESCRIPTOR_VERSION;

    Say(out, "calling");
    const long long before = NowMillis();
    const int32_t result = load(&host, &descriptor);
    const long long after = NowMillis();
    std::ostringstream line;
    line << "returned " << result << ' ' << (after - before) << ' ' << g_posts.load() << ' '
         << g_requests.load() << ' ' << g_nullPosts.load() << ' '
         << Hex(&descriptor, sizeof descriptor);
    Say(out, line.str());
    // Threads the plugin started end with the process; nothing is unloaded.
    _exit(0);
}

void Parse(const std::string& text, zc::ProbeResult& probe) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "open-error") {
            probe.openError = line.substr(kind.size() + 1);
        } else if (kind == "opened") {
            probe.stage = zc::Stage::kOpened;
        } else if (kind == "entry") {
            int index = -1;
            words >> index;
            if (index < 0 || index >= zc::kEntryCount) continue;
            probe.entries[index] = true;
            std::string owner;
            std::getline(words >> std::ws, owner);
            probe.entryOwner[index] = owner;
        } else if (kind == "calling") {
            probe.stage = zc::Stage::kInLoad;
        } else if (kind == "returned") {
            std::string hex;
            words >> probe.result >> probe.loadMillis >> probe.posts >> probe.requests >>
                probe.nullPosts >> hex;
            if (words && Unhex(hex, &probe.descriptor, sizeof probe.descriptor))
                probe.stage = zc::Stage::kReturned;
        }
    }
}

// True once the child has ended; it is left unreaped.
bool Ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace

// Stand-ins for what the core's executable exports to plugins.
extern "C" {
__attribute__((visibility("default"))) void* g_pDVRCore = &g_coreStandIn;

__attribute__((visibility("default"))) int32_t FlatPluginEvent(const PluginEvent* event,
                                                               EventResult* result) {
    if (!result || !event) {
        g_nullPosts.fetch_add(1, std::memory_order_relaxed);
        if (result) result->status = EVENT_STATUS_BAD_ARGUMENT;
        return 0;
    }
    PluginEvent copy;
    memcpy(&copy, event, sizeof copy);  // As the core reads it: all of it, once.
    g_posts.fetch_add(1, std::memory_order_relaxed);
    if (copy.source == 0 && copy.categories != EVENT_RELEASE)
        g_requests.fetch_add(1, std::memory_order_relaxed);
    result->status = EVENT_STATUS_ACCEPTED;
    return 0;
}
}

namespace zc {

const char* const kEntryNames[kEntryCount] = {"Load", "Unload", "Open", "Close",
                                              "Read", "Write",  "Seek", "IOCTL"};

ProbeResult Probe(const std::string& path, long long limitMillis) {
    ProbeResult probe;
    probe.path = path;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        probe.failure = std::string("pipe: ") + strerror(errno);
        return probe;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        probe.failure = std::string("fork: ") + strerror(errno);
        close(channel[0]);
        close(channel[1]);
        return probe;
    }
    if (pid == 0) {
        close(channel[0]);
        setpgid(0, 0);  // Its own group: whatever it starts is stopped with it.
        RunChild(path, channel[1]);
    }
    close(channel[1]);
    setpgid(pid, pid);

    const long long deadline = NowMillis() + limitMillis;
    std::string text;
    bool ended = false;
    for (;;) {
        const long long left = deadline - NowMillis();
        if (left <= 0) break;
        struct pollfd wait = {channel[0], POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(std::min(left, 1000LL)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // The child is done (or a descendant closed its copy).
        text.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    // The pipe can close before the child ends, and a process the plugin
    // started can hold it open after: wait for the child itself, to the same limit.
    for (;;) {
        if (Ended(pid)) {
            ended = true;
            break;
        }
        if (NowMillis() >= deadline) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Parse(text, probe);
    if (!ended) {
        probe.timedOut = true;
    } else if (WIFSIGNALED(status)) {
        probe.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        probe.exitCode = WEXITSTATUS(status);
    }
    return probe;
}

}  // namespace zc
