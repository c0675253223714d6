// Payload reference table: who still holds each payload copy.
#pragma once

#include <stdint.h>

#include <vector>

#include "base/Mutex.h"

// One record per payload with its holders inline, in an open-addressing
// table, so that a delivery pass allocates nothing and takes the lock once
// per step. A holder may appear more than once; dropping it removes every
// appearance.
class PayloadRefs {
public:
    PayloadRefs();

    // [any thread] Every operation takes the table's own lock.
    // Adds one hold; nothing for a null payload.
    void Hold(const void* payload, uint32_t holder);
    // Removes every hold of `holder` on `payload`. True when at least one was
    // removed and none is left (also true for a null payload).
    bool Drop(const void* payload, uint32_t holder);
    // Drop(payload, dropped) then Hold(payload, held), in one step.
    void DropThenHold(const void* payload, uint32_t dropped, uint32_t held);
    // Drop(payload, first) then Drop(payload, second), in one step; the
    // result is the second Drop's.
    bool DropBoth(const void* payload, uint32_t first, uint32_t second);
    // Empties the table, calling `release` once per payload still held.
    template <class F>
    void Clear(F release) EXCLUDES(m_lock);
    // Number of holds.
    size_t Size();

private:
    static constexpr int kInline = 6;
    struct Record {
        const void* payload = nullptr;  // Null: a free slot.
        uint32_t count = 0;             // Holds, inline first, then in `more`.
        uint32_t holders[kInline] = {};
        std::vector<uint32_t> more;
    };

    // Slot of payload, or of the free slot ending its probe.
    size_t Find(const void* payload) const REQUIRES(m_lock);
    void AddLocked(const void* payload, uint32_t holder) REQUIRES(m_lock);
    bool DropLocked(const void* payload, uint32_t holder) REQUIRES(m_lock);
    void EraseSlot(size_t slot) REQUIRES(m_lock);
    void Grow() REQUIRES(m_lock);

    zv::Mutex m_lock;
    std::vector<Record> m_slots GUARDED_BY(m_lock);  // Size a power of two.
    size_t m_used GUARDED_BY(m_lock) = 0;            // Records in use.
    size_t m_holds GUARDED_BY(m_lock) = 0;
};

template <class F>
void PayloadRefs::Clear(F release) {
    std::vector<const void*> payloads;
    {
        zv::MutexLock lock(&m_lock);
        for (Record& record : m_slots) {
            if (record.payload) payloads.push_back(record.payload);
            record = Record();
        }
        m_used = 0;
        m_holds = 0;
    }
    for (const void* payload : payloads) release(payload);
}
