// The event queue: posting threads append, the delivery thread takes from the front.
#pragma once

#include <stddef.h>

#include <atomic>
#include <vector>

#include "plugin/zovtar_plugin.h"

// First in, first out, without a length limit, and without a lock: an append
// is one compare-and-swap on the tail and a link from the previous record,
// so posters never sleep on each other and never wait for the delivery
// thread, which follows the links from the front. The order of the queue is
// the order of the appends' swaps; two appends from one thread keep the
// order of their calls. The node of the last record handed out stays at
// the front until a record comes behind it or the delivery thread sleeps
// (then a node of the queue's own takes its place), so that taking records
// as fast as one poster appends them leaves the tail to the poster.
//
// A record lives in a node, the next one of the appending thread's slab: a
// block of the payload caches (PayloadPool.h) holding a few dozen nodes,
// handed out one after the other and given back when the last of them has
// been taken. A thread's records thus lie side by side, for it to write and
// for the delivery thread to read in order, and most appends allocate
// nothing. A node is not put behind its payload in the copy's block: read
// there, scattered, it costs the delivery thread cache misses of its own.
//
// The delivery thread sleeps on the core's trigger. Before it does, it says
// so here (PrepareSleep); the append that finds that word set calls the wake
// function given to Open (the core's: post the trigger), so a busy delivery
// thread is not posted at all. The word and the tail are written and read in
// the opposite order on the two sides, each with a full barrier (the append's
// is its swap of the tail), so either the delivery thread sees the tail moved
// or the poster sees the word.
class EventQueue {
public:
    enum class Append {
        kQueued,    // Appended (and the delivery thread woken if it slept).
        kClosed,    // Not appended: the queue is sealed or closed.
        kNoMemory,  // Not appended: no node.
    };
    // Wakes the delivery thread; called by an append that found it asleep.
    using Wake = void (*)(void* context);

    EventQueue() = default;
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Opens an empty queue whose appends call `wake(context)` when the
    // delivery thread sleeps. It counts as asleep until its first
    // PrepareSleep returns, so the first append wakes it. Not concurrent
    // with Close.
    void Open(Wake wake, void* context);
    // [any thread] Appends `event` at the back. Its payload is the caller's
    // and must stay allocated until the record has been taken.
    Append Push(const PluginEvent& event);

    // [any thread] Stops admitting: from here appends return kClosed, while
    // every record appended before stays queued, in order, for the delivery
    // thread to take. An append that raced the seal either came before it
    // (and is taken) or is refused; none is lost. Nothing happens on a queue
    // already sealed or closed. Not concurrent with Open or Close.
    void Seal();
    // [any thread] Appends are refused: the queue is sealed or closed.
    bool Refusing() const { return Refuses(m_tail.load(std::memory_order_acquire)); }
    // [delivery thread] The queue was sealed and every record before the
    // seal has been taken: nothing will ever be there to take again.
    bool Drained() const { return m_head == &m_seal; }

    // [delivery thread] Takes the front record; false when none is there.
    bool Pop(PluginEvent* event);
    // [delivery thread] A record is there to take, or about to be (an
    // append is between its swap and its link). Reads only the front.
    bool Ready() const;
    // [delivery thread] Announces a sleep on the trigger. False when a record
    // arrived meanwhile: then do not sleep, take it.
    bool PrepareSleep();
    // [delivery thread] Gives back the nodes of the records taken so far.
    // Pop gives back the nodes of one slab together, when it moves on to
    // another slab or here: call it before the thread sleeps or ends.
    void ReleaseTaken();

    // Closes the queue and hands back what it still holds, in order. From
    // here appends return kClosed, and no append is still about to call the
    // wake function. Not concurrent with Pop.
    std::vector<PluginEvent> Close();
    // [delivery thread, or while nobody takes] Records waiting.
    size_t Size() const;
    // [any thread] The delivery thread has announced its sleep and nothing
    // was appended since: it touches no node until the next append, so
    // another thread may call Size.
    bool Asleep() const { return m_sleeping.load(std::memory_order_acquire) == 1; }
    // [any thread] Slabs that threads hold for their next records: one per
    // thread that has appended and not ended, whether or not its nodes are
    // still queued. With nothing queued, these are the only blocks of the
    // payload caches that the queues hold.
    static size_t ThreadSlabs();

private:
    struct Slab;
    struct SlabCursor;
    struct Node {
        std::atomic<Node*> next;  // The record appended after this one.
        Slab* slab = nullptr;     // Null: one of the queue's own nodes.
        PluginEvent event;
    };
    // No more appends: the tail is the seal node, or the queue is closed.
    bool Refuses(const Node* tail) const { return !tail || tail == &m_seal; }
    // [any thread] A node of the calling thread's slab; null without memory.
    static Node* SlabNode();
    // Ends a node of a slab (poisoned under AddressSanitizer); returns its slab.
    static Slab* End(Node* node);
    static void Release(Node* node);
    // [delivery thread] Ends `node`; its slab's count waits for ReleaseTaken.
    void Retire(Node* node);
    // Appends `node`; false when the queue is closed. `guess` is likely the
    // tail (never null or the seal): the first swap is tried on it.
    bool Link(Node* node, Node* guess);
    static Node* WaitNext(const Node* node);
    // [delivery thread] The front node's record was handed out already.
    bool HeadTaken() const { return m_handedOut.load(std::memory_order_relaxed) != nullptr; }

    // The last node; null while closed, m_seal once sealed. Swapped by appends.
    alignas(64) std::atomic<Node*> m_tail{nullptr};
    // Delivery side: the front node, possibly m_stub. Written by the
    // delivery thread and by Open and Close.
    alignas(64) Node* m_head = nullptr;
    // Delivery side: the slab of the nodes taken and not yet counted back,
    // and how many, so that one subtraction gives back a run of them.
    Slab* m_takenSlab = nullptr;
    uint32_t m_taken = 0;
    // The front node when its record was handed out already, kept because
    // it was the last one (an append may be linking into it); else null.
    // Written by the delivery thread (and Open, Close), read by Size.
    std::atomic<const Node*> m_handedOut{nullptr};
    // Stands behind the last record when the delivery thread takes it.
    Node m_stub;
    // Appended by Seal behind the last record admitted; never handed out.
    Node m_seal;
    // The delivery thread sleeps or is about to: 1; else 0.
    alignas(64) std::atomic<int> m_sleeping{0};
    // Appends that took the sleep word and have not yet returned from the wake.
    std::atomic<int> m_wakers{0};
    // Set by Open, while no append runs.
    Wake m_wake = nullptr;
    void* m_wakeContext = nullptr;
};
