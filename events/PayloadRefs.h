// Payload reference table: who still holds each payload copy.
#pragma once

#include <stdint.h>

#include <vector>

#include "base/Mutex.h"

// One record per payload with its holders inline, in an open-addressing
// table, so that a delivery pass allocates nothing and takes the lock once
// per step. A holder may appear more than once; dropping it removes every
// appearance.
//
// The payload of the delivery pass under way has its record beside the
// table, not in it: the pass's steps find it without hashing and end it
// without moving other records, and only a payload that a plugin keeps
// beyond the pass enters the table. Every operation sees one table: a Drop
// from another thread during the pass finds the pass's holds as it would
// find them in the table.
class PayloadRefs {
public:
    PayloadRefs();

    // [any thread] Every operation takes the table's own lock.
    // Adds one hold; nothing for a null payload.
    void Hold(const void* payload, uint32_t holder);
    // Removes every hold of `holder` on `payload`. True when at least one was
    // removed and none is left (also true for a null payload).
    bool Drop(const void* payload, uint32_t holder);

    // [delivery thread] The steps of one delivery pass, one at a time.
    // BeginPass(payload, a, b) is Hold(payload, a) then Hold(payload, b), in
    // one step, and opens the pass. On its payload, in one step each:
    // PassHold(h) is Hold; PassDropThenHold(d, h) is Drop(d) then Hold(h);
    // EndPass(h) is Drop(h), and EndPass(f, h) Drop(f) then Drop(h) with the
    // second Drop's result; both close the pass. Without a pass (a null
    // payload) the steps do nothing and EndPass returns true.
    void BeginPass(const void* payload, uint32_t a, uint32_t b);
    void PassHold(uint32_t holder);
    void PassDropThenHold(uint32_t dropped, uint32_t held);
    bool EndPass(uint32_t holder);
    bool EndPass(uint32_t first, uint32_t holder);
    // Empties the table, calling `release` once per payload still held.
    template <class F>
    void Clear(F release) EXCLUDES(m_lock);
    // Number of holds.
    size_t Size();
    // The payloads each holder holds now and their bytes as `bytesOf` gives
    // them (called with the lock held, for each held payload, which cannot be
    // freed meanwhile). A holder that appears twice on one payload counts it once.
    struct HolderSum {
        uint32_t holder;
        uint32_t payloads;
        uint64_t bytes;
    };
    template <class F>
    std::vector<HolderSum> SumByHolder(F bytesOf) EXCLUDES(m_lock);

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
    // The record of `payload` in the table, made when there is none.
    Record& Insert(const void* payload) REQUIRES(m_lock);
    void AddLocked(const void* payload, uint32_t holder) REQUIRES(m_lock);
    bool DropLocked(const void* payload, uint32_t holder) REQUIRES(m_lock);
    void AddTo(Record& record, uint32_t holder) REQUIRES(m_lock);
    // Removes every hold of `holder` from `record`; returns how many.
    uint32_t RemoveFrom(Record& record, uint32_t holder) REQUIRES(m_lock);
    void EraseSlot(size_t slot) REQUIRES(m_lock);
    void Grow() REQUIRES(m_lock);
    // Closes the pass once its last drop is done; returns `last`.
    bool ClosePass(bool last) REQUIRES(m_lock);

    zv::FutexMutex m_lock;
    std::vector<Record> m_slots GUARDED_BY(m_lock);  // Size a power of two.
    size_t m_used GUARDED_BY(m_lock) = 0;            // Records in use.
    size_t m_holds GUARDED_BY(m_lock) = 0;           // In the table and the pass.
    // The pass under way; its payload is null when none is, or when the
    // pass's payload was in the table already (its steps then go there).
    Record m_pass GUARDED_BY(m_lock);
    // The payload of the pass under way, whichever record it uses.
    const void* m_passPayload GUARDED_BY(m_lock) = nullptr;
};

template <class F>
std::vector<PayloadRefs::HolderSum> PayloadRefs::SumByHolder(F bytesOf) {
    std::vector<HolderSum> sums;
    auto add = [&](const Record& record) {
        const uint64_t bytes = bytesOf(record.payload);
        for (uint32_t i = 0; i < record.count; ++i) {
            const uint32_t holder = i < kInline ? record.holders[i] : record.more[i - kInline];
            bool seen = false;  // Earlier in this record: counted already.
            for (uint32_t j = 0; j < i && !seen; ++j)
                seen = (j < kInline ? record.holders[j] : record.more[j - kInline]) == holder;
            if (seen) continue;
            HolderSum* sum = nullptr;
            for (HolderSum& s : sums)
                if (s.holder == holder) sum = &s;
            if (!sum) sum = &sums.emplace_back(HolderSum{holder, 0, 0});
            ++sum->payloads;
            sum->bytes += bytes;
        }
    };
    zv::FutexMutexLock lock(&m_lock);
    for (const Record& record : m_slots)
        if (record.payload) add(record);
    if (m_pass.payload) add(m_pass);
    return sums;
}

template <class F>
void PayloadRefs::Clear(F release) {
    std::vector<const void*> payloads;
    {
        zv::FutexMutexLock lock(&m_lock);
        for (Record& record : m_slots) {
            if (record.payload) payloads.push_back(record.payload);
            record = Record();
        }
        if (m_pass.payload) payloads.push_back(m_pass.payload);
        m_pass = Record();
        m_passPayload = nullptr;
        m_used = 0;
        m_holds = 0;
    }
    for (const void* payload : payloads) release(payload);
}
