// Post marks: each posting thread's record, taken on its first post and given back when it ends.
#include "events/PostMarks.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <new>

// One posting thread's record, on a cache line of its own.
struct alignas(64) PostMarks::Mark {
    std::atomic<uint32_t> posts{0};  // Written by the owning thread only.
    std::atomic<bool> taken{true};   // Owned by a thread; given back when it ends.
    Mark* next = nullptr;            // Set before the record is published, then fixed.
};

namespace {

using PostMark = PostMarks::Mark;

// Every record made; never freed: a thread that ends gives its record back
// for a later one.
std::atomic<PostMark*> g_postMarks{nullptr};
// Posts under way on threads without a record (none could be made, or the
// thread is ending), counted together.
std::atomic<uint32_t> g_unmarkedPosts{0};

thread_local PostMark* t_mark = nullptr;
thread_local bool t_markGone = false;  // The thread is ending: no record any more.

// At the end of a thread that has a record: gives it back.
void GiveBackMark(void* mark) {
    static_cast<PostMark*>(mark)->taken.store(false, std::memory_order_release);
    t_mark = nullptr;
    t_markGone = true;
}

// A thread-specific key whose destructor gives the record back. Its value
// lives in the thread's own block (the key is one of the first), so setting
// it allocates nothing and cannot fail; a thread-local object with a
// destructor would allocate its registration, and glibc aborts when that
// fails. Without a key every post is counted in g_unmarkedPosts.
struct MarkKey {
    pthread_key_t key;
    bool made = pthread_key_create(&key, &GiveBackMark) == 0;
};

[[gnu::noinline]] PostMark* TakeMark() {
    static MarkKey markKey;
    if (!markKey.made) return nullptr;
    PostMark* mark = g_postMarks.load(std::memory_order_acquire);
    for (; mark; mark = mark->next) {
        bool free = false;
        if (!mark->taken.load(std::memory_order_relaxed) &&
            mark->taken.compare_exchange_strong(free, true, std::memory_order_acquire))
            break;
    }
    if (!mark) {
        mark = new (std::nothrow) PostMark;
        if (!mark) return nullptr;
        // Published before its first post, in the order the destructor reads.
        mark->next = g_postMarks.load(std::memory_order_relaxed);
        while (!g_postMarks.compare_exchange_weak(mark->next, mark, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed)) {
        }
    }
    if (pthread_setspecific(markKey.key, mark) != 0) {
        mark->taken.store(false, std::memory_order_release);
        return nullptr;
    }
    t_mark = mark;
    return mark;
}

PostMark* OwnMark() {
    PostMark* mark = t_mark;
    if (mark || t_markGone) return mark;
    return TakeMark();
}

}  // namespace

PostMarks::Scope::Scope() : m_mark(OwnMark()) {
    if (m_mark) {
        m_posts = m_mark->posts.load(std::memory_order_relaxed);
        m_nested = m_posts & 1;  // Already marked by a post of this thread.
        if (!m_nested) m_mark->posts.exchange(m_posts + 1, std::memory_order_seq_cst);
    } else {
        g_unmarkedPosts.fetch_add(1, std::memory_order_seq_cst);
    }
}

PostMarks::Scope::~Scope() {
    if (!m_mark)
        g_unmarkedPosts.fetch_sub(1, std::memory_order_release);
    else if (!m_nested)
        m_mark->posts.store(m_posts + 2, std::memory_order_release);
}

void PostMarks::WaitOut() {
    // The poster's exchange and load and the owner's clear and these reads
    // are all sequentially consistent.
    for (PostMark* mark = g_postMarks.load(std::memory_order_seq_cst); mark; mark = mark->next) {
        const uint32_t seen = mark->posts.load(std::memory_order_seq_cst);
        if (!(seen & 1)) continue;
        while (mark->posts.load(std::memory_order_acquire) == seen) sched_yield();
    }
    while (g_unmarkedPosts.load(std::memory_order_seq_cst) != 0) sched_yield();
}
