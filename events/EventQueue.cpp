// Lock-free event queue: many appenders, one taker.
#include "events/EventQueue.h"

#include <sched.h>
#include <string.h>

#include <new>

#include "base/Sanitizers.h"
#include "events/PayloadPool.h"

// Under AddressSanitizer a node given back is poisoned, so that a read of
// it after its release is caught although its slab lives on.
#define ZOVTAR_POISON_NODES ZOVTAR_ASAN_BUILD
#if ZOVTAR_POISON_NODES
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A slab's block: a size class of the payload caches. A thread's first slab
// is small, so that a thread that posts once (a request's worker) takes
// little more than one node; each next one is twice as large, up to a block
// small enough that an idle posting thread's slab costs little.
constexpr size_t kFirstSlabBytes = 1024;
constexpr size_t kSlabBytes = 8192;
// The nodes start a cache line into the block, away from the count that the
// delivery thread updates.
constexpr size_t kSlabNodesOffset = 64;

}  // namespace

// A block of nodes that one thread hands out in order. `left` counts the
// nodes not yet given back, handed out or not, plus one for the thread while
// it hands them out: each release subtracts one, and the thread subtracts
// its own one and the nodes it never handed out when it moves on to a new
// slab or ends. Whoever brings it to zero gives the block back.
struct EventQueue::Slab {
    std::atomic<uint32_t> left;
    uint32_t nodes;

    Node* At(uint32_t index) {
        return reinterpret_cast<Node*>(reinterpret_cast<char*>(this) + kSlabNodesOffset) + index;
    }
    void Put(uint32_t count) {
        if (left.fetch_sub(count, std::memory_order_acq_rel) == count) {
            this->~Slab();
            PayloadFree(this);
        }
    }
};

namespace {

// Threads that hold a slab (ThreadSlabs).
std::atomic<size_t> g_threadSlabs{0};

}  // namespace

// The calling thread's slab and how many of its nodes it handed out.
struct EventQueue::SlabCursor {
    Slab* slab = nullptr;
    uint32_t used = 0;
    size_t nextBytes = kFirstSlabBytes;  // The block of the next slab.
    ~SlabCursor() {
        if (!slab) return;
        slab->Put(1 + slab->nodes - used);
        g_threadSlabs.fetch_sub(1, std::memory_order_relaxed);
    }
};

size_t EventQueue::ThreadSlabs() { return g_threadSlabs.load(std::memory_order_relaxed); }

EventQueue::~EventQueue() {
    // The core closes the queue before it goes; this frees the nodes of a
    // queue a test opened and never closed (their payloads are the core's).
    Close();
}

EventQueue::Node* EventQueue::SlabNode() {
    static_assert(kFirstSlabBytes >= kSlabNodesOffset + 2 * sizeof(Node));
    static_assert(kSlabNodesOffset >= sizeof(Slab) && kSlabNodesOffset % alignof(Node) == 0);
    thread_local SlabCursor cursor;
    if (!cursor.slab || cursor.used == cursor.slab->nodes) {
        const auto nodes =
            static_cast<uint32_t>((cursor.nextBytes - kSlabNodesOffset) / sizeof(Node));
        void* block = PayloadAlloc(kSlabNodesOffset + nodes * sizeof(Node));
        if (!block) return nullptr;
        // The full slab is given back by the release of its last node.
        if (cursor.slab)
            cursor.slab->Put(1);
        else
            g_threadSlabs.fetch_add(1, std::memory_order_relaxed);
        cursor.slab = new (block) Slab{{nodes + 1}, nodes};
        cursor.used = 0;
        if (cursor.nextBytes < kSlabBytes) cursor.nextBytes *= 2;
    }
    Node* node = new (cursor.slab->At(cursor.used++)) Node;
    node->slab = cursor.slab;
    return node;
}

