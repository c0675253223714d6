// What the core shows of itself to a top of the bus: the gauges the scheduler keeps for it.
#pragma once

#include <stdint.h>

#include <atomic>

// The readings that only the scheduler makes, kept for the figures that any
// thread may ask for (DVRCore::Figures, the exported zovtar_core_figures).
// Written by the scheduler alone; each is a figure of its own with nothing
// published through it, so relaxed order is enough.
class CoreGauges {
public:
    // [scheduler] A heap reading.
    void NoteHeap(uint64_t bytes) { m_heap.store(bytes, std::memory_order_relaxed); }
    // [scheduler] A low-memory episode began at `nowNs` (monotonic), or ended.
    void EpisodeBegan(int64_t nowNs) {
        m_episodes.store(m_episodes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        m_episodeSince.store(nowNs, std::memory_order_relaxed);
    }
    void EpisodeEnded() { m_episodeSince.store(0, std::memory_order_relaxed); }

    // [any]
    uint64_t Heap() const { return m_heap.load(std::memory_order_relaxed); }
    uint32_t Episodes() const { return m_episodes.load(std::memory_order_relaxed); }
    int64_t EpisodeSince() const { return m_episodeSince.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_heap{0};
    std::atomic<uint32_t> m_episodes{0};
    std::atomic<int64_t> m_episodeSince{0};
};
