// What the bus monitor costs the delivery thread while no client is
// connected: monitor.so's Write and IOCTL as the delivery thread calls them,
// and the core's look for a bus watcher on a control record, none being set.
//
//     monitor_bench [--benchmark_filter=...]     this build's monitor.so
//     MONITOR_PLUGINS=a.so:b.so monitor_bench    each of these, side by side
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "events/BusWatch.h"
#include "plugin/zovtar_plugin.h"

namespace {

// A monitor build under test, passed by value into the registered benchmarks. An entry left null
// means the library could not be loaded or lacks that symbol.
struct Plugin {
    std::string path;
    PluginEntry write = nullptr, ioctl = nullptr;
};

// Loads `path` without opening it: no socket, no thread, no client.
Plugin LoadPlugin(const std::string& path) {
    Plugin p{path};
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed load still returns the path with null entries, so the benchmark is registered and
    // reports the skip by name.
    if (!library) return p;
    void* write = dlsym(library, "Write");
    void* ioctl = dlsym(library, "IOCTL");
    // dlsym yields an object pointer; copying its bytes turns it into a function pointer without a
    // cast between the two kinds. The library handle is dropped without dlclose, so the entries
    // stay valid until the process ends.
    memcpy(&p.write, &write, sizeof write);
    memcpy(&p.ioctl, &ioctl, sizeof ioctl);
    return p;
}

void WriteNoClient(benchmark::State& state, Plugin plugin, uint32_t code, uint32_t length) {
    if (!plugin.write) {
        state.SkipWithError(("cannot load " + plugin.path).c_str());
        return;
    }
    // Payload and request are built once, outside the timed loop, and reused for each call, so no
    // allocation is measured. With length 0 the vector is empty and the request carries no bytes.
    std::vector<uint8_t> payload(length, 'x');
    WriteRequest request = ZOVTAR_WRITE_REQUEST_INIT;
    request.payloadLength = length;
    request.payload = payload.data();
    request.source = 0x00010003u;
    request.categories = code & EVENT_CODE_STREAM ? EVENT_CATEGORY_0 : EVENT_CATEGORY_3;
    request.code = code;
    WriteReply reply = ZOVTAR_WRITE_REPLY_INIT;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plugin.write(&request, &reply));
        // Makes the compiler assume memory was read and written, so the work of one call cannot be
        // merged with the next or dropped.
        benchmark::ClobberMemory();
    }
}

void BroadcastNoClient(benchmark::State& state, Plugin plugin) {
    if (!plugin.ioctl) {
        state.SkipWithError(("cannot load " + plugin.path).c_str());
        return;
    }
    static const char kSettings[] = "<?xml ?><Ulvo Delta=\"0\"><Memory ID=\"-2147483648\"/>";
    // The size is passed without the terminating zero.
    IoctlRequest request = ZOVTAR_IOCTL_BROADCAST_REQUEST_INIT(IOCTL_CODE_BROADCAST_OTHERS,
                                                               sizeof kSettings - 1, kSettings);
    IoctlReply reply = ZOVTAR_IOCTL_REPLY_INIT(IOCTL_CODE_BROADCAST_OTHERS);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plugin.ioctl(&request, &reply));
        benchmark::ClobberMemory();
    }
}

void ReleaseNoWatcher(benchmark::State& state) {
    PluginEvent release = ZOVTAR_PLUGIN_EVENT_INIT(0x00010004u, EVENT_RELEASE, 0);
    for (auto _ : state) {
        TellBusWatcher(release);
        benchmark::ClobberMemory();
    }
}

int Register() {
    std::vector<std::string> paths;
    const char* given = getenv("MONITOR_PLUGINS");
    std::string list = given && *given ? given : ZOVTAR_MONITOR_PLUGIN;
    // Splits at colons and skips empty parts. For "a.so:b.so" (size 9) the first part ends at 4,
    // the next starts at 5; find then returns npos, which min turns into 9, and at becomes 10,
    // ending the loop.
    for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(':', at), list.size());
        if (end > at) paths.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    for (const std::string& path : paths) {
        const Plugin plugin = LoadPlugin(path);
        benchmark::RegisterBenchmark(("Write/stream-1316/" + path).c_str(), WriteNoClient, plugin,
                                     0x01000020u, 1316u);
        benchmark::RegisterBenchmark(("Write/event-0/" + path).c_str(), WriteNoClient, plugin,
                                     0x00001001u, 0u);
        benchmark::RegisterBenchmark(("IOCTL/broadcast/" + path).c_str(), BroadcastNoClient,
                                     plugin);
    }
    benchmark::RegisterBenchmark("Core/release-no-watcher", ReleaseNoWatcher);
    return 0;
}

// Initialising this constant runs Register before main, so the benchmarks exist by the time
// BENCHMARK_MAIN applies the filter and runs them.
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
