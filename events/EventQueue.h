// The event queue: posting threads append, the delivery thread takes from the front.
#pragma once

#include <stddef.h>

#include <atomic>
#include <vector>

#include "plugin/zovtar_plugin.h"

// First in, first out, without a length limit, and without a lock: an append
// is one compare-and-swap on the tail, so posters never sleep on each other
// and never wait for the delivery thread. The order of the queue is the
// order of those swaps; two appends from one thread keep the order of the
// calls. Records live in nodes from the payload caches (PayloadPool.h).
//
// The delivery thread sleeps on the core's trigger. Before it does, it says
// so here (PrepareSleep); the append that finds that word set returns kWake
// and its poster posts the trigger, so a busy delivery thread is not posted
// at all. The word and the appended record are written and read in the
// opposite order on the two sides, each with a full barrier, so either the
// delivery thread sees the record or the poster sees the word.
class EventQueue {
public:
    enum class Append {
        kQueued,    // Appended.
        kWake,      // Appended; the poster must post the trigger, then call WakeDone.
        kClosed,    // Not appended: the queue is closed.
        kNoMemory,  // Not appended: no node.
    };

    EventQueue() = default;
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Opens an empty queue; false when there is no memory for it. The
    // delivery thread counts as asleep until its first PrepareSleep
    // returns, so the first append wakes it. Not concurrent with Close.
    bool Open();
    // [any thread] Appends a copy of `event` at the back.
    Append Push(const PluginEvent& event);
    // [poster that got kWake] The trigger post is done.
    void WakeDone() { m_wakers.fetch_sub(1, std::memory_order_release); }

    // [delivery thread] Takes the front record; false when none is there.
    bool Pop(PluginEvent* event);
    // [delivery thread] Announces a sleep on the trigger. False when a record
    // arrived meanwhile: then do not sleep, take it.
    bool PrepareSleep();

    // Closes the queue and hands back what it still holds, in order. Appends
    // already under way are waited for; from here appends return kClosed,
    // and no poster is still about to post the trigger.
    std::vector<PluginEvent> Close();
    // [delivery thread, or while nobody takes] Records waiting.
    size_t Size() const;

private:
    struct Node {
        std::atomic<Node*> next;
        PluginEvent event;
    };
    static Node* NewNode(const PluginEvent* event);
    static void FreeNode(Node* node);
    Node* WaitNext(Node* node) const;

    // The last node; null while closed. Swapped in by appends.
    alignas(64) std::atomic<Node*> m_tail{nullptr};
    // Delivery side: the node before the front record (already taken).
    // Written by the delivery thread and by Open and Close.
    alignas(64) Node* m_head = nullptr;
    // The delivery thread sleeps or is about to: 1; else 0.
    alignas(64) std::atomic<int> m_sleeping{0};
    // Posters that took the sleep word and have not yet posted the trigger.
    std::atomic<int> m_wakers{0};
};