EventQueue::Slab* EventQueue::End(Node* node) {
    Slab* slab = node->slab;
    node->~Node();
#if ZOVTAR_POISON_NODES
    ASAN_POISON_MEMORY_REGION(node, sizeof *node);
#endif
    return slab;
}

void EventQueue::Release(Node* node) { End(node)->Put(1); }

void EventQueue::Retire(Node* node) {
    Slab* slab = End(node);
    // A poster's records lie side by side in its slab: most runs of records
    // taken share one slab and one atomic subtraction.
    if (slab != m_takenSlab) {
        ReleaseTaken();
        m_takenSlab = slab;
    }
    ++m_taken;
}

void EventQueue::ReleaseTaken() {
    if (m_taken) m_takenSlab->Put(m_taken);
    m_takenSlab = nullptr;
    m_taken = 0;
}

void EventQueue::Open(Wake wake, void* context) {
    m_wake = wake;
    m_wakeContext = context;
    m_stub.next.store(nullptr, std::memory_order_relaxed);
    m_seal.next.store(nullptr, std::memory_order_relaxed);
    m_head = &m_stub;
    m_handedOut.store(nullptr, std::memory_order_relaxed);
    m_sleeping.store(1, std::memory_order_relaxed);
    m_tail.store(&m_stub, std::memory_order_release);
}

bool EventQueue::Link(Node* node, Node* guess) {
    node->next.store(nullptr, std::memory_order_relaxed);
    // The swap is tried before the tail is read: a swap that fails hands
    // back the tail with its cache line already held for writing, so a
    // contended append moves the line once per attempt, not twice (a read,
    // then the swap). The guess is never null or the seal, so a swap that
    // succeeds on it found the queue open.
    Node* prev = guess;
    while (!m_tail.compare_exchange_weak(prev, node, std::memory_order_seq_cst,
                                         std::memory_order_acquire)) {
        if (Refuses(prev)) return false;
    }
    // The previous node is not handed out until its `next` is set. A plain
    // release store: the sleep check pairs the tail's swap above with the
    // delivery thread's sleep word (PrepareSleep), not this link.
    prev->next.store(node, std::memory_order_release);
    return true;
}

EventQueue::Append EventQueue::Push(const PluginEvent& event) {
    // Filled before it is published, in this thread's own cache lines.
    Node* node = SlabNode();
    if (!node)
        return Refuses(m_tail.load(std::memory_order_acquire)) ? Append::kClosed
                                                               : Append::kNoMemory;
    memcpy(&node->event, &event, sizeof node->event);
    // This thread's last node is the tail whenever nobody appended since,
    // as when the delivery thread keeps up with one poster.
    thread_local Node* last = nullptr;
    Node* guess = last && last != &m_seal ? last : &m_stub;
    if (!Link(node, guess)) {
        Release(node);
        return Append::kClosed;
    }
    last = node;
    if (m_sleeping.load(std::memory_order_seq_cst) == 0) return Append::kQueued;
    // Counted before the word is taken, so a Close that has cleared the word
    // and then sees no waker knows that no trigger post is still coming.
    m_wakers.fetch_add(1, std::memory_order_seq_cst);
    if (m_sleeping.exchange(0, std::memory_order_seq_cst) == 1) m_wake(m_wakeContext);
    m_wakers.fetch_sub(1, std::memory_order_release);
    return Append::kQueued;
}

void EventQueue::Seal() {
    // Linked like a record: the appends that swapped before it link theirs
    // in front of it, and every later one finds it at the tail.
    Link(&m_seal, &m_stub);
}

