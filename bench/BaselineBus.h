// A plain event bus to measure the core against: one mutex, one deque, one
// condition variable, one delivery thread calling each subscriber in turn.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/zovtar_plugin.h"

class BaselineBus {
public:
    // Starts the delivery thread; `subscribers` are Write entries, called in order.
    explicit BaselineBus(std::vector<PluginEntry> subscribers);
    // Delivers what is queued, then ends the delivery thread.
    ~BaselineBus();
    BaselineBus(const BaselineBus&) = delete;
    BaselineBus& operator=(const BaselineBus&) = delete;

    // [any thread] Copies the payload (malloc and memcpy on this thread) and
    // queues the event. Returns false when the copy could not be allocated.
    bool Post(const PluginEvent& event);

private:
    void Run();
    void Deliver(const PluginEvent& event);

    const std::vector<PluginEntry> m_subscribers;  // Fixed from construction on.
    std::mutex m_lock;
    std::condition_variable m_queued;
    std::deque<PluginEvent> m_events;  // Guarded by m_lock.
    bool m_stopping = false;           // Guarded by m_lock.
    std::thread m_thread;
};
