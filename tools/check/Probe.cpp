// One plugin library loaded and its Load called, as the core does, in a child process of its own.
#include "tools/check/Probe.h"

#include "tools/check/Sandbox.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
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
        zc::EndReport();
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
    if (!load) zc::EndReport();

    // The blocks exactly as the core fills them.
    HostDescriptor host = ZOVTAR_HOST_DESCRIPTOR_INIT(&g_coreStandIn, &FlatPluginEvent);
    PluginDescriptor descriptor = ZOVTAR_PLUGIN_DESCRIPTOR_INIT;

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
    zc::EndReport();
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

#define ZC_ENTRY_NAME(name, NAME) #name,
const char* const kEntryNames[kEntryCount] = {ZOVTAR_FOR_EACH_ENTRY(ZC_ENTRY_NAME)};
#undef ZC_ENTRY_NAME

ProbeResult Probe(const std::string& path, long long limitMillis) {
    ProbeResult probe;
    probe.path = path;
    const SandboxRun run = RunIsolated([&path](int out) { RunChild(path, out); }, limitMillis);
    probe.failure = run.failure;
    probe.isolation = run.isolation;
    if (!run.failure.empty()) return probe;
    Parse(run.report, probe);
    using Kind = WorkerEnd::Kind;
    switch (run.end.kind) {
        case Kind::kReported:
            probe.reported = true;
            break;
        case Kind::kExited:
            probe.exitCode = run.end.value;
            break;
        case Kind::kSignalled:
            probe.signal = run.end.value;
            break;
        case Kind::kStopped:
            probe.stopSignal = run.end.value;
            break;
        case Kind::kTimedOut:
            probe.timedOut = true;
            break;
        case Kind::kLost:
            probe.lost = true;
            break;
    }
    return probe;
}

}  // namespace zc