bool EventQueue::Pop(PluginEvent* event) {
    Node* head = m_head;
    if (HeadTaken()) {
        // The record taken last kept its node while it was the last one.
        Node* next = head->next.load(std::memory_order_acquire);
        if (!next) return false;
        m_head = next;
        m_handedOut.store(nullptr, std::memory_order_release);
        Retire(head);
        head = next;
    }
    if (head == &m_seal) return false;
    if (head == &m_stub) {
        Node* next = head->next.load(std::memory_order_acquire);
        if (!next) return false;
        m_head = head = next;
        if (head == &m_seal) return false;
    }
    memcpy(event, &head->event, sizeof *event);
    Node* next = head->next.load(std::memory_order_acquire);
    if (next) {
        // The next record was written on its poster's processor: its lines
        // come while this one is delivered.
        for (size_t line = 0; line < sizeof(Node); line += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(next) + line);
        m_head = next;
        Retire(head);
    } else {
        // The last record: its node stays at the front, taken, until a
        // record comes behind it or the thread goes to sleep (PrepareSleep).
        // An append links into it meanwhile, and the tail is left to the
        // posters: when the delivery thread keeps up with one poster, every
        // record is the last, and the tail's line stays with that poster.
        m_handedOut.store(head, std::memory_order_release);
    }
    return true;
}

bool EventQueue::Ready() const {
    const Node* head = m_head;
    if (HeadTaken()) {
        const Node* next = head->next.load(std::memory_order_acquire);
        return next && next != &m_seal;
    }
    if (head == &m_seal) return false;
    return head != &m_stub || m_stub.next.load(std::memory_order_acquire) != nullptr;
}

bool EventQueue::PrepareSleep() {
    if (HeadTaken()) {
        // A sleeping thread keeps no node: the stub goes behind the taken
        // record, unless an append is between its swap and its link (it
        // links and then wakes the sleeper), or the queue is sealed (the
        // stub's link fails, the seal follows).
        Node* head = m_head;
        if (!head->next.load(std::memory_order_acquire) &&
            m_tail.load(std::memory_order_acquire) == head)
            Link(&m_stub, head);
        if (Node* next = head->next.load(std::memory_order_acquire)) {
            m_head = next;
            m_handedOut.store(nullptr, std::memory_order_release);
            Retire(head);
            ReleaseTaken();
            // A record came behind it: take it rather than sleep.
            if (next != &m_stub) return false;
        }
    }
    // The word and the tail pair up: an append swaps the tail, then reads
    // the word; this thread writes the word, then reads the tail. Either it
    // finds the tail moved past the front, or that append finds the word.
    m_sleeping.store(1, std::memory_order_seq_cst);
    if (m_tail.load(std::memory_order_seq_cst) == m_head) return true;
    // A record came, or an append is between its swap and its link: stay
    // awake. A poster may have taken the word already and post the trigger
    // anyway; the next wait then returns at once.
    m_sleeping.store(0, std::memory_order_relaxed);
    if (!m_head->next.load(std::memory_order_acquire)) sched_yield();
    return false;
}

EventQueue::Node* EventQueue::WaitNext(const Node* node) {
    Node* next;
    // The appender is between its swap and its link: a few instructions.
    while (!(next = node->next.load(std::memory_order_acquire))) sched_yield();
    return next;
}

std::vector<PluginEvent> EventQueue::Close() {
    ReleaseTaken();
    std::vector<PluginEvent> left;
    Node* last = m_tail.exchange(nullptr, std::memory_order_seq_cst);
    // The front node's record was handed out already.
    const Node* taken = m_handedOut.load(std::memory_order_relaxed);
    m_handedOut.store(nullptr, std::memory_order_relaxed);
    if (!last) return left;
    // Every append that swapped before the close links its node.
    for (Node* node = m_head;;) {
        Node* next = node == last ? nullptr : WaitNext(node);
        if (node->slab) {
            if (node != taken) left.push_back(node->event);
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
    // Read before the front: the delivery thread moves the front on before
    // it clears this, so a reader never counts a record already handed out.
    const Node* taken = m_handedOut.load(std::memory_order_acquire);
    for (const Node* node = m_head; node; node = node->next.load(std::memory_order_acquire))
        count += node->slab != nullptr && node != taken;
    return count;
}
