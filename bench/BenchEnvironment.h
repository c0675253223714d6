// The buses under measurement and the files they need: copies of the bench
// subscriber plugin in a scratch directory, the core with four of them
// loaded, and plain buses with one and with four subscribers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/BaselineBus.h"
#include "bench/BenchSubscriber.h"

class DVRCore;

enum class BusKind { kCore, kBaseline };

// What a benchmark needs of one bus: how to post to it and who receives.
struct BenchBus {
    BaselineBus* baseline = nullptr;  // Null for the core: post through FlatPluginEvent.
    uint32_t categories = 0;          // The bench category that reaches exactly `subscribers`.
    std::vector<BenchSubscriber*> subscribers;  // In delivery order.
};

class BenchEnvironment {
public:
    static BenchEnvironment& Get();

    // Makes a scratch directory holding core/plugins/B1..B4.so and
    // baseline/B1..B4.so (copies of `pluginPath`), makes it the working
    // directory (the core writes its settings file there), starts the core
    // and the plain buses. False with `error` set on failure.
    bool Prepare(const std::string& pluginPath, std::string* error);
    // Stops every bus and removes the scratch directory.
    void Finish();

    // The bus of `kind` whose bench events reach 1 or 4 subscribers. All of
    // them run for the whole of the benchmark run, idle while not posted to.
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
    BenchBus m_buses[2][2];  // [kind][0: one subscriber, 1: four].
};
