// Event bus benchmarks: the core's bus beside a plain bus, ZeroMQ and the
// floors (the same work on one thread, the payload copy, a thread wake-up),
// for 1 and 4 posters, 1 and 4 subscribers and three payload sizes.
//
// Each iteration is one post. A poster runs in one of three modes:
// - window 256: at most 256 events in flight; when it has 256, it sleeps
//   until half of them have been delivered to the last subscriber;
// - unthrottled (window 0): no window, but at most 64 MiB of copies
//   (65536 events) in flight, so memory stays bounded;
// - paced (pace_us 100): one post every 100 µs, so each post finds the bus
//   idle: the latency is the bus's own, mostly waking its thread.
// In its last iteration a poster sleeps until all its events have been
// delivered, so the time covers the delivery of every event posted.
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <wx/init.h>
#include <benchmark/benchmark.h>

#include "base/IdleSpin.h"  // CpuRelax
#include "bench/BenchEnvironment.h"
#include "plugin/zovtar_plugin.h"

namespace {

const int kWindow = 256;
const int kPaceUs = 100;
// Seconds per measured run and runs per cell (the figures are their median),
// unless ZOVTAR_BENCH_MIN_TIME and ZOVTAR_BENCH_REPETITIONS say otherwise.
const double kMinTime = 0.12;
const int kRepetitions = 5;
double g_minTime = kMinTime;
int g_repetitions = kRepetitions;
const int kPayloadSizes[] = {0, 1316, 65536};
const int kSubscriberCounts[] = {1, 4};
const int kPosterCounts[] = {1, kMaxPosters};
// Unthrottled posters: what may be in flight per poster.
const uint64_t kUnthrottledBytes = 64ull << 20;
const uint64_t kUnthrottledEvents = 65536;
// Posters' ModuleIds: any nonzero value other than a subscriber's.
const uint32_t kPosterIdBase = 0x00C00000u;
// glibc's starting thresholds for mapping and for giving memory back.
const int kMallocThreshold = 128 * 1024;

int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// CPU time of every thread of the process: posters, the bus's own threads,
// the core's scheduler.
int64_t ProcessCpuNs() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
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

// What the posters of one run share. Reset by poster 0 before the start
// barrier, which orders it before every other poster's first use.
struct RunShared {
    int64_t startWallNs = 0;  // Poster 0, in its first iteration.
    int64_t startCpuNs = 0;
    std::atomic<int64_t> postNs{0};  // Summed over posters as they finish.
    std::atomic<int> finished{0};
    std::mutex postLock;
    uint64_t postTimes[BENCH_LATENCY_BUCKETS];  // Guarded by postLock: every post call's time.
};
RunShared g_run;

struct CorePoster {
    static bool Post(const BenchBus&, uint32_t, const PluginEvent& event) {
        EventResult result = ZOVTAR_EVENT_RESULT_INIT;
        result.status = -99;
        FlatPluginEvent(&event, &result);
        return result.status == EVENT_STATUS_ACCEPTED;
    }
};

struct BaselinePoster {
    static bool Post(const BenchBus& bus, uint32_t, const PluginEvent& event) {
        return bus.baseline->Post(event);
    }
};

struct InlinePoster {
    static bool Post(const BenchBus& bus, uint32_t, const PluginEvent& event) {
        return bus.direct->Post(event);
    }
};

#ifdef ZOVTAR_BENCH_HAVE_MPSC
struct MpscPoster {
    static bool Post(const BenchBus& bus, uint32_t poster, const PluginEvent& event) {
        return bus.mpsc->Post(poster, event);
    }
};
#endif

#ifdef ZOVTAR_BENCH_HAVE_ZMQ
struct ZmqPoster {
    static bool Post(const BenchBus& bus, uint32_t poster, const PluginEvent& event) {
        return bus.zmq->Post(poster, event);
    }
};
#endif

// Arguments: subscribers, payload bytes, window (0: unthrottled), pace in
// µs (0: as fast as the window allows). One thread per poster.
template <BusKind kind, class Poster>
void BM_Bus(benchmark::State& state) {
    const BenchBus& bus = BenchEnvironment::Get().Bus(kind, static_cast<int>(state.range(0)));
    const size_t payloadSize = static_cast<size_t>(state.range(1));
    const uint64_t window = static_cast<uint64_t>(state.range(2));
    const int64_t paceNs = state.range(3) * 1000;
    const uint32_t poster = static_cast<uint32_t>(state.thread_index());
    const int posters = state.threads();
    if (poster >= kMaxPosters) {
        state.SkipWithError("too many posting threads");
        return;
    }
    // Before the start barrier, and every event of the previous run has
    // been delivered: nothing is in flight.
    if (poster == 0) {
        BenchEnvironment::ResetCounters(bus);
        g_run.postNs = 0;
        g_run.finished = 0;
        memset(g_run.postTimes, 0, sizeof g_run.postTimes);
    }
    std::vector<uint64_t> postTimes(BENCH_LATENCY_BUCKETS);
    BenchSubscriber* last = bus.subscribers.back();
    const uint64_t* delivered = &last->delivered[poster].value;
    const uint64_t limit =
        window
            ? window
            : std::min(kUnthrottledEvents, kUnthrottledBytes / (payloadSize + sizeof(PluginEvent)));
    const uint64_t resume = limit / 2;  // In flight when a waiting poster goes on.

    std::vector<uint8_t> payload(std::max<size_t>(payloadSize, 1), static_cast<uint8_t>(poster));
    PluginEvent event =
        ZOVTAR_PLUGIN_EVENT_INIT(kPosterIdBase + poster, bus.categories, BENCH_EVENT_CODE);
    event.payloadLength = static_cast<uint32_t>(payloadSize);
    event.payload = payloadSize ? payload.data() : nullptr;
    BenchParams params{poster, 0, 0, 0};

    // Timed sleeps of this thread end when asked, not up to 50 µs later.
    if (paceNs) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    uint64_t sent = 0;
    int64_t postNs = 0;
    int64_t nextPost = 0;
    const uint64_t iterations = static_cast<uint64_t>(state.max_iterations);
    for (auto _ : state) {
        if (sent == 0) {
            int64_t now = NowNs();
            if (poster == 0) {
                g_run.startWallNs = now;
                g_run.startCpuNs = ProcessCpuNs();
            }
            // Paced posters spread over the period, so they never post together.
            nextPost = now + paceNs * poster / posters;
        }
        if (paceNs) {
            int64_t now = NowNs();
            if (now > nextPost + paceNs) nextPost = now;  // Fell behind: no burst.
            timespec until = {static_cast<time_t>(nextPost / 1000000000),
                              static_cast<long>(nextPost % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
            nextPost += paceNs;
        } else if (sent - __atomic_load_n(delivered, __ATOMIC_ACQUIRE) >= limit) {
            BenchWaitDelivered(last, poster, sent - resume);
        }
        params.sequence = sent;
        int64_t before = NowNs();
        params.postedNs = before;
        memcpy(event.params, &params, sizeof params);
        bool accepted = Poster::Post(bus, poster, event);
        const int64_t took = NowNs() - before;
        postNs += took;
        ++postTimes[BenchLatencyBucket(static_cast<uint64_t>(took))];
        if (!accepted) {
            state.SkipWithError("post refused");
            break;
        }
        if (++sent == iterations) BenchWaitDelivered(last, poster, sent);
    }
    g_run.postNs += postNs;
    {
        std::lock_guard<std::mutex> lock(g_run.postLock);
        for (uint32_t b = 0; b < BENCH_LATENCY_BUCKETS; ++b) g_run.postTimes[b] += postTimes[b];
    }
    // The last poster to finish reports for the run: every event of every
    // poster has reached every subscriber by then.
    if (g_run.finished.fetch_add(1) + 1 != posters || sent == 0) return;
    const int64_t wallNs = NowNs() - g_run.startWallNs;
    const int64_t cpuNs = ProcessCpuNs() - g_run.startCpuNs;
    const uint64_t expected = iterations * static_cast<uint64_t>(posters);
    for (BenchSubscriber* subscriber : bus.subscribers) {
        if (__atomic_load_n(&subscriber->writes.value, __ATOMIC_ACQUIRE) != expected) {
            state.SkipWithError("a subscriber missed events or got extra ones");
            return;
        }
    }
    const double events = static_cast<double>(expected);
    const double seconds = static_cast<double>(wallNs) / 1e9;
    // Set by this thread alone, so the sum over threads is this value.
    state.counters["events/s"] = events / seconds;
    state.counters["MB/s"] = events * static_cast<double>(payloadSize) / seconds / 1e6;
    state.counters["cpu_ns"] = static_cast<double>(cpuNs) / events;
    state.counters["cores"] = static_cast<double>(cpuNs) / static_cast<double>(wallNs);
    state.counters["post_ns"] = static_cast<double>(g_run.postNs.load()) / events;
    state.counters["post_p50_ns"] = Percentile(g_run.postTimes, 0.50);
    state.counters["post_p99_ns"] = Percentile(g_run.postTimes, 0.99);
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

// What the poster of every bus does for a payload: malloc, memcpy, free.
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

// The floor of an idle bus's latency: one thread sleeps on a futex, another
// wakes it once every 100 µs, as a paced poster wakes a sleeping delivery
// thread. The latency is from the store before the wake to the woken thread
// running; the CPU per wake includes the waker's own timed sleep (compare
// the paced InlineFloor cells, which have that sleep alone).
struct SleepWake {
    alignas(64) std::atomic<uint32_t> word{0};    // Number of the latest wake.
    alignas(64) std::atomic<uint32_t> seen{0};    // Wakes the sleeper has recorded.
    alignas(64) std::atomic<int64_t> stampNs{0};  // Written before each store of `word`.
    uint64_t latency[BENCH_LATENCY_BUCKETS];      // Sleeper only, until `seen` is read.
    int64_t startCpuNs = 0;
    int64_t startWallNs = 0;
};
SleepWake g_sleepWake;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// Thread 0 wakes, thread 1 sleeps.
void BM_FutexWake(benchmark::State& state) {
    SleepWake& w = g_sleepWake;
    const bool waker = state.thread_index() == 0;
    if (waker) {
        w.word = 0;
        w.seen = 0;
        memset(w.latency, 0, sizeof w.latency);
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    const int64_t paceNs = int64_t{kPaceUs} * 1000;
    uint32_t round = 0;
    int64_t next = 0;
    for (auto _ : state) {
        ++round;
        if (waker) {
            if (round == 1) {
                w.startCpuNs = ProcessCpuNs();
                w.startWallNs = NowNs();
                next = w.startWallNs + paceNs;
            }
            timespec until = {static_cast<time_t>(next / 1000000000),
                              static_cast<long>(next % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
            next += paceNs;
            w.stampNs.store(NowNs(), std::memory_order_relaxed);
            w.word.store(round, std::memory_order_release);
            Futex(&w.word, FUTEX_WAKE_PRIVATE, 1);
        } else {
            // At least this round: a sleeper more than a period late catches up.
            for (uint32_t now; (now = w.word.load(std::memory_order_acquire)) < round;)
                Futex(&w.word, FUTEX_WAIT_PRIVATE, now);
            const int64_t ns = NowNs() - w.stampNs.load(std::memory_order_relaxed);
            ++w.latency[BenchLatencyBucket(static_cast<uint64_t>(std::max<int64_t>(ns, 0)))];
            w.seen.store(round, std::memory_order_release);
        }
    }
    if (!waker || round == 0) return;
    while (w.seen.load(std::memory_order_acquire) < round) sched_yield();
    state.counters["cpu_ns"] = static_cast<double>(ProcessCpuNs() - w.startCpuNs) / round;
    state.counters["p50_ns"] = Percentile(w.latency, 0.50);
    state.counters["p99_ns"] = Percentile(w.latency, 0.99);
}

// The floor of every hand-off between two threads: one cache line's round
// trip between the first two processors the process may run on, thread 0 on
// the first, thread 1 on the second. Every bus moves several lines from its
// posters to its delivering thread and back per event, so this sets their
// pace. On a virtual machine it changes with where the host puts the two
// processors: their minimum and maximum over a run tell which placements
// the run had.
cpu_set_t g_processCpus;  // The process's processors, read in main.

struct alignas(64) LineRoundTrip {
    std::atomic<uint64_t> word{0};
    int64_t startNs = 0;  // Thread 0 only.
    // A thread could not be pinned: both skip, since the other would wait
    // for it forever. Set before the start barrier, read after it.
    std::atomic<bool> unpinned{false};
};
LineRoundTrip g_lineTrip;

// Pins the calling thread to the `nth` processor of the process; false when
// it has no such processor.
bool PinToProcessCpu(int nth) {
    int seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &g_processCpus) || seen++ != nth) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    return false;
}

void BM_LineRoundTrip(benchmark::State& state) {
    LineRoundTrip& trip = g_lineTrip;
    const bool first = state.thread_index() == 0;
    if (first) trip.word.store(0, std::memory_order_relaxed);
    // Thread 0 is the main thread of the bench: it gets its processors back.
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    if (!PinToProcessCpu(first ? 0 : 1)) trip.unpinned.store(true);
    uint64_t round = 0;
    for (auto _ : state) {
        if (trip.unpinned.load()) {
            // A spin on one processor would wait for the scheduler, not for
            // the line.
            state.SkipWithError("cannot pin a thread to each of two processors");
            break;
        }
        if (first && round == 0) trip.startNs = NowNs();
        const uint64_t mine = 2 * round + (first ? 1 : 2);
        if (first) trip.word.store(mine, std::memory_order_release);
        while (trip.word.load(std::memory_order_acquire) != (first ? mine + 1 : mine - 1))
            CpuRelax();
        if (!first) trip.word.store(mine, std::memory_order_release);
        ++round;
    }
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    if (first && round)
        state.counters["round_trip_ns"] = static_cast<double>(NowNs() - trip.startNs) / round;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

benchmark::internal::Benchmark* Repeated(benchmark::internal::Benchmark* b) {
    return b->MinTime(g_minTime)
        ->Repetitions(g_repetitions)
        ->ComputeStatistics("min", Min)
        ->ComputeStatistics("max", Max)
        ->DisplayAggregatesOnly(true);
}

void RegisterCell(const char* name, void (*run)(benchmark::State&), int subscribers, int size,
                  int window, int pace, int posters) {
    Repeated(benchmark::RegisterBenchmark(name, run)
                 ->Args({subscribers, size, window, pace})
                 ->ArgNames({"subs", "payload", "window", "pace_us"})
                 ->Threads(posters)
                 ->UseRealTime());
}

// Every cell of one bus: posters × subscribers × payload in each mode.
void RegisterBus(const char* name, void (*run)(benchmark::State&)) {
    for (int posters : kPosterCounts)
        for (int subscribers : kSubscriberCounts)
            for (int size : kPayloadSizes) {
                RegisterCell(name, run, subscribers, size, kWindow, 0, posters);
                RegisterCell(name, run, subscribers, size, 0, 0, posters);
                RegisterCell(name, run, subscribers, size, kWindow, kPaceUs, posters);
            }
}

void RegisterReference(const char* name, void (*run)(benchmark::State&), const char* argName,
                       int arg) {
    Repeated(benchmark::RegisterBenchmark(name, run)->Arg(arg)->ArgName(argName));
}

}  // namespace

int main(int argc, char** argv) {
    // The processors given to the bench (taskset), before any thread is pinned.
    sched_getaffinity(0, sizeof g_processCpus, &g_processCpus);
    // Repetitions of all cells run in random order, so that a change of load
    // on the machine falls on every bus alike. The same flag given on the
    // command line comes later and wins.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    // The bench works in a scratch directory of its own (BenchEnvironment),
    // and the output file is opened after it moved there: a relative path
    // is taken from the directory it was started in.
    static const char kOut[] = "--benchmark_out=";
    std::vector<std::string> outs;
    outs.reserve(args.size());
    char here[4096];
    for (char*& arg : args) {
        if (strncmp(arg, kOut, sizeof kOut - 1) != 0 || arg[sizeof kOut - 1] == '/') continue;
        if (!getcwd(here, sizeof here)) {
            fprintf(stderr, "bus_bench: cannot read the current directory for %s\n", arg);
            return 1;
        }
        outs.push_back(std::string(kOut) + here + "/" + (arg + sizeof kOut - 1));
        arg = outs.back().data();
    }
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
    // Longer runs and more of them for figures that a few runs do not
    // decide, such as the p99 of the paced cells.
    if (const char* minTime = getenv("ZOVTAR_BENCH_MIN_TIME")) {
        g_minTime = atof(minTime);
        if (!(g_minTime > 0)) {
            fprintf(stderr,
                    "bus_bench: ZOVTAR_BENCH_MIN_TIME must be a positive number of seconds\n");
            return 1;
        }
    }
    if (const char* repetitions = getenv("ZOVTAR_BENCH_REPETITIONS")) {
        g_repetitions = atoi(repetitions);
        if (g_repetitions < 1) {
            fprintf(stderr, "bus_bench: ZOVTAR_BENCH_REPETITIONS must be a whole number from 1\n");
            return 1;
        }
    }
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
#ifdef ZOVTAR_BENCH_HAVE_ZMQ
    RegisterBus("ZmqBus", BM_Bus<BusKind::kZmq, ZmqPoster>);
#else
    fprintf(stderr, "bus_bench: built without ZeroMQ (libzmq3-dev): no ZmqBus cells\n");
#endif
#ifdef ZOVTAR_BENCH_HAVE_MPSC
    RegisterBus("MpscBus", BM_Bus<BusKind::kMpsc, MpscPoster>);
#else
    fprintf(stderr,
            "bus_bench: built without concurrentqueue (libconcurrentqueue-dev): no MpscBus "
            "cells\n");
#endif
    // The floor of a post: copy and fan-out on the posting thread, as fast as
    // it goes and paced (the paced one is the cost of the poster's own sleeps).
    for (int subscribers : kSubscriberCounts)
        for (int size : kPayloadSizes) {
            RegisterCell("InlineFloor", BM_Bus<BusKind::kInline, InlinePoster>, subscribers, size,
                         0, 0, 1);
            RegisterCell("InlineFloor", BM_Bus<BusKind::kInline, InlinePoster>, subscribers, size,
                         kWindow, kPaceUs, 1);
        }
    for (int size : kPayloadSizes) {
        RegisterReference("Memcpy", BM_Memcpy, "payload", size);
        if (size == 0) continue;  // No bus allocates for an empty payload.
        RegisterReference("MallocCopyFree", BM_MallocCopyFree, "payload", size);
    }
    Repeated(benchmark::RegisterBenchmark("FutexWake", BM_FutexWake)->Threads(2)->UseRealTime());
    if (CPU_COUNT(&g_processCpus) >= 2)
        Repeated(benchmark::RegisterBenchmark("LineRoundTrip", BM_LineRoundTrip)
                     ->Threads(2)
                     ->UseRealTime());
    else
        fprintf(stderr, "bus_bench: one processor only: no LineRoundTrip floor\n");
    benchmark::RunSpecifiedBenchmarks();
    environment.Finish();
    benchmark::Shutdown();
    return 0;
}
