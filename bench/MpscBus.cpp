// The lock-free queue bus: per-producer tokens in, bulk dequeue out.
#include "bench/MpscBus.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "bench/BenchDelivery.h"

namespace {
// Events taken from the queue in one call.
constexpr size_t kBulk = 64;
}  // namespace

MpscBus::MpscBus(std::vector<PluginEntry> subscribers, int posters)
    : m_subscribers(std::move(subscribers)) {
    for (int n = 0; n < posters; ++n)
        m_tokens.push_back(std::make_unique<moodycamel::ProducerToken>(m_queue));
    m_thread = std::thread([this] { Run(); });
}

MpscBus::~MpscBus() {
    m_stopping.store(true, std::memory_order_release);
    m_thread.join();
}

bool MpscBus::Post(uint32_t poster, const PluginEvent& event) {
    PluginEvent queued;
    if (!CopyEvent(event, &queued)) return false;
    if (!m_queue.enqueue(*m_tokens[poster], queued)) {
        free(const_cast<void*>(queued.payload));
        return false;
    }
    return true;
}

void MpscBus::Run() {
    moodycamel::ConsumerToken consumer(m_queue);
    PluginEvent batch[kBulk];
    for (;;) {
        // The timeout only lets a stop be seen; a post wakes the wait at once.
        const size_t taken =
            m_queue.wait_dequeue_bulk_timed(consumer, batch, kBulk, std::chrono::milliseconds(50));
        for (size_t i = 0; i < taken; ++i) {
            DeliverTo(m_subscribers, batch[i]);
            free(const_cast<void*>(batch[i].payload));  // After the last subscriber.
        }
        if (taken == 0 && m_stopping.load(std::memory_order_acquire)) return;
    }
}
