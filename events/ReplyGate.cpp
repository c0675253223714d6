// Reply gate: cancelled requests, the answering workers' slots and their hand-over.
#include "events/ReplyGate.h"

#include <new>

ReplyGate::~ReplyGate() {
    zv::MutexLock lock(&m_lock);
    for (auto& [thread, slot] : m_slots) delete slot;
}

void ReplyGate::Open() {
    zv::MutexLock lock(&m_lock);
    m_closed = false;
}

void ReplyGate::Close() {
    zv::MutexLock lock(&m_lock);
    m_closed = true;
    for (auto& [thread, slot] : m_slots) {
        if (slot->pending) {
            slot->pending = nullptr;
            slot->free.post();
        }
    }
}

bool ReplyGate::Cancel(uint32_t requestId) {
    zv::MutexLock lock(&m_lock);
    try {
        m_cancelled.insert(requestId);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ReplyGate::Request(uint32_t requestId) {
    zv::MutexLock lock(&m_lock);
    m_cancelled.erase(requestId);
    return !m_closed;
}

void ReplyGate::Enter(uint32_t requestId, pthread_t thread) {
    if (requestId == 0) return;
    zv::MutexLock lock(&m_lock);
    Slot*& slot = m_slots[thread];
    if (!slot) slot = new Slot;
    m_workers.store(m_slots.size(), std::memory_order_relaxed);
}

void ReplyGate::Leave(uint32_t requestId, pthread_t thread) {
    if (requestId == 0) return;
    Slot* slot = nullptr;
    {
        zv::MutexLock lock(&m_lock);
        auto it = m_slots.find(thread);
        if (it == m_slots.end()) return;
        slot = it->second;
        m_slots.erase(it);
        m_workers.store(m_slots.size(), std::memory_order_relaxed);
    }
    delete slot;
}

bool ReplyGate::Admit(uint32_t requestId, const void* copy) {
    Slot* slot = FindSlot(requestId);
    if (!slot) return false;
    if (!copy) return true;
    // Only this thread removes its own slot (Leave), so it stays valid here.
    slot->free.wait();
    return TakeSlot(slot, copy);
}

ReplyGate::Slot* ReplyGate::FindSlot(uint32_t requestId) {
    zv::MutexLock lock(&m_lock);
    if (m_closed || m_cancelled.count(requestId)) return nullptr;
    auto it = m_slots.find(pthread_self());
    return it == m_slots.end() ? nullptr : it->second;
}

bool ReplyGate::TakeSlot(Slot* slot, const void* copy) {
    zv::MutexLock lock(&m_lock);
    if (m_closed) {
        // Woken by the close rather than by the end of the previous payload:
        // nothing delivers this reply any more. The slot stays open for the
        // worker's next reply.
        slot->free.post();
        return false;
    }
    slot->pending = copy;
    return true;
}

void ReplyGate::Finished(const void* payload) {
    if (!payload || m_workers.load(std::memory_order_relaxed) == 0) return;
    zv::MutexLock lock(&m_lock);
    for (auto& [thread, slot] : m_slots) {
        if (slot->pending == payload) {
            slot->pending = nullptr;
            slot->free.post();
        }
    }
}
