// The plain bus: the same payload copy and fan-out as the core, nothing else.
#include "bench/BaselineBus.h"

#include <stdlib.h>
#include <string.h>

#include "bench/BenchDelivery.h"

// Post copies each payload on the caller's thread and queues the event; the one delivery thread
// takes the whole queue, calls the subscribers and frees the copies. m_thread is the last member,
// so Run starts with the others already constructed.
BaselineBus::BaselineBus(std::vector<PluginEntry> subscribers)
    : m_subscribers(std::move(subscribers)), m_thread([this] { Run(); }) {}

BaselineBus::~BaselineBus() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_queued.notify_one();
    m_thread.join();
}

bool BaselineBus::Post(const PluginEvent& event) {
    PluginEvent queued;
    if (!CopyEvent(event, &queued)) return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Ownership of the payload copy passes to Deliver with the event.
        m_events.push_back(queued);
    }
    m_queued.notify_one();
    return true;
}

void BaselineBus::Run() {
    std::deque<PluginEvent> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_queued.wait(lock, [this] { return m_stopping || !m_events.empty(); });
            if (m_events.empty()) return;  // Stopping, and everything delivered.
            // Swapping under the lock lets posters queue again while this batch is delivered, in
            // posting order.
            batch.swap(m_events);
        }
        for (const PluginEvent& event : batch) Deliver(event);
        batch.clear();
    }
}

void BaselineBus::Deliver(const PluginEvent& event) {
    DeliverTo(m_subscribers, event);
    free(const_cast<void*>(event.payload));  // After the last subscriber.
}
