// Scratch directory, plugin copies, and the buses the benchmarks post to.
#include "bench/BenchEnvironment.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

#include <wx/filename.h>

#include "core/DVRCore.h"

namespace fs = std::filesystem;

namespace {

// Copies placed in each plugin folder, and also the exact number of counters StartCore requires
// from the core.
const int kSubscribers = 4;

// PluginName(1) gives "B1.so"; copying and loading both build their paths with it.
std::string PluginName(int number) {
    std::string name = "B";
    name += std::to_string(number);
    name += ".so";
    return name;
}

// The counters of a loaded copy of the plugin, or null.
BenchSubscriber* StateOf(void* library) {
    // A library without this symbol gives null: Prepare rejects such a copy, while StartCore
    // passes over it, so an extra plugin that lacks it does not upset the count of four.
    auto state =
        reinterpret_cast<BenchSubscriberStateFunction>(dlsym(library, BENCH_SUBSCRIBER_STATE));
    return state ? state() : nullptr;
}

int Index(BusKind kind) { return static_cast<int>(kind); }

}  // namespace

BenchEnvironment& BenchEnvironment::Get() {
    static BenchEnvironment environment;
    return environment;
}

// Works in a fixed order: scratch directory, plugin copies, plain buses, and the core last. A
// failure returns at once with what was made so far still in place; Finish copes with such a
// partial state.
bool BenchEnvironment::Prepare(const std::string& pluginPath, std::string* error) {
    std::string pattern = (fs::temp_directory_path() / "zovtar-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so pattern holds the real directory name
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        *error = "cannot make a scratch directory: " + std::string(strerror(errno));
        return false;
    }
    m_scratch = pattern;
    std::error_code failed;
    // Each subscriber needs a file of its own, because dlopen returns the same library, with the
    // same counters, when one file is opened twice. The two folders likewise keep the core's
    // counters apart from those of the plain buses.
    for (const char* dir : {"core/plugins", "baseline"}) {
        fs::path to = fs::path(m_scratch) / dir;
        fs::create_directories(to, failed);
        for (int n = 1; n <= kSubscribers && !failed; ++n)
            fs::copy_file(pluginPath, to / PluginName(n), failed);
    }
    if (failed) {
        *error = "cannot copy " + pluginPath + ": " + failed.message();
        return false;
    }
    // One more plugin for the core's bus alone, to measure what it costs there.
    if (const char* extra = getenv("ZOVTAR_BENCH_EXTRA_PLUGIN"); extra && *extra) {
        fs::copy_file(extra, fs::path(m_scratch) / "core/plugins" / fs::path(extra).filename(),
                      failed);
        if (failed) {
            *error = "cannot copy " + std::string(extra) + ": " + failed.message();
            return false;
        }
    }
    // Comes after the copying, so that a relative plugin path is still resolved against the
    // directory the program was started in.
    if (chdir(m_scratch.c_str()) != 0) {
        *error = "cannot enter " + m_scratch + ": " + strerror(errno);
        return false;
    }

    // The plain buses call the Write entries of copies loaded here.
    std::vector<PluginEntry> writes;
    std::vector<BenchSubscriber*> states;
    for (int n = 1; n <= kSubscribers; ++n) {
        std::string path = m_scratch + "/baseline/" + PluginName(n);
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            *error = "cannot load " + path + ": " + dlerror();
            return false;
        }
        // Recorded before the symbols are checked, so Finish closes the library even when the
        // check fails.
        m_baselineLibraries.push_back(library);
        auto write = reinterpret_cast<PluginEntry>(dlsym(library, "Write"));
        BenchSubscriber* state = StateOf(library);
        if (!write || !state) {
            *error = path + " is not the bench subscriber plugin";
            return false;
        }
        writes.push_back(write);
        states.push_back(state);
    }
    // Slot 0 gets one subscriber and slot 1 all four. The plain buses share these loaded copies,
    // so B1's counters serve both slots of every plain kind, and posting to two of these buses at
    // once would mix their counts.
    for (int many = 0; many < 2; ++many) {
        size_t count = many ? kSubscribers : 1;
        std::vector<PluginEntry> entries(writes.begin(), writes.begin() + count);
        std::vector<BenchSubscriber*> receivers(states.begin(), states.begin() + count);
        // These buses call their subscribers whatever the category.
        uint32_t categories = many ? BENCH_CATEGORY_ALL : BENCH_CATEGORY_FIRST;

        m_baseline[many] = std::make_unique<BaselineBus>(entries);
        BenchBus& plain = m_buses[Index(BusKind::kBaseline)][many];
        // The BenchBus only borrows its pointer; m_baseline owns the bus, and Finish clears both.
        plain.baseline = m_baseline[many].get();
        plain.categories = categories;
        plain.subscribers = receivers;

        m_inline[many] = std::make_unique<InlineBus>(entries);
        BenchBus& direct = m_buses[Index(BusKind::kInline)][many];
        direct.direct = m_inline[many].get();
        direct.categories = categories;
        direct.subscribers = receivers;

#ifdef ZOVTAR_BENCH_HAVE_ZMQ
        m_zmq[many] = std::make_unique<ZmqBus>(entries, kMaxPosters);
        if (!m_zmq[many]->Start(many ? "bench-zmq-4" : "bench-zmq-1", error)) return false;
        BenchBus& zmq = m_buses[Index(BusKind::kZmq)][many];
        zmq.zmq = m_zmq[many].get();
        zmq.categories = categories;
        zmq.subscribers = receivers;
#endif
#ifdef ZOVTAR_BENCH_HAVE_MPSC
        m_mpsc[many] = std::make_unique<MpscBus>(entries, kMaxPosters);
        BenchBus& mpsc = m_buses[Index(BusKind::kMpsc)][many];
        mpsc.mpsc = m_mpsc[many].get();
        mpsc.categories = categories;
        mpsc.subscribers = receivers;
#endif
    }
    return StartCore(error);
}

