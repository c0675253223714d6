// The watcher of the bus's control records and the function that sets it, exported for plugins.
#include "events/BusWatch.h"

#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

// The watcher, set and cleared only through zovtar_bus_watch's exchange.
std::atomic<ZovtarBusWatcher> g_watcher{nullptr};
// Posting threads inside TellBusWatcher past its first look: a clear waits
// until none is left, so that the library of the old watcher may go.
std::atomic<uint32_t> g_inside{0};
// The calling thread is inside the watcher: it must not wait for itself.
thread_local bool t_inWatcher = false;

}  // namespace

void TellBusWatcher(const PluginEvent& event) {
    // Relaxed: a post that misses a watcher being set now is one from before
    // the watcher asked; the sequentially consistent pair below is what a
    // clear relies on.
    if (!g_watcher.load(std::memory_order_relaxed)) return;
    g_inside.fetch_add(1, std::memory_order_seq_cst);
    if (ZovtarBusWatcher watcher = g_watcher.load(std::memory_order_seq_cst)) {
        t_inWatcher = true;
        watcher(&event);
        t_inWatcher = false;
    }
    g_inside.fetch_sub(1, std::memory_order_release);
}

// Sets the watcher from `previous` to `watcher` when it is `previous`; after
// a clear (a null `watcher`) it returns once no thread is inside the old one
// any more, sleeping meanwhile. 0 on success; -1 when the watcher was another
// or when called from inside the watcher (it would wait for itself).
extern "C" ZOVTAR_VISIBLE int32_t zovtar_bus_watch(ZovtarBusWatcher watcher,
                                                   ZovtarBusWatcher previous) {
    if (t_inWatcher) return -1;
    ZovtarBusWatcher expected = previous;
    if (!g_watcher.compare_exchange_strong(expected, watcher, std::memory_order_seq_cst)) return -1;
    if (!previous || watcher) return 0;
    // Each thread inside incremented before it looked again: once the count
    // reads 0 after the exchange, every later look sees the new value.
    while (g_inside.load(std::memory_order_seq_cst) != 0) {
        const struct timespec pause = {0, 100000};
        nanosleep(&pause, nullptr);
    }
    return 0;
}
