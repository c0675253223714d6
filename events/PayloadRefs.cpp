// Payload reference table operations.
#include "events/PayloadRefs.h"

#include <algorithm>

namespace {

size_t Hash(const void* payload) {
    // Heap addresses are aligned: mix the bits so neighbours spread out.
    uint64_t x = reinterpret_cast<uintptr_t>(payload);
    // Find keeps only the low bits of the result. The multiplication carries differences upwards,
    // so the second shift is needed to fold them back down into those bits.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
}

}  // namespace

PayloadRefs::PayloadRefs() : m_slots(64) {}

// Masking stands in for modulo, which works because the size starts at 64 and only doubles. The
// probe ends even for an absent payload because Insert keeps at least half of the slots free.
size_t PayloadRefs::Find(const void* payload) const {
    const size_t mask = m_slots.size() - 1;
    size_t slot = Hash(payload) & mask;
    while (m_slots[slot].payload && m_slots[slot].payload != payload) slot = (slot + 1) & mask;
    return slot;
}

void PayloadRefs::Grow() {
    std::vector<Record> old(m_slots.size() * 2);
    old.swap(m_slots);
    // Every record is probed afresh, since a wider mask can change its home slot. m_used stays as
    // it is because records only move.
    for (Record& record : old) {
        if (!record.payload) continue;
        m_slots[Find(record.payload)] = std::move(record);
    }
}

PayloadRefs::Record& PayloadRefs::Insert(const void* payload) {
    // Growth comes before the probe, since it would invalidate the slot found. With 64 slots and
    // 32 records, (32 + 1) * 2 = 66 exceeds 64, so the table doubles to 128. The returned
    // reference is good only until the table next changes.
    if ((m_used + 1) * 2 > m_slots.size()) Grow();
    Record& record = m_slots[Find(payload)];
    if (!record.payload) {
        record.payload = payload;
        ++m_used;
    }
    return record;
}

void PayloadRefs::AddTo(Record& record, uint32_t holder) {
    if (record.count < kInline)
        record.holders[record.count] = holder;
    else
        record.more.push_back(holder);
    ++record.count;
    ++m_holds;
}

// Example: inline 1,2,1,3,4,5 and overflow 1,6, dropping 1. The inline pass keeps 2,3,4,5, then 6
// fills the fifth inline place, the overflow is cleared, and 3 is returned. Writes never overtake
// the reads, so compacting in place is sound.
uint32_t PayloadRefs::RemoveFrom(Record& record, uint32_t holder) {
    // Compact the inline holders, then the overflow, keeping the others.
    uint32_t kept = 0;
    const uint32_t inlineCount = std::min<uint32_t>(record.count, kInline);
    for (uint32_t i = 0; i < inlineCount; ++i)
        if (record.holders[i] != holder) record.holders[kept++] = record.holders[i];
    if (!record.more.empty()) {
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
    }
    const uint32_t removed = record.count - kept;
    m_holds -= removed;
    record.count = kept;
    return removed;
}

void PayloadRefs::AddLocked(const void* payload, uint32_t holder) {
    AddTo(payload == m_pass.payload ? m_pass : Insert(payload), holder);
}

bool PayloadRefs::DropLocked(const void* payload, uint32_t holder) {
    // The pass's record stays until EndPass, even with no hold left.
    if (payload == m_pass.payload) return RemoveFrom(m_pass, holder) != 0 && m_pass.count == 0;
    size_t slot = Find(payload);
    Record& record = m_slots[slot];
    if (!record.payload) return false;
    // A holder without a hold gets false, so only the drop that removes the last hold reports true
    // and the payload is finished once.
    if (RemoveFrom(record, holder) == 0) return false;
    if (record.count != 0) return false;
    EraseSlot(slot);
    return true;
}

void PayloadRefs::EraseSlot(size_t slot) {
    // Backward-shift deletion keeps every probe sequence unbroken.
    const size_t mask = m_slots.size() - 1;
    size_t hole = slot;
    // Example with 64 slots: hole 62, next 1. A record with home 63 stays, as its probe never
    // crosses the hole; one with home 62 moves back, or its probe would stop at the emptied slot.
    for (size_t next = (hole + 1) & mask; m_slots[next].payload; next = (next + 1) & mask) {
        const size_t home = Hash(m_slots[next].payload) & mask;
        // Move `next` into the hole unless its home lies cyclically in (hole, next].
        const bool stays =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (stays) continue;
        m_slots[hole] = std::move(m_slots[next]);
        hole = next;
    }
    // Moving a record leaves its payload pointer behind, so the final hole must be reset to read
    // as free.
    m_slots[hole] = Record();
    --m_used;
}

