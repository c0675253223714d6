// The buses under measurement and the files they need: copies of the bench
// subscriber plugin in a scratch directory, the core with four of them
// loaded, and the other buses with one and with four subscribers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/BaselineBus.h"
#include "bench/BenchDelivery.h"
#include "bench/BenchSubscriber.h"
#ifdef ZOVTAR_BENCH_HAVE_ZMQ
#include "bench/ZmqBus.h"
#endif
#ifdef ZOVTAR_BENCH_HAVE_MPSC
#include "bench/MpscBus.h"
#endif

class DVRCore;

// kInline is the floor: no bus, the post delivers on the posting thread.
enum class BusKind { kCore, kBaseline, kZmq, kInline, kMpsc };
constexpr int kBusKinds = 5;

// Most posting threads any cell uses.
constexpr int kMaxPosters = 4;

// What a benchmark needs of one bus: how to post to it and who receives.
// Exactly one of the pointers is set, except for the core (none: post
// through FlatPluginEvent).
struct BenchBus {
    BaselineBus* baseline = nullptr;
    InlineBus* direct = nullptr;
#ifdef ZOVTAR_BENCH_HAVE_ZMQ
    ZmqBus* zmq = nullptr;
#endif
#ifdef ZOVTAR_BENCH_HAVE_MPSC
    MpscBus* mpsc = nullptr;
#endif
    uint32_t categories = 0;  // The bench category that reaches exactly `subscribers`.
    std::vector<BenchSubscriber*> subscribers;  // In delivery order; empty for a bus not built.
};

class BenchEnvironment {
public:
    static BenchEnvironment& Get();

    // Makes a scratch directory holding core/plugins/B1..B4.so and
    // baseline/B1..B4.so (copies of `pluginPath`), makes it the working
    // directory (the core writes its settings file there), starts the core
    // and the other buses. False with `error` set on failure.
    bool Prepare(const std::string& pluginPath, std::string* error);
    // Stops every bus and removes the scratch directory.
    void Finish();

    // The bus of `kind` whose bench events reach 1 or 4 subscribers. All of
    // them run for the whole of the benchmark run, idle while not posted to.
    // The plain, ZeroMQ and inline buses call the same four loaded copies.
    const BenchBus& Bus(BusKind kind, int subscribers) const;

    // Clears the counters of every subscriber of `bus` and lets its last one
    // record. Only while nothing is in flight on any bus.
    static void ResetCounters(const BenchBus& bus);

private:
    bool StartCore(std::string* error);

    std::string m_scratch;
    std::unique_ptr<DVRCore> m_core;
    std::vector<void*> m_baselineLibraries;  // B1..B4 of baseline/, in order.
    std::unique_ptr<BaselineBus> m_baseline[2];
    std::unique_ptr<InlineBus> m_inline[2];
#ifdef ZOVTAR_BENCH_HAVE_ZMQ
    std::unique_ptr<ZmqBus> m_zmq[2];
#endif
#ifdef ZOVTAR_BENCH_HAVE_MPSC
    std::unique_ptr<MpscBus> m_mpsc[2];
#endif
    BenchBus m_buses[kBusKinds][2];  // [kind][0: one subscriber, 1: four].
};
