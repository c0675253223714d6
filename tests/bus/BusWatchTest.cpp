// The bus watcher on its own: who may set and clear it, what it is told, and
// that a clear waits for the calls still inside the old watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "events/BusWatch.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_calls{0};
std::atomic<uint32_t> g_lastRequest{0};

void Counting(const PluginEvent* event) {
    g_calls.fetch_add(1);
    g_lastRequest.store(event->requestId);
}
void Other(const PluginEvent*) {}

TEST(BusWatch, ExchangesOnlyFromTheWatcherThatIsThere) {
    struct Step {
        ZovtarBusWatcher watcher, previous;
        int32_t result;
    };
    const Step steps[] = {
        {nullptr, Counting, -1},  // nothing to clear
        {Counting, nullptr, 0},   // set
        {Other, nullptr, -1},     // one at a time
        {nullptr, Other, -1},     // only the one set is cleared
        {Other, Counting, 0},     // handed over
        {nullptr, Other, 0},      // cleared
        {nullptr, nullptr, 0},    // nothing for nothing
    };
    for (const Step& step : steps)
        EXPECT_EQ(zovtar_bus_watch(step.watcher, step.previous), step.result);
}

TEST(BusWatch, TellsTheWatcherWhileItIsSet) {
    PluginEvent cancel{};
    cancel.categories = EVENT_CANCEL;
    cancel.requestId = 41;
    g_calls = 0;
    TellBusWatcher(cancel);
    EXPECT_EQ(g_calls.load(), 0);
    ASSERT_EQ(zovtar_bus_watch(Counting, nullptr), 0);
    TellBusWatcher(cancel);
    cancel.requestId = 42;
    TellBusWatcher(cancel);
    ASSERT_EQ(zovtar_bus_watch(nullptr, Counting), 0);
    TellBusWatcher(cancel);
    EXPECT_EQ(g_calls.load(), 2);
    EXPECT_EQ(g_lastRequest.load(), 42u);
}

std::atomic<bool> g_inside{false}, g_letGo{false};
std::atomic<int> g_order{0};
int g_leftAt = 0;
std::atomic<int32_t> g_clearInside{1};

void Holding(const PluginEvent*) {
    // From inside, a clear would wait for itself: it is refused.
    g_clearInside = zovtar_bus_watch(nullptr, Holding);
    g_inside = true;
    while (!g_letGo) std::this_thread::yield();
    g_leftAt = ++g_order;
}

// The library of the old watcher may go once the clear returns: no call is
// inside it any more. Judged by the order of the leave and the return.
TEST(BusWatch, AClearReturnsOnceNoCallIsInsideTheOldWatcher) {
    ASSERT_EQ(zovtar_bus_watch(Holding, nullptr), 0);
    std::thread poster([] {
        PluginEvent release{};
        release.categories = EVENT_RELEASE;
        TellBusWatcher(release);
    });
    while (!g_inside) std::this_thread::yield();
    EXPECT_EQ(g_clearInside.load(), -1);
    int clearedAt = 0;
    std::thread clearer([&] {
        EXPECT_EQ(zovtar_bus_watch(nullptr, Holding), 0);
        clearedAt = ++g_order;
    });
    // Time for a clear that does not wait to come back first.
    std::this_thread::sleep_for(50ms);
    g_letGo = true;
    poster.join();
    clearer.join();
    EXPECT_LT(g_leftAt, clearedAt) << "the clear returned while a call was inside the watcher";
}

}  // namespace
