// Reply gate: cancelled requests, the answering workers' slots and their hand-over.
#include "events/ReplyGate.h"

#include <new>

namespace {

// The slot of the worker running on this thread; null on every other thread.
thread_local ReplyGate::Slot* t_slot = nullptr;

}  // namespace

ReplyGate::~ReplyGate() {
    zv::MutexLock lock(&m_lock);
    while (Slot* slot = m_slots) {
        m_slots = slot->next;
        delete slot;
    }
}

void ReplyGate::Open() {
    zv::MutexLock lock(&m_lock);
    m_closed = false;
}

void ReplyGate::Close() {
    zv::MutexLock lock(&m_lock);
    m_closed = true;
    for (Slot* slot = m_slots; slot; slot = slot->next) {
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

ReplyGate::Slot* ReplyGate::Reserve() {
    auto* slot = new (std::nothrow) Slot;
    if (!slot) return nullptr;
    slot->gate = this;
    zv::MutexLock lock(&m_lock);
    slot->next = m_slots;
    if (m_slots) m_slots->prev = slot;
    m_slots = slot;
    m_workers.store(++m_slotCount, std::memory_order_relaxed);
    return slot;
}

void ReplyGate::Bind(Slot* slot) { t_slot = slot; }

void ReplyGate::Release(Slot* slot) {
    if (!slot) return;
    if (t_slot == slot) t_slot = nullptr;
    {
        zv::MutexLock lock(&m_lock);
        if (slot->prev)
            slot->prev->next = slot->next;
        else
            m_slots = slot->next;
        if (slot->next) slot->next->prev = slot->prev;
        m_workers.store(--m_slotCount, std::memory_order_relaxed);
    }
    delete slot;
}

bool ReplyGate::Admit(uint32_t requestId, const void* copy) {
    Slot* slot = FindSlot(requestId);
    if (!slot) return false;
    if (!copy) return true;
    // Only this thread releases its own slot (after its call), so it stays
    // valid here.
    slot->free.wait();
    return TakeSlot(slot, copy);
}

ReplyGate::Slot* ReplyGate::FindSlot(uint32_t requestId) {
    Slot* slot = t_slot;
    if (!slot || slot->gate != this) return nullptr;
    zv::MutexLock lock(&m_lock);
    if (m_closed || m_cancelled.count(requestId)) return nullptr;
    return slot;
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
    for (Slot* slot = m_slots; slot; slot = slot->next) {
        if (slot->pending == payload) {
            slot->pending = nullptr;
            slot->free.post();
        }
    }
}
