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

    // [delivery thread] The holds of one delivery pass (below).
    class Pass;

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
    // The steps of a Pass, each in one step of the lock. BeginPass(payload,
    // a, b) is Hold(payload, a) then Hold(payload, b), and opens the pass.
    // On its payload: PassHold(h) is Hold; PassDropThenHold(d, h) is Drop(d)
    // then Hold(h); EndPass(h) is Drop(h), and EndPass(f, h) Drop(f) then
    // Drop(h) with the second Drop's result; both close the pass.
    void BeginPass(const void* payload, uint32_t a, uint32_t b) EXCLUDES(m_lock);
    void PassHold(uint32_t holder) EXCLUDES(m_lock);
    void PassDropThenHold(uint32_t dropped, uint32_t held) EXCLUDES(m_lock);
    bool EndPass(uint32_t holder) EXCLUDES(m_lock);
    bool EndPass(uint32_t first, uint32_t holder) EXCLUDES(m_lock);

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

// [delivery thread] One delivery pass of a payload copy: the holds of the
// plugins it is handed to in turn, and the pass's own (`self`: the core's),
// which keeps the copy alive from before the first call to after the last.
// Before(h) comes before the call of plugin `h`, After(kept) after it, and
// Finish once at the end. The pass's own hold is taken in the same step as
// the first plugin's, and a plugin that did not keep the payload has its
// hold dropped in the same step that adds the next plugin's (or ends the
// pass); no plugin runs inside a step, so the outcome is that of each hold
// taken just before its call and dropped just after. One step of the
// table's lock per plugin, and one to end. One pass at a time; with a null
// payload every step is nothing.
class PayloadRefs::Pass {
public:
    Pass(PayloadRefs& refs, const void* payload, uint32_t self)
        : m_refs(refs), m_payload(payload), m_self(self) {}
    // A pass that Finish did not end (its thread unwinds) is ended here, so
    // that the table stays whole; the copy is then not finished.
    ~Pass() {
        if (!m_finished) Finish();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // Before the call of plugin `holder`: its hold, and the pass's own
    // first; else, when the plugin before did not keep the payload, that
    // plugin's hold goes in the same step.
    void Before(uint32_t holder) {
        if (!m_payload) return;
        if (!m_begun)
            m_refs.BeginPass(m_payload, m_self, holder);
        else if (m_dropPending)
            m_refs.PassDropThenHold(m_pending, holder);
        else
            m_refs.PassHold(holder);
        m_begun = true;
        m_pending = holder;
    }
    // After that call: whether the plugin kept the payload (it releases it
    // later with a release record).
    void After(bool kept) { m_dropPending = !kept; }
    // Ends the pass: the last plugin's hold when it did not keep the payload,
    // and the pass's own, in one step. True when the copy is the caller's to
    // finish: no holder is left, or no plugin was called (a fresh copy is
    // held by no one else). False for a null payload.
    bool Finish() {
        m_finished = true;
        if (!m_payload) return false;
        if (!m_begun) return true;
        return m_dropPending ? m_refs.EndPass(m_pending, m_self) : m_refs.EndPass(m_self);
    }

private:
    PayloadRefs& m_refs;
    const void* const m_payload;
    const uint32_t m_self;
    bool m_begun = false;        // Before has run: the pass is open in the table.
    bool m_dropPending = false;  // The last plugin called did not keep the payload.
    bool m_finished = false;
    uint32_t m_pending = 0;  // The last plugin called.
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
