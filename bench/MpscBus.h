// A lock-free multi-producer queue to measure the core against: Debian's
// concurrentqueue (BlockingConcurrentQueue), a producer token per posting
// thread, bulk dequeue on one delivery thread; FIFO per producer. It carries
// none of the core's accounting: no reference table, no stream or reply gate.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "plugin/zovtar_plugin.h"

class MpscBus {
public:
    // Starts the delivery thread; `subscribers` are Write entries, called in
    // order; `posters` producer tokens, one per posting thread index.
    MpscBus(std::vector<PluginEntry> subscribers, int posters);
    // Delivers what is queued, then ends the delivery thread.
    ~MpscBus();
    MpscBus(const MpscBus&) = delete;
    MpscBus& operator=(const MpscBus&) = delete;

    // [posting thread `poster`, one thread per index at a time] Copies the
    // payload (malloc and memcpy) and queues the event with that thread's
    // token. False when the copy or the queue's block could not be allocated.
    bool Post(uint32_t poster, const PluginEvent& event);

private:
    void Run();

    const std::vector<PluginEntry> m_subscribers;  // Fixed from construction on.
    moodycamel::BlockingConcurrentQueue<PluginEvent> m_queue;
    std::vector<std::unique_ptr<moodycamel::ProducerToken>> m_tokens;  // By poster index.
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};