void PayloadRefs::Hold(const void* payload, uint32_t holder) {
    if (!payload) return;
    zv::FutexMutexLock lock(&m_lock);
    AddLocked(payload, holder);
}

bool PayloadRefs::Drop(const void* payload, uint32_t holder) {
    if (!payload) return true;
    zv::FutexMutexLock lock(&m_lock);
    return DropLocked(payload, holder);
}

// The steps of a pass on its own record take shortcuts for what a delivery
// makes of it: the core's hold and the plugin called last, inline, each once.
// Anything else (a plugin that kept the payload, a hold or drop from another
// thread, a holder named twice) takes the general steps.

void PayloadRefs::BeginPass(const void* payload, uint32_t a, uint32_t b) {
    if (!payload) return;
    zv::FutexMutexLock lock(&m_lock);
    m_passPayload = payload;
    // A payload held already (not one the core hands out: a fresh copy has
    // no holds) keeps its record in the table.
    if (m_slots[Find(payload)].payload == payload) {
        AddLocked(payload, a);
        AddLocked(payload, b);
        return;
    }
    // The pass's record is free: no holds, no overflow (ClosePass).
    m_pass.payload = payload;
    m_pass.holders[0] = a;
    m_pass.holders[1] = b;
    m_pass.count = 2;
    m_holds += 2;
}

void PayloadRefs::PassHold(uint32_t holder) {
    zv::FutexMutexLock lock(&m_lock);
    if (!m_passPayload) return;
    if (m_pass.payload)
        AddTo(m_pass, holder);
    else
        AddLocked(m_passPayload, holder);
}

void PayloadRefs::PassDropThenHold(uint32_t dropped, uint32_t held) {
    zv::FutexMutexLock lock(&m_lock);
    if (!m_passPayload) return;
    // The plugin called last was done with the payload and the next one
    // takes its place: when that plugin is the last holder inline and holds
    // once, its slot goes to the next one and the count stays.
    Record& pass = m_pass;
    if (pass.payload && pass.count != 0 && pass.count <= kInline &&
        pass.holders[pass.count - 1] == dropped) {
        bool once = true;
        for (uint32_t i = 0; i + 1 < pass.count; ++i) once &= pass.holders[i] != dropped;
        if (once) {
            pass.holders[pass.count - 1] = held;
            return;
        }
    }
    DropLocked(m_passPayload, dropped);
    AddLocked(m_passPayload, held);
}

bool PayloadRefs::EndPass(uint32_t holder) {
    zv::FutexMutexLock lock(&m_lock);
    if (!m_passPayload) return true;
    return ClosePass(DropLocked(m_passPayload, holder));
}

bool PayloadRefs::EndPass(uint32_t first, uint32_t holder) {
    zv::FutexMutexLock lock(&m_lock);
    if (!m_passPayload) return true;
    // The last plugin did not keep the payload, and nobody else holds it:
    // the two holds are the pass's only ones, and with them the last.
    Record& pass = m_pass;
    if (pass.payload && pass.count == 2 && first != holder &&
        ((pass.holders[0] == first && pass.holders[1] == holder) ||
         (pass.holders[0] == holder && pass.holders[1] == first))) {
        pass.count = 0;
        m_holds -= 2;
        return ClosePass(true);
    }
    DropLocked(m_passPayload, first);
    return ClosePass(DropLocked(m_passPayload, holder));
}

bool PayloadRefs::ClosePass(bool last) {
    const void* payload = m_passPayload;
    m_passPayload = nullptr;
    if (!m_pass.payload) return last;
    // Holds kept beyond the pass move into the table.
    if (m_pass.count != 0) {
        // This record is new and empty, because during the pass every hold on the payload went to
        // m_pass. m_holds is untouched, as the holds only change place.
        Record& record = Insert(payload);
        record.count = m_pass.count;
        std::copy(std::begin(m_pass.holders), std::end(m_pass.holders), record.holders);
        record.more.swap(m_pass.more);
        m_pass.more.clear();
        m_pass.count = 0;
    }
    // Free again: its count is 0 and its overflow list empty.
    m_pass.payload = nullptr;
    return last;
}

size_t PayloadRefs::Size() {
    zv::FutexMutexLock lock(&m_lock);
    return m_holds;
}