bool BenchEnvironment::StartCore(std::string* error) {
    std::string dir = m_scratch + "/core";
    // No file named Zovtar is created here; the path serves to place the core's home in the folder
    // whose plugins/ Prepare has filled.
    m_core = std::make_unique<DVRCore>(wxFileName(dir + "/Zovtar"));
    m_core->Start();
    // One core stands behind both entries, which differ only in their categories and in the
    // counters they list.
    BenchBus& all = m_buses[Index(BusKind::kCore)][1];
    BenchBus& first = m_buses[Index(BusKind::kCore)][0];
    all.categories = BENCH_CATEGORY_ALL;
    first.categories = BENCH_CATEGORY_FIRST;
    // Each loaded copy's counters, in the order the core delivers.
    for (const _PlugInInfo& plugin : m_core->Plugins()) {
        if (!plugin.library) continue;
        std::string path = dir + "/plugins/" + plugin.fileName.ToStdString();
        // RTLD_NOLOAD gives a handle only when the library is already loaded, so the counters
        // found are those of the core's own instance and not of a fresh load.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!library) continue;
        BenchSubscriber* state = StateOf(library);
        dlclose(library);  // The core's own reference keeps it loaded.
        if (!state) continue;
        all.subscribers.push_back(state);
        // The single subscriber is picked by its id, so its place in the core's plugin list does
        // not matter.
        if (state->id == BENCH_PLUGIN_ID_BASE + 1) first.subscribers.push_back(state);
    }
    if (all.subscribers.size() != kSubscribers || first.subscribers.size() != 1) {
        *error = "the core did not load the bench plugins from " + dir + "/plugins";
        return false;
    }
    return true;
}

// Tears down in dependency order: buses first, then the libraries whose code they call, then the
// files. A second call finds everything empty and does nothing.
void BenchEnvironment::Finish() {
    if (m_core) {
        m_core->Stop();
        m_core.reset();
    }
    // Destroying a BaselineBus delivers what is still queued, which calls Write entries, so the
    // libraries must stay loaded until this is done.
    for (auto& baseline : m_baseline) baseline.reset();
    for (auto& direct : m_inline) direct.reset();
#ifdef ZOVTAR_BENCH_HAVE_ZMQ
    for (auto& zmq : m_zmq) zmq.reset();
#endif
#ifdef ZOVTAR_BENCH_HAVE_MPSC
    for (auto& mpsc : m_mpsc) mpsc.reset();
#endif
    // These entries hold pointers to the destroyed buses and into the libraries about to be
    // closed.
    for (auto& kind : m_buses)
        for (BenchBus& bus : kind) bus = BenchBus{};
    for (void* library : m_baselineLibraries) dlclose(library);
    m_baselineLibraries.clear();
    if (!m_scratch.empty()) {
        std::error_code ignored;
        fs::remove_all(m_scratch, ignored);
        m_scratch.clear();
    }
}

const BenchBus& BenchEnvironment::Bus(BusKind kind, int subscribers) const {
    // Any count above 1 selects the slot with four subscribers: 2 and 4 give the same bus, 1 gives
    // the single one.
    return m_buses[Index(kind)][subscribers > 1 ? 1 : 0];
}

void BenchEnvironment::ResetCounters(const BenchBus& bus) {
    for (BenchSubscriber* subscriber : bus.subscribers) {
        // Saved because the memset clears the whole struct, and StartCore identifies a subscriber
        // by this id.
        uint32_t id = subscriber->id;
        memset(subscriber, 0, sizeof *subscriber);
        subscriber->id = id;
    }
    // The memset has switched recording off everywhere, so just the last subscriber in the list
    // records; with one subscriber, that is the only one.
    if (!bus.subscribers.empty()) bus.subscribers.back()->recording = 1;
}
