// Event bus benchmarks: the core's bus beside a plain bus and beside the bare
// payload copy, for 1 and 8 posters, 1 and 4 subscribers and three payload sizes.
//
// Each iteration is one post. A poster keeps at most `window` events in flight
// (256, or 1 for the unloaded latency): before posting it waits until the last
// subscriber has received all but window - 1 of its earlier events, and in its
// last iteration it waits for all of them, so the measured time covers the
// delivery of every event posted.
#include <malloc.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include "bench/BenchEnvironment.h"
#include "events/PayloadRefs.h"
#include "plugin/zovtar_plugin.h"

namespace {

const int kWindow = 256;
const double kMinTime = 0.2;  // Seconds per measured run.
const int kRepetitions = 5;   // Runs per cell; the figures are their median.
const int kPayloadSizes[] = {0, 1316, 65536};
const int kSubscriberCounts[] = {1, 4};
const int kPosterCounts[] = {1, 8};
// Posters' ModuleIds: any nonzero value other than a subscriber's.
const uint32_t kPosterIdBase = 0x00C00000u;
// glibc's starting thresholds for mapping and for giving memory back.
const int kMallocThreshold = 128 * 1024;

int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The value below which a fraction `q` of the recorded latencies lie.
double Percentile(const uint64_t* histogram, double q) {
    uint64_t total = 0;
    for (uint32_t b = 0; b < BENCH_LATENCY_BUCKETS; ++b) total += histogram[b];
    if (total == 0) return 0;
    uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * total)));
    uint64_t seen = 0;
    for (uint32_t b = 0; b < BENCH_LATENCY_BUCKETS; ++b) {
        seen += histogram[b];
        if (seen >= rank) return BenchLatencyValue(b);
    }
    return 0;
}

struct CorePoster {
    static bool Post(const BenchBus&, const PluginEvent& event) {
        EventResult result{sizeof result, EVENT_RESULT_VERSION, -99};
        FlatPluginEvent(&event, &result);
        return result.status == EVENT_STATUS_ACCEPTED;
    }
};

struct BaselinePoster {
    static bool Post(const BenchBus& bus, const PluginEvent& event) {
        return bus.baseline->Post(event);
    }
};

// Arguments: subscribers, payload bytes, events in flight per poster. One
// thread per poster.
template <BusKind kind, class Poster>
void BM_Bus(benchmark::State& state) {
    const BenchBus& bus = BenchEnvironment::Get().Bus(kind, static_cast<int>(state.range(0)));
    const size_t payloadSize = static_cast<size_t>(state.range(1));
    const uint64_t window = static_cast<uint64_t>(state.range(2));
    const uint32_t poster = static_cast<uint32_t>(state.thread_index());
    if (poster >= BENCH_MAX_POSTERS) {
        state.SkipWithError("too many posting threads");
        return;
    }
    // Before the start barrier, and every event of the previous run has
    // been delivered: nothing is in flight.
    if (poster == 0) BenchEnvironment::ResetCounters(bus);
    BenchSubscriber* last = bus.subscribers.back();
    const uint64_t* delivered = &last->delivered[poster].value;

    std::vector<uint8_t> payload(std::max<size_t>(payloadSize, 1), static_cast<uint8_t>(poster));
    PluginEvent event;
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = PLUGIN_EVENT_VERSION;
    event.payloadLength = static_cast<uint32_t>(payloadSize);
    event.payload = payloadSize ? payload.data() : nullptr;
    event.source = kPosterIdBase + poster;
    event.categories = bus.categories;
    event.code = BENCH_EVENT_CODE;
    BenchParams params{poster, 0, 0, 0};

    uint64_t sent = 0;
    int64_t postNs = 0;
    const uint64_t iterations = static_cast<uint64_t>(state.max_iterations);
    for (auto _ : state) {
        while (sent - __atomic_load_n(delivered, __ATOMIC_ACQUIRE) >= window) sched_yield();
        params.sequence = sent;
        int64_t before = NowNs();
        params.postedNs = before;
        memcpy(event.params, &params, sizeof params);
        bool accepted = Poster::Post(bus, event);
        postNs += NowNs() - before;
        if (!accepted) {
            state.SkipWithError("post refused");
            break;
        }
        if (++sent == iterations)
            while (__atomic_load_n(delivered, __ATOMIC_ACQUIRE) < sent) sched_yield();
    }
    if (sent == 0) return;

    using benchmark::Counter;
    state.counters["post_ns"] = Counter(static_cast<double>(postNs) / sent, Counter::kAvgThreads);
    state.counters["events/s"] = Counter(static_cast<double>(sent), Counter::kIsRate);
    if (poster != 0) return;
    // Past the end barrier: every poster has seen all its events delivered.
    const uint64_t expected = iterations * static_cast<uint64_t>(state.threads());
    for (BenchSubscriber* subscriber : bus.subscribers) {
        if (__atomic_load_n(&subscriber->writes.value, __ATOMIC_ACQUIRE) != expected) {
            state.SkipWithError("a subscriber missed events or got extra ones");
            return;
        }
    }
    state.counters["p50_ns"] = Percentile(last->latency, 0.50);
    state.counters["p99_ns"] = Percentile(last->latency, 0.99);
}

