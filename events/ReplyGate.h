// Reply gate: which requests take replies, and the one payload in flight per answering worker.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <set>

#include "base/Mutex.h"
#include "base/pt.h"

// A worker answering a request (a Read worker with a nonzero request id)
// has a slot here while its call runs. The slot is made by the worker's
// starter, before the thread exists, so that a slot that cannot be had is
// the poster's to learn of, and the worker does nothing between the check
// of its plugin's gate and its call that could wait on this gate's lock. A
// reply the worker posts with a payload waits until the payload of its
// previous reply is finished (freed by its last holder), so each worker has
// one payload in flight at most. Replies to a cancelled request, and
// replies from threads without a slot, are refused. Once closed (the core
// is stopping) every reply is refused and blocked repliers are let go.
//
// The gate's lock is never held while a thread waits on a slot.
class ReplyGate {
public:
    struct Slot;

    ReplyGate() = default;
    ~ReplyGate();
    ReplyGate(const ReplyGate&) = delete;
    ReplyGate& operator=(const ReplyGate&) = delete;

    // [main thread: Start] Takes replies again.
    void Open() EXCLUDES(m_lock);
    // [main thread: Stop, once delivery has ended] Refuses replies from here
    // and wakes the workers waiting for a slot, so none stays inside a
    // plugin because of the core.
    void Close() EXCLUDES(m_lock);
    // [posting thread] A cancel record: replies to `requestId` are refused.
    // False when there was no memory to note it.
    bool Cancel(uint32_t requestId) EXCLUDES(m_lock);
    // [posting thread] A request record: its replies are taken again. False
    // once the gate is closed: then no worker is to be started for it.
    bool Request(uint32_t requestId) EXCLUDES(m_lock);

    // [starter of a worker that answers a request] A new slot, not yet
    // bound to a thread; null when there is no memory for it.
    Slot* Reserve() EXCLUDES(m_lock);
    // [the worker, before its call] Its replies go through `slot` from now
    // on. Takes no lock.
    static void Bind(Slot* slot);
    // [the worker after its call, or the starter when the worker did not
    // start] Removes the slot; the calling thread is unbound from it.
    void Release(Slot* slot) EXCLUDES(m_lock);

    // [posting thread] A reply to `requestId` from the calling thread, with
    // the payload copy `copy` (null: none). Waits, without the lock, until
    // the thread's previous payload is finished. True when the reply may be
    // queued (the copy is then in flight); false when it is refused.
    bool Admit(uint32_t requestId, const void* copy) EXCLUDES(m_lock);
    // [any thread] The payload copy `payload` is finished: the worker whose
    // copy it was may send its next one.
    void Finished(const void* payload) EXCLUDES(m_lock);

    // Slots made and not yet released.
    size_t Workers() const { return m_workers.load(std::memory_order_relaxed); }

    struct Slot {
        pt::semaphore free{1};          // Count 1: no payload in flight.
        const void* pending = nullptr;  // Guarded by the gate's m_lock.
        // The gate's list of slots, guarded by its m_lock.
        const ReplyGate* gate = nullptr;
        Slot* prev = nullptr;
        Slot* next = nullptr;
    };

private:
    // The calling worker's slot for a reply to `requestId`; null when refused.
    Slot* FindSlot(uint32_t requestId) EXCLUDES(m_lock);
    // Puts `copy` in flight after the wait; false when the gate closed meanwhile.
    bool TakeSlot(Slot* slot, const void* copy) EXCLUDES(m_lock);

    zv::Mutex m_lock;
    std::set<uint32_t> m_cancelled GUARDED_BY(m_lock);
    // Every slot made and not released, linked through Slot::prev/next: a
    // list needs no allocation under the lock.
    Slot* m_slots GUARDED_BY(m_lock) = nullptr;
    size_t m_slotCount GUARDED_BY(m_lock) = 0;
    bool m_closed GUARDED_BY(m_lock) = false;
    // m_slotCount, written under m_lock. Read without it by Finished to
    // skip the lock when no worker answers: a slot's pending copy reaches
    // the thread that finishes it through the event queue, whose append
    // (release) and take (acquire) order the write before the read, so
    // relaxed order is enough.
    std::atomic<size_t> m_workers{0};
};
