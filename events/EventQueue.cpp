// Lock-free event queue: many appenders, one taker.
#include "events/EventQueue.h"

#include <sched.h>
#include <string.h>

#include <new>

#include "events/PayloadPool.h"

namespace {

size_t NodeOffset(size_t length, size_t alignment) {
    return (length + alignment - 1) / alignment * alignment;
}

}  // namespace

EventQueue::~EventQueue() {
    // The core closes the queue before it goes; this frees the nodes of a
    // queue a test opened and never closed (their payloads are the core's).
    Close();
}

size_t EventQueue::CopyBytes(size_t length) {
    // Far above the largest size class a copy's block is exact, with no room
    // behind the payload; returning early also keeps the sum below from
    // wrapping on 32-bit.
    constexpr size_t kBeyondClasses = size_t{1} << 24;
    if (length > kBeyondClasses) return length;
    const size_t withNode = NodeOffset(length, alignof(Node)) + sizeof(Node);
    return withNode <= PayloadBlockBytes(length) ? withNode : length;
}

bool EventQueue::HoldsNode(const PluginEvent& event) {
    return event.payload && CopyBytes(event.payloadLength) != event.payloadLength;
}

EventQueue::Node* EventQueue::NodeIn(const PluginEvent& event) {
    auto* copy = static_cast<char*>(const_cast<void*>(event.payload));
    return reinterpret_cast<Node*>(copy + NodeOffset(event.payloadLength, alignof(Node)));
}

void EventQueue::Release(Node* node) {
    const bool own = !HoldsNode(node->event);
    node->~Node();
    if (own) PayloadFree(node);
}

void EventQueue::Open(Wake wake, void* context) {
    m_wake = wake;
    m_wakeContext = context;
    m_stub.next.store(nullptr, std::memory_order_relaxed);
    m_head = &m_stub;
    m_sleeping.store(1, std::memory_order_relaxed);
    m_tail.store(&m_stub, std::memory_order_release);
}

bool EventQueue::Link(Node* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    Node* prev = m_tail.load(std::memory_order_acquire);
    do {
        if (!prev) return false;
    } while (!m_tail.compare_exchange_weak(prev, node, std::memory_order_seq_cst,
                                           std::memory_order_acquire));
    // The previous node is not handed out until its `next` is set.
    prev->next.store(node, std::memory_order_seq_cst);
    return true;
}

EventQueue::Append EventQueue::Push(const PluginEvent& event) {
    // Filled before it is published, in this thread's own cache lines.
    void* storage = HoldsNode(event) ? NodeIn(event) : PayloadAlloc(sizeof(Node));
    if (!storage) {
        return m_tail.load(std::memory_order_acquire) ? Append::kNoMemory : Append::kClosed;
    }
    Node* node = new (storage) Node;
    memcpy(&node->event, &event, sizeof node->event);
    if (!Link(node)) {
        Release(node);
        return Append::kClosed;
    }
    if (m_sleeping.load(std::memory_order_seq_cst) == 0) return Append::kQueued;
    // Counted before the word is taken, so a Close that has cleared the word
    // and then sees no waker knows that no trigger post is still coming.
    m_wakers.fetch_add(1, std::memory_order_seq_cst);
    if (m_sleeping.exchange(0, std::memory_order_seq_cst) == 1) m_wake(m_wakeContext);
    m_wakers.fetch_sub(1, std::memory_order_release);
    return Append::kQueued;
}

bool EventQueue::Pop(PluginEvent* event) {
    Node* head = m_head;
    Node* next = head->next.load(std::memory_order_acquire);
    if (head == &m_stub) {
        if (!next) return false;
        m_head = head = next;
        next = next->next.load(std::memory_order_acquire);
    }
    if (!next) {
        // The last record: an append between its swap and its link comes
        // after it, and sees the sleep word once linked. Otherwise the stub
        // goes behind it, so that nothing refers to its node any more.
        if (m_tail.load(std::memory_order_acquire) != head) return false;
        Link(&m_stub);
        next = head->next.load(std::memory_order_acquire);
        if (!next) return false;
    }
    m_head = next;
    // Nothing of the node is read after this: a node inside its payload goes
    // with the payload, which delivery may free.
    memcpy(event, &head->event, sizeof *event);
    Release(head);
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

EventQueue::Node* EventQueue::WaitNext(const Node* node) {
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
    for (Node* node = m_head;;) {
        Node* next = node == last ? nullptr : WaitNext(node);
        if (node != &m_stub) {
            left.push_back(node->event);
            Release(node);
        }
        if (!next) break;
        node = next;
    }
    m_head = nullptr;
    // Appends that saw the word set are about to call the wake function.
    m_sleeping.store(0, std::memory_order_seq_cst);
    while (m_wakers.load(std::memory_order_acquire) != 0) sched_yield();
    return left;
}

size_t EventQueue::Size() const {
    size_t count = 0;
    if (!m_tail.load(std::memory_order_acquire)) return 0;
    for (const Node* node = m_head; node; node = node->next.load(std::memory_order_acquire))
        count += node != &m_stub;
    return count;
}
