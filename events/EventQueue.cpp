// Lock-free event queue: many appenders, one taker.
#include "events/EventQueue.h"

#include <sched.h>
#include <string.h>

#include <new>

#include "events/PayloadPool.h"

EventQueue::~EventQueue() {
    // The core closes the queue before it goes; this frees the nodes of a
    // queue a test opened and never closed (their payloads are the core's).
    Close();
}

EventQueue::Node* EventQueue::NewNode(const PluginEvent* event) {
    void* block = PayloadAlloc(sizeof(Node));
    if (!block) return nullptr;
    Node* node = new (block) Node;
    node->next.store(nullptr, std::memory_order_relaxed);
    if (event)
        memcpy(&node->event, event, sizeof node->event);
    else
        memset(&node->event, 0, sizeof node->event);
    return node;
}

void EventQueue::FreeNode(Node* node) {
    node->~Node();
    PayloadFree(node);
}

bool EventQueue::Open() {
    Node* stub = NewNode(nullptr);
    if (!stub) return false;
    m_head = stub;
    m_sleeping.store(1, std::memory_order_relaxed);
    m_tail.store(stub, std::memory_order_release);
    return true;
}

EventQueue::Append EventQueue::Push(const PluginEvent& event) {
    // Filled before it is published, in this thread's own cache lines.
    Node* node = NewNode(&event);
    if (!node) return m_tail.load(std::memory_order_acquire) ? Append::kNoMemory : Append::kClosed;
    Node* prev = m_tail.load(std::memory_order_acquire);
    do {
        if (!prev) {
            FreeNode(node);
            return Append::kClosed;
        }
    } while (!m_tail.compare_exchange_weak(prev, node, std::memory_order_seq_cst,
                                           std::memory_order_acquire));
    // The previous tail stays allocated until its `next` is set: the taker
    // frees a node only once it has moved past it.
    prev->next.store(node, std::memory_order_seq_cst);
    if (m_sleeping.load(std::memory_order_seq_cst) == 0) return Append::kQueued;
    // Counted before the word is taken, so a Close that has cleared the word
    // and then sees no waker knows that no trigger post is still coming.
    m_wakers.fetch_add(1, std::memory_order_seq_cst);
    if (m_sleeping.exchange(0, std::memory_order_seq_cst) == 1) return Append::kWake;
    m_wakers.fetch_sub(1, std::memory_order_release);
    return Append::kQueued;
}

bool EventQueue::Pop(PluginEvent* event) {
    Node* next = m_head->next.load(std::memory_order_acquire);
    // An append between its swap and its link is not taken yet: it sees the
    // sleep word after linking, so the delivery thread cannot miss it.
    if (!next) return false;
    memcpy(event, &next->event, sizeof *event);
    Node* taken = m_head;
    m_head = next;
    FreeNode(taken);
    return true;
}

bool EventQueue::PrepareSleep() {
    m_sleeping.store(1, std::memory_order_seq_cst);
    if (!m_head->next.load(std::memory_order_seq_cst)) return true;
    // A record came: stay awake. A poster may have taken the word already and
    // post the trigger anyway; the next wait then returns at once.
    m_sleeping.store(0, std::memory_order_relaxed);
    return false;
}

EventQueue::Node* EventQueue::WaitNext(Node* node) const {
    Node* next;
    // The appender is between its swap and its link: a few instructions.
    while (!(next = node->next.load(std::memory_order_acquire))) sched_yield();
    return next;
}

std::vector<PluginEvent> EventQueue::Close() {
    std::vector<PluginEvent> left;
    Node* last = m_tail.exchange(nullptr, std::memory_order_seq_cst);
    if (!last) return left;
    // Every append that swapped before the close links its node.
    Node* node = m_head;
    while (node != last) {
        Node* next = WaitNext(node);
        left.push_back(next->event);
        FreeNode(node);
        node = next;
    }
    FreeNode(last);
    m_head = nullptr;
    // Appenders that saw the word set are about to post the trigger.
    m_sleeping.store(0, std::memory_order_seq_cst);
    while (m_wakers.load(std::memory_order_acquire) != 0) sched_yield();
    return left;
}

size_t EventQueue::Size() const {
    size_t count = 0;
    if (!m_tail.load(std::memory_order_acquire)) return 0;
    for (Node* node = m_head->next.load(std::memory_order_acquire); node;
         node = node->next.load(std::memory_order_acquire))
        ++count;
    return count;
}
