// Core object: construction, and the fixed order of Start and Stop.
#include "core/DVRCore.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "core/ServiceThreads.h"
#include "events/PayloadPool.h"

DVRCore* g_pDVRCore = nullptr;

namespace {

// Posts under way through FlatPluginEvent, so that the core's destructor can
// wait out those that read g_pDVRCore before it was cleared. Each posting
// thread counts its posts in a record of its own, odd while one is under
// way: a post costs one exchange on a line that no other poster writes.
struct alignas(64) PostMark {
    std::atomic<uint32_t> posts{0};  // Written by the owning thread only.
    std::atomic<bool> taken{true};   // Owned by a thread; given back when it ends.
    PostMark* next = nullptr;        // Set before the record is published, then fixed.
};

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

// After g_pDVRCore was cleared: returns once no post that may have read the
// old value is still under way. Each record is either seen with a post under
// way (and waited for until it moves on), or its next post reads null: the
// poster's exchange and load and our clear and read are all sequentially
// consistent.
void WaitOutPosts() {
    for (PostMark* mark = g_postMarks.load(std::memory_order_seq_cst); mark; mark = mark->next) {
        const uint32_t seen = mark->posts.load(std::memory_order_seq_cst);
        if (!(seen & 1)) continue;
        while (mark->posts.load(std::memory_order_acquire) == seen) sched_yield();
    }
    while (g_unmarkedPosts.load(std::memory_order_seq_cst) != 0) sched_yield();
}

}  // namespace

extern "C" int32_t FlatPluginEvent(const PluginEvent* event, EventResult* result) {
    PostMark* mark = OwnMark();
    uint32_t posts = 0;
    bool nested = false;
    if (mark) {
        posts = mark->posts.load(std::memory_order_relaxed);
        nested = posts & 1;  // Already marked by a post of this thread.
        if (!nested) mark->posts.exchange(posts + 1, std::memory_order_seq_cst);
    } else {
        g_unmarkedPosts.fetch_add(1, std::memory_order_seq_cst);
    }
    // Cleared by the core's destructor: a plugin thread that posts after the
    // core is gone is told that it is not running.
    DVRCore* core = std::atomic_ref<DVRCore*>(g_pDVRCore).load(std::memory_order_seq_cst);
    int32_t ret = 0;
    if (core)
        ret = core->PostEvent(event, result);
    else if (result)
        result->status = EVENT_STATUS_NOT_RUNNING;
    if (!mark)
        g_unmarkedPosts.fetch_sub(1, std::memory_order_release);
    else if (!nested)
        mark->posts.store(posts + 2, std::memory_order_release);
    return ret;
}

// The event queue's wake: the delivery thread sleeps on the trigger.
void DVRCore::PostTrigger(void* trigger) { static_cast<pt::trigger*>(trigger)->post(); }

DVRCore::DVRCore(const wxFileName& exePath) : m_exePath(exePath) { g_pDVRCore = this; }

DVRCore::~DVRCore() {
    // Posts from here on find no core; one that read the pointer before is
    // waited out. After Stop such a post ends without waiting for anything
    // (no reply slot is held, no lock is held long), so this wait is short.
    DVRCore* self = this;
    if (std::atomic_ref<DVRCore*>(g_pDVRCore)
            .compare_exchange_strong(self, nullptr, std::memory_order_seq_cst))
        WaitOutPosts();
    // Stop has run if Start ran, so these find nothing then; they matter for a
    // core whose queue a test served without starting it.
    CloseQueue();
    FreeHeldPayloads();
}

bool DVRCore::Start() {
    // Watched from before the first Load to after the last Unload.
    m_callWatch.Start();
    m_callWatch.Watch("main");
    OpenQueue();
    m_replies.Open();
    {
        zv::MutexLock lock(&m_pluginsLock);
        m_plugins.clear();
    }
    LoadPlugins();
    PublishStatus();
    StartEventThread();
    StartScheduler();
    return true;
}

void DVRCore::Stop() {
    // From here every post is refused with "not running", so a source can
    // tell; every post accepted before is still delivered, in order, by the
    // delivery thread before it ends, and so before the first Close. Nothing
    // new enters, so that drain ends.
    m_events.Seal();
    StopScheduler();
    StopEventThread();
    // Nothing is delivered any more: wake workers blocked on their reply
    // slot and refuse further replies, so no worker stays inside a plugin
    // because of the core and the unload pass can wait for all of them.
    m_replies.Close();
    ClosePlugins();
    UnloadPlugins();
    {
        zv::MutexLock lock(&m_pluginsLock);
        m_plugins.clear();
    }
    CloseQueue();
    // No plugin is loaded: copies they kept can no longer be released.
    FreeHeldPayloads();
    m_callWatch.Unwatch();
    m_callWatch.Stop();
}

bool DVRCore::StartEventThread() {
    m_eventThread = new EventHandlerThread(this);
    m_eventThread->start();
    return true;
}

bool DVRCore::StartScheduler() {
    m_schedulerThread = new SchedulerThread(this);
    m_schedulerThread->start();
    return true;
}

bool DVRCore::StopScheduler() {
    if (!m_schedulerThread) return true;
    m_schedulerThread->signal();
    while (!m_schedulerThread->get_finished()) pt::psleep(100);
    delete m_schedulerThread;
    m_schedulerThread = nullptr;
    return true;
}

bool DVRCore::StopEventThread() {
    if (!m_eventThread) return true;
    // The thread ends once it has delivered what the queue admitted.
    m_events.Seal();
    m_eventThread->signal();
    if (m_trigger) m_trigger->post();
    while (!m_eventThread->get_finished()) pt::psleep(100);
    delete m_eventThread;
    m_eventThread = nullptr;
    return true;
}

// Makes the trigger and opens the queue, whose appends post it.
void DVRCore::OpenQueue() {
    m_trigger = new pt::trigger();
    m_events.Open(&PostTrigger, m_trigger);
}

// Closes the queue, ends the copies of what it still held and deletes the
// trigger: once closed, no append is about to post it.
void DVRCore::CloseQueue() {
    for (const PluginEvent& event : m_events.Close())
        if (event.payload) FinishPayload(event.payload);
    delete m_trigger;
    m_trigger = nullptr;
}

void DVRCore::FreeHeldPayloads() {
    m_payloadRefs.Clear([this](const void* payload) { FinishPayload(payload); });
}

void DVRCore::TEST_OpenQueue() {
    if (!m_trigger) OpenQueue();
}

std::vector<DVRCore::TEST_Event> DVRCore::TEST_TakeQueued() {
    std::vector<TEST_Event> taken;
    if (!m_trigger) return taken;
    PluginEvent event;
    while (m_events.Pop(&event)) {
        const char* bytes = static_cast<const char*>(event.payload);
        taken.push_back({event, bytes ? std::string(bytes, event.payloadLength) : std::string()});
        PayloadFree(event.payload);
    }
    m_events.ReleaseTaken();
    return taken;
}
