// Payload reference table operations.
#include "events/PayloadRefs.h"

#include <algorithm>

namespace {

size_t Hash(const void* payload) {
    // Heap addresses are aligned: mix the bits so neighbours spread out.
    uint64_t x = reinterpret_cast<uintptr_t>(payload);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
}

}  // namespace

PayloadRefs::PayloadRefs() : m_slots(64) {}

size_t PayloadRefs::Find(const void* payload) const {
    const size_t mask = m_slots.size() - 1;
    size_t slot = Hash(payload) & mask;
    while (m_slots[slot].payload && m_slots[slot].payload != payload) slot = (slot + 1) & mask;
    return slot;
}

void PayloadRefs::Grow() {
    std::vector<Record> old(m_slots.size() * 2);
    old.swap(m_slots);
    for (Record& record : old) {
        if (!record.payload) continue;
        m_slots[Find(record.payload)] = std::move(record);
    }
}

void PayloadRefs::AddLocked(const void* payload, uint32_t holder) {
    if ((m_used + 1) * 2 > m_slots.size()) Grow();
    Record& record = m_slots[Find(payload)];
    if (!record.payload) {
        record.payload = payload;
        ++m_used;
    }
    if (record.count < kInline)
        record.holders[record.count] = holder;
    else
        record.more.push_back(holder);
    ++record.count;
    ++m_holds;
}

bool PayloadRefs::DropLocked(const void* payload, uint32_t holder) {
    size_t slot = Find(payload);
    Record& record = m_slots[slot];
    if (!record.payload) return false;
    // Compact the inline holders, then the overflow, keeping the others.
    uint32_t kept = 0;
    const uint32_t inlineCount = std::min<uint32_t>(record.count, kInline);
    for (uint32_t i = 0; i < inlineCount; ++i)
        if (record.holders[i] != holder) record.holders[kept++] = record.holders[i];
    for (uint32_t id : record.more) {
        if (id == holder) continue;
        if (kept < kInline)
            record.holders[kept] = id;
        else
            record.more[kept - kInline] = id;
        ++kept;
    }
    if (kept > kInline)
        record.more.resize(kept - kInline);
    else
        record.more.clear();
    const uint32_t removed = record.count - kept;
    m_holds -= removed;
    record.count = kept;
    if (removed == 0) return false;
    if (kept == 0) EraseSlot(slot);
    return kept == 0;
}

void PayloadRefs::EraseSlot(size_t slot) {
    // Backward-shift deletion keeps every probe sequence unbroken.
    const size_t mask = m_slots.size() - 1;
    size_t hole = slot;
    for (size_t next = (hole + 1) & mask; m_slots[next].payload; next = (next + 1) & mask) {
        const size_t home = Hash(m_slots[next].payload) & mask;
        // Move `next` into the hole unless its home lies cyclically in (hole, next].
        const bool stays =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (stays) continue;
        m_slots[hole] = std::move(m_slots[next]);
        hole = next;
    }
    m_slots[hole] = Record();
    --m_used;
}

void PayloadRefs::Hold(const void* payload, uint32_t holder) {
    if (!payload) return;
    zv::MutexLock lock(&m_lock);
    AddLocked(payload, holder);
}

bool PayloadRefs::Drop(const void* payload, uint32_t holder) {
    if (!payload) return true;
    zv::MutexLock lock(&m_lock);
    return DropLocked(payload, holder);
}

void PayloadRefs::DropThenHold(const void* payload, uint32_t dropped, uint32_t held) {
    if (!payload) return;
    zv::MutexLock lock(&m_lock);
    DropLocked(payload, dropped);
    AddLocked(payload, held);
}

bool PayloadRefs::DropBoth(const void* payload, uint32_t first, uint32_t second) {
    if (!payload) return true;
    zv::MutexLock lock(&m_lock);
    DropLocked(payload, first);
    return DropLocked(payload, second);
}

size_t PayloadRefs::Size() {
    zv::MutexLock lock(&m_lock);
    return m_holds;
}
