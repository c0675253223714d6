// The buses under measurement and the files they need: copies of the bench
// subscriber plugin in a scratch directory, one bus running at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/BaselineBus.h"
#include "bench/BenchSubscriber.h"

class DVRCore;

class BenchEnvironment {
public:
    static BenchEnvironment& Get();

    // Makes a scratch directory holding core1/plugins/B1.so, core4/plugins/B1..B4.so
    // and baseline/B1..B4.so (copies of `pluginPath`), loads the baseline copies
    // and makes the scratch directory the working directory (the core writes
    // its settings file there). False with `error` set on failure.
    bool Prepare(const std::string& pluginPath, std::string* error);
    // Stops the running bus and removes the scratch directory.
    void Finish();

    // Make the core, or the plain bus, with 1 or 4 subscribers the running
    // bus; nothing when it already is. Stops the bus that ran before.
    void UseCore(int subscribers);
    void UseBaseline(int subscribers);

    // The running plain bus, or null when the core runs.
    BaselineBus* Baseline() { return m_baseline.get(); }
    // The running bus's subscribers in delivery order.
    const std::vector<BenchSubscriber*>& Subscribers() const { return m_subscribers; }
    // Clears every subscriber's counters and lets the last one record. Only
    // while nothing is in flight.
    void ResetCounters();

private:
    void StopBus();

    std::string m_scratch;
    std::vector<void*> m_baselineLibraries;           // B1..B4 of baseline/, in order.
    std::vector<BenchSubscriber*> m_baselineStates;   // Their counters, in the same order.
    std::unique_ptr<DVRCore> m_core;
    std::unique_ptr<BaselineBus> m_baseline;
    int m_subscriberCount = 0;
    std::vector<BenchSubscriber*> m_subscribers;
};
