// Payload reference table: who still holds each payload copy.
#pragma once

#include <stdint.h>

#include <mutex>
#include <vector>

// One record per payload with its holders inline, in an open-addressing
// table, so that a delivery pass allocates nothing and takes the lock once
// per step. A holder may appear more than once; dropping it removes every
// appearance.
class PayloadRefs {
public:
    PayloadRefs();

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
    void Clear(F release);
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

    size_t Find(const void* payload) const;  // Slot of payload, or of the free slot ending its probe.
    void AddLocked(const void* payload, uint32_t holder);
    bool DropLocked(const void* payload, uint32_t holder);
    void EraseSlot(size_t slot);
    void Grow();

    std::mutex m_lock;
    std::vector<Record> m_slots;  // Guarded by m_lock; size a power of two.
    size_t m_used = 0;            // Guarded by m_lock: records in use.
    size_t m_holds = 0;           // Guarded by m_lock.
};

template <class F>
void PayloadRefs::Clear(F release) {
    std::vector<const void*> payloads;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (Record& record : m_slots) {
            if (record.payload) payloads.push_back(record.payload);
            record = Record();
        }
        m_used = 0;
        m_holds = 0;
    }
    for (const void* payload : payloads) release(payload);
}