// The payload copy alone, as the floor of a post.
void BM_Memcpy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> from(size + 1, 1), to(size + 1);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), size);
        benchmark::ClobberMemory();
    }
}

// What the poster of either bus does for a payload: malloc, memcpy, free.
void BM_MallocCopyFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> from(size + 1, 1);
    for (auto _ : state) {
        void* copy = malloc(size);
        memcpy(copy, from.data(), size);
        benchmark::DoNotOptimize(copy);
        free(copy);
    }
}

// The payload reference table's work for one event delivered to `holders`
// plugins that do not keep it, alone on one thread: the core's hold, then a
// hold and a drop per plugin, then the core's drop.
void BM_PayloadRefsPass(benchmark::State& state) {
    const uint32_t holders = static_cast<uint32_t>(state.range(0));
    PayloadRefs refs;
    static const char payload[1] = {0};
    for (auto _ : state) {
        refs.Hold(payload, ZOVTAR_CORE_ID);
        for (uint32_t id = 1; id <= holders; ++id) {
            refs.Hold(payload, BENCH_PLUGIN_ID_BASE + id);
            refs.Drop(payload, BENCH_PLUGIN_ID_BASE + id);
        }
        benchmark::DoNotOptimize(refs.Drop(payload, ZOVTAR_CORE_ID));
    }
}

void RegisterCell(const char* name, void (*run)(benchmark::State&), int subscribers, int size,
                  int window, int posters) {
    benchmark::RegisterBenchmark(name, run)
        ->Args({subscribers, size, window})
        ->ArgNames({"subs", "payload", "window"})
        ->Threads(posters)
        ->UseRealTime()
        ->MinTime(kMinTime)
        ->Repetitions(kRepetitions)
        ->DisplayAggregatesOnly(true);
}

// Every cell of one bus; with one subscriber also the unloaded latency (one
// event in flight).
void RegisterBus(const char* name, void (*run)(benchmark::State&)) {
    for (int subscribers : kSubscriberCounts) {
        for (int size : kPayloadSizes)
            for (int posters : kPosterCounts)
                RegisterCell(name, run, subscribers, size, kWindow, posters);
    }
    for (int size : kPayloadSizes) RegisterCell(name, run, 1, size, 1, 1);
}

void RegisterReference(const char* name, void (*run)(benchmark::State&), const char* argName,
                       int arg) {
    benchmark::RegisterBenchmark(name, run)
        ->Arg(arg)
        ->ArgName(argName)
        ->MinTime(kMinTime)
        ->Repetitions(kRepetitions)
        ->DisplayAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    // Repetitions of all cells run in random order, so that a change of load
    // on the machine falls on the core and the plain bus alike. The same flag
    // given on the command line comes later and wins.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleave);
    args.push_back(nullptr);
    int count = argc + 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    // glibc raises its thresholds after the process frees a large mapped
    // block, and whether 64 KiB payload copies make it give memory back (and
    // fault it in again) at every free depends on them: pin them, so that no
    // figure depends on what ran before it. Its starting values, or the trim
    // threshold given in ZOVTAR_BENCH_TRIM_THRESHOLD (bytes).
    const char* trim = getenv("ZOVTAR_BENCH_TRIM_THRESHOLD");
    mallopt(M_MMAP_THRESHOLD, kMallocThreshold);
    mallopt(M_TRIM_THRESHOLD, trim ? atoi(trim) : kMallocThreshold);
    wxInitializer framework;
    if (!framework.IsOk()) {
        fprintf(stderr, "bus_bench: cannot initialise the framework\n");
        return 1;
    }
    const char* plugin = getenv("ZOVTAR_BENCH_PLUGIN");
    std::string error;
    BenchEnvironment& environment = BenchEnvironment::Get();
    if (!environment.Prepare(plugin ? plugin : ZOVTAR_BENCH_PLUGIN, &error)) {
        fprintf(stderr, "bus_bench: %s\n", error.c_str());
        environment.Finish();
        return 1;
    }
    RegisterBus("CoreBus", BM_Bus<BusKind::kCore, CorePoster>);
    RegisterBus("BaselineBus", BM_Bus<BusKind::kBaseline, BaselinePoster>);
    for (int size : kPayloadSizes) {
        RegisterReference("Memcpy", BM_Memcpy, "payload", size);
        if (size == 0) continue;  // Neither bus allocates for an empty payload.
        RegisterReference("MallocCopyFree", BM_MallocCopyFree, "payload", size);
    }
    for (int holders : kSubscriberCounts)
        RegisterReference("PayloadRefsPass", BM_PayloadRefsPass, "holders", holders);
    benchmark::RunSpecifiedBenchmarks();
    environment.Finish();
    benchmark::Shutdown();
    return 0;
}
