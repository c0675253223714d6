// Scratch directory, plugin copies, and switching between the core and the plain bus.
#include "bench/BenchEnvironment.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <wx/filename.h>

#include "core/DVRCore.h"

namespace fs = std::filesystem;

namespace {

const int kMaxSubscribers = 4;

std::string PluginName(int number) {
    std::string name = "B";
    name += std::to_string(number);
    name += ".so";
    return name;
}

// The counters of a library that is already loaded (by the core) or loaded here.
BenchSubscriber* StateOf(void* library) {
    auto state = reinterpret_cast<BenchSubscriberStateFunction>(
        dlsym(library, BENCH_SUBSCRIBER_STATE));
    return state ? state() : nullptr;
}

}  // namespace

BenchEnvironment& BenchEnvironment::Get() {
    static BenchEnvironment environment;
    return environment;
}

bool BenchEnvironment::Prepare(const std::string& pluginPath, std::string* error) {
    std::string pattern = (fs::temp_directory_path() / "zovtar-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        *error = "cannot make a scratch directory: " + std::string(strerror(errno));
        return false;
    }
    m_scratch = pattern;
    std::error_code failed;
    for (int count : {1, kMaxSubscribers}) {
        fs::path plugins = fs::path(m_scratch) / ("core" + std::to_string(count)) / "plugins";
        fs::create_directories(plugins, failed);
        for (int n = 1; n <= count && !failed; ++n)
            fs::copy_file(pluginPath, plugins / PluginName(n), failed);
    }
    fs::path baseline = fs::path(m_scratch) / "baseline";
    fs::create_directories(baseline, failed);
    for (int n = 1; n <= kMaxSubscribers && !failed; ++n)
        fs::copy_file(pluginPath, baseline / PluginName(n), failed);
    if (failed) {
        *error = "cannot copy " + pluginPath + ": " + failed.message();
        return false;
    }
    for (int n = 1; n <= kMaxSubscribers; ++n) {
        std::string path = (baseline / PluginName(n)).string();
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        BenchSubscriber* state = library ? StateOf(library) : nullptr;
        if (!state) {
            *error = "cannot load " + path + ": " + (library ? "no counters" : dlerror());
            return false;
        }
        m_baselineLibraries.push_back(library);
        m_baselineStates.push_back(state);
    }
    if (chdir(m_scratch.c_str()) != 0) {
        *error = "cannot enter " + m_scratch + ": " + strerror(errno);
        return false;
    }
    return true;
}

void BenchEnvironment::Finish() {
    StopBus();
    for (void* library : m_baselineLibraries) dlclose(library);
    m_baselineLibraries.clear();
    m_baselineStates.clear();
    if (!m_scratch.empty()) {
        std::error_code ignored;
        fs::remove_all(m_scratch, ignored);
        m_scratch.clear();
    }
}

void BenchEnvironment::StopBus() {
    if (m_core) {
        m_core->Stop();
        m_core.reset();
    }
    m_baseline.reset();
    m_subscribers.clear();
    m_subscriberCount = 0;
}

void BenchEnvironment::UseCore(int subscribers) {
    if (m_core && m_subscriberCount == subscribers) return;
    StopBus();
    std::string dir = m_scratch + "/core" + std::to_string(subscribers);
    m_core = std::make_unique<DVRCore>(wxFileName(dir + "/Zovtar"));
    m_core->Start();
    m_subscriberCount = subscribers;
    // Find each loaded copy's counters, in the order the core delivers.
    for (const _PlugInInfo& plugin : m_core->Plugins()) {
        if (!plugin.library) continue;
        std::string path = dir + "/plugins/" + plugin.fileName.ToStdString();
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!library) continue;
        m_subscribers.push_back(StateOf(library));
        dlclose(library);  // The core's own reference keeps it loaded.
    }
    if (m_subscribers.size() != static_cast<size_t>(subscribers) || !m_subscribers.back())
        throw std::runtime_error("the core did not load the bench plugins from " + dir);
}

void BenchEnvironment::UseBaseline(int subscribers) {
    if (m_baseline && m_subscriberCount == subscribers) return;
    StopBus();
    std::vector<PluginEntry> writes;
    for (int n = 0; n < subscribers; ++n) {
        writes.push_back(reinterpret_cast<PluginEntry>(dlsym(m_baselineLibraries[n], "Write")));
        m_subscribers.push_back(m_baselineStates[n]);
    }
    m_baseline = std::make_unique<BaselineBus>(std::move(writes));
    m_subscriberCount = subscribers;
}

void BenchEnvironment::ResetCounters() {
    for (BenchSubscriber* subscriber : m_subscribers) {
        uint32_t id = subscriber->id;
        memset(subscriber, 0, sizeof *subscriber);
        subscriber->id = id;
    }
    if (!m_subscribers.empty()) m_subscribers.back()->recording = 1;
}
