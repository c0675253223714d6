// Core object: construction, and the fixed order of Start and Stop.
#include "core/DVRCore.h"

#include <sched.h>
#include <stdlib.h>

#include <atomic>

#include "core/ServiceThreads.h"
#include "events/PayloadPool.h"

DVRCore* g_pDVRCore = nullptr;

extern "C" int32_t FlatPluginEvent(const PluginEvent* event, EventResult* result) {
    // Cleared by the core's destructor: a plugin thread that posts after the
    // core is gone is told that it is not running. Relaxed: the core was
    // made before any plugin was loaded, so nothing is published through it,
    // and the load stays a plain one on the posting path.
    DVRCore* core = std::atomic_ref<DVRCore*>(g_pDVRCore).load(std::memory_order_relaxed);
    if (!core) {
        if (result) result->status = EVENT_STATUS_NOT_RUNNING;
        return 0;
    }
    return core->PostEvent(event, result);
}

// The event queue's wake: the delivery thread sleeps on the trigger.
void DVRCore::PostTrigger(void* trigger) { static_cast<pt::trigger*>(trigger)->post(); }

DVRCore::DVRCore(const wxFileName& exePath) : m_exePath(exePath) { g_pDVRCore = this; }

DVRCore::~DVRCore() {
    // Posts from here on find no core. A poster that read the pointer just
    // before and is still inside PostEvent is not covered by this.
    DVRCore* self = this;
    std::atomic_ref<DVRCore*>(g_pDVRCore)
        .compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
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
    return taken;
}
