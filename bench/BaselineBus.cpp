// The plain bus: the same payload copy and fan-out as the core, nothing else.
#include "bench/BaselineBus.h"

#include <stdlib.h>
#include <string.h>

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
    PluginEvent queued = event;
    void* copy = nullptr;
    if (event.payload && event.payloadLength) {
        copy = malloc(event.payloadLength);
        if (!copy) return false;
        memcpy(copy, event.payload, event.payloadLength);
    }
    queued.payload = copy;
    queued.payloadLength = copy ? event.payloadLength : 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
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
            batch.swap(m_events);
        }
        for (const PluginEvent& event : batch) Deliver(event);
        batch.clear();
    }
}

void BaselineBus::Deliver(const PluginEvent& event) {
    for (PluginEntry write : m_subscribers) {
        WriteRequest request;
        request.size = sizeof request;
        request.version = WRITE_REQUEST_VERSION;
        request.reserved8 = 0;
        request.onWorker = 0;
        memset(request.reserved13, 0, sizeof request.reserved13);
        request.payloadLength = event.payloadLength;
        request.payload = event.payload;
        request.source = event.source;
        request.requestId = event.requestId;
        request.categories = event.categories;
        request.code = event.code;
        memcpy(request.params, event.params, sizeof request.params);
        WriteReply reply{};
        reply.size = sizeof reply;
        reply.version = WRITE_REPLY_VERSION;
        write(&request, &reply);
    }
    free(const_cast<void*>(event.payload));  // After the last subscriber.
}
