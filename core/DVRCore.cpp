// Core object: construction, and the fixed order of Start and Stop.
#include "core/DVRCore.h"

#include <atomic>
#include <utility>

#include "core/ServiceThreads.h"
#include "events/PayloadPool.h"
#include "events/PostMarks.h"

DVRCore* g_pDVRCore = nullptr;

extern "C" int32_t FlatPluginEvent(const PluginEvent* event, EventResult* result) {
    // Marked from before the core's pointer is read to after the post, so
    // that the core's destructor can wait out a post that read it.
    PostMarks::Scope marked;
    // Cleared by the core's destructor: a plugin thread that posts after the
    // core is gone is told that it is not running.
    DVRCore* core = std::atomic_ref<DVRCore*>(g_pDVRCore).load(std::memory_order_seq_cst);
    if (core) return core->PostEvent(event, result);
    if (result) result->status = EVENT_STATUS_NOT_RUNNING;
    return 0;
}

// The event queue's wake: the delivery thread sleeps on the trigger.
void DVRCore::PostTrigger(void* trigger) { static_cast<pt::trigger*>(trigger)->post(); }

DVRCore::DVRCore(const wxFileName& exePath, std::string settingsPath)
    : m_exePath(exePath),
      m_settingsPath(settingsPath.empty() ? std::string(documentName) : std::move(settingsPath)) {
    g_pDVRCore = this;
}

DVRCore::~DVRCore() {
    // Posts from here on find no core; one that read the pointer before is
    // waited out. After Stop such a post ends without waiting for anything
    // (no reply slot is held, no lock is held long), so this wait is short.
    DVRCore* self = this;
    if (std::atomic_ref<DVRCore*>(g_pDVRCore)
            .compare_exchange_strong(self, nullptr, std::memory_order_seq_cst))
        PostMarks::WaitOut();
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

void DVRCore::StartEventThread() {
    m_eventThread = new EventHandlerThread(this);
    m_eventThread->start();
}

void DVRCore::StartScheduler() {
    m_schedulerThread = new SchedulerThread(this);
    m_schedulerThread->start();
}

bool DVRCore::StopScheduler() {
    if (!m_schedulerThread) return true;
    m_schedulerThread->signal();
    m_schedulerThread->waitfor();
    delete m_schedulerThread;
    m_schedulerThread = nullptr;
    return true;
}

void DVRCore::StopEventThread() {
    if (!m_eventThread) return;
    // The thread ends once it has delivered what the queue admitted.
    m_events.Seal();
    m_eventThread->signal();
    if (m_trigger) m_trigger->post();
    m_eventThread->waitfor();
    delete m_eventThread;
    m_eventThread = nullptr;
}

// Makes the trigger and opens the queue, whose appends post it.
void DVRCore::OpenQueue() {
    m_trigger = new pt::trigger();
    m_events.Open(&PostTrigger, m_trigger);
}

// Closes the queue, ends the copies of what it still held and deletes the
// trigger: once closed, no append is about to post it.
void DVRCore::CloseQueue() {
    FinishUndelivered(m_events.Close());
    delete m_trigger;
    m_trigger = nullptr;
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
