// Reply gate: which requests take replies, and the one payload in flight per answering worker.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <set>

#include "base/Mutex.h"
#include "base/pt.h"

// A worker answering a request (a Read worker with a nonzero request id)
// has an entry here while its call runs. A reply it posts with a payload
// waits until the payload of its previous reply is finished (freed by its
// last holder), so each worker has one payload in flight at most. Replies
// to a cancelled request, and replies from threads without an entry, are
// refused. Once closed (the core is stopping) every reply is refused and
// blocked repliers are let go.
//
// The gate's lock is never held while a thread waits on a slot.
class ReplyGate {
public:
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

    // [worker thread] The calling worker answers `requestId` (0: not a request).
    void Enter(uint32_t requestId, pthread_t thread) EXCLUDES(m_lock);
    // [worker thread] Its call has returned.
    void Leave(uint32_t requestId, pthread_t thread) EXCLUDES(m_lock);

    // [posting thread] A reply to `requestId` from the calling thread, with
    // the payload copy `copy` (null: none). Waits, without the lock, until
    // the thread's previous payload is finished. True when the reply may be
    // queued (the copy is then in flight); false when it is refused.
    bool Admit(uint32_t requestId, const void* copy) EXCLUDES(m_lock);
    // [any thread] The payload copy `payload` is finished: the worker whose
    // copy it was may send its next one.
    void Finished(const void* payload) EXCLUDES(m_lock);

    // Workers with an entry.
    size_t Workers() const { return m_workers.load(std::memory_order_relaxed); }

private:
    struct Slot {
        pt::semaphore free{1};          // Count 1: no payload in flight.
        const void* pending = nullptr;  // Guarded by the gate's m_lock.
    };

    // The calling worker's slot for a reply to `requestId`; null when refused.
    Slot* FindSlot(uint32_t requestId) EXCLUDES(m_lock);
    // Puts `copy` in flight after the wait; false when the gate closed meanwhile.
    bool TakeSlot(Slot* slot, const void* copy) EXCLUDES(m_lock);

    zv::Mutex m_lock;
    std::set<uint32_t> m_cancelled GUARDED_BY(m_lock);
    std::map<pthread_t, Slot*> m_slots GUARDED_BY(m_lock);
    bool m_closed GUARDED_BY(m_lock) = false;
    // Size of m_slots, written under m_lock. Read without it by Finished to
    // skip the lock when no worker waits: a slot's pending copy reaches the
    // thread that finishes it through the event queue, whose append
    // (release) and take (acquire) order the write before the read, so
    // relaxed order is enough.
    std::atomic<size_t> m_workers{0};
};
