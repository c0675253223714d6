// The core object: plugin list, event queue, bus tables and service threads.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include "core/PluginInfo.h"
#include "base/pt.h"
#include "events/EventQueue.h"
#include "events/PayloadRefs.h"
#include "events/StreamGate.h"
#include "supervision/ThrottleState.h"
#include "plugin/zovtar_plugin.h"

class TiXmlNode;
class EventHandlerThread;
class SchedulerThread;

using ModuleId = uint32_t;

// The slot of one Event Read worker: one payload in flight at a time.
struct WaitEntry {
    pt::semaphore slot{1};        // Count 1: no payload in flight.
    const void* pending = nullptr;  // Guarded by DVRCore::m_waitLock.
};

class DVRCore {
public:
    explicit DVRCore(const wxFileName& exePath);
    ~DVRCore();
    DVRCore(const DVRCore&) = delete;
    DVRCore& operator=(const DVRCore&) = delete;

    // Lifecycle, on the application's main thread.
    bool Start();
    void Stop();
    bool StartEventThread();
    bool StartScheduler();
    bool StopEventThread();
    bool StopScheduler();

    // Plugin host.
    int LoadPlugins();
    void OpenPlugins();
    int ClosePlugins();
    int UnloadPlugins();

    // Event bus: posting and control records.
    int32_t PostEvent(const PluginEvent* event, EventResult* result);
    void ReleasePayload(const void* payload, ModuleId holder);
    void CancelRequest(uint32_t requestId);
    void StartRequest(const PluginEvent& event);

    // Payload accounting.
    void HoldPayload(const void* payload, ModuleId holder);
    bool DropHolder(const void* payload, ModuleId holder);
    void FinishPayload(const void* payload);

    // Waiting threads (Event Read workers).
    void EnterWaitingThread(uint32_t requestId, pthread_t thread);
    void LeaveWaitingThread(uint32_t requestId, pthread_t thread);
    WaitEntry* FindWaitEntry(uint32_t requestId);
    void WakeWaiters(const void* payload);

    // Stream gate.
    int32_t AdmitStreamEvent(ModuleId source, bool isStart) {
        return m_streamGate.Admit(source, isStart, Throttling());
    }
    void DropStream(ModuleId source) { m_streamGate.Drop(source); }

    // Delivery thread.
    void DeliveryLoop(pt::thread& self);
    void DeliverQueued();
    void Deliver(const PluginEvent& event);

    // Core notifications.
    void PostText(const wxString& text);
    void PostDocument(const TiXmlNode& document, uint32_t categories);

    // Supervision.
    void SchedulerLoop(pt::thread& self);
    bool LoadSettings();
    void SaveSettings(bool enabled);
    bool PublishStatus();
    void UpdateThrottling(bool over, int32_t now);
    void PostMemoryDocument(int32_t time);
    static uint64_t HeapInUse();

    // The plugin list, read by the benchmarks to reach their plugins.
    const std::vector<_PlugInInfo>& Plugins() const { return m_plugins; }
    // The throttling flag, for the memory document and tests.
    bool Throttling() const { return m_throttling.load(std::memory_order_relaxed); }
    // Test hooks: serve the queue without threads, take what was queued.
    struct TEST_Event {
        PluginEvent event;
        std::string payload;
    };
    void TEST_OpenQueue();
    std::vector<TEST_Event> TEST_TakeQueued();
    void TEST_SetThrottling(bool on) { m_throttling.store(on, std::memory_order_relaxed); }
    size_t TEST_QueueLength();
    size_t TEST_PayloadHolds();

private:
    void PushEvent(const PluginEvent& queued, EventResult* result);
    static void PostTrigger(void* trigger);
    bool TakeSlot(WaitEntry* entry, const void* copy);
    void ReleaseStoppedWorkers();
    void DiscardQueued();
    void FreeHeldPayloads();
    void StartReadWorkers();

    // Written by Start and Stop; read by posters only after the queue
    // (opened after the trigger is made, closed before it goes) has told
    // them to post it.
    pt::trigger* m_trigger = nullptr;
    // Plugin list. Structural changes and reads by posting threads (request
    // events) under m_pluginsLock; the main thread and the service threads
    // read it without the lock, since only the main thread changes it and
    // only while no service thread runs.
    std::vector<_PlugInInfo> m_plugins;
    std::mutex m_pluginsLock;
    // Written only by Start and Stop.
    EventHandlerThread* m_eventThread = nullptr;
    SchedulerThread* m_schedulerThread = nullptr;
    // Events waiting for delivery; lock-free, open from Start to Stop.
    EventQueue m_events;
    // Who holds each payload copy; has its own lock.
    PayloadRefs m_payloadRefs;
    // Stream data counts per source; has its own lock.
    StreamGate m_streamGate;
    // Reply gate and payload hand-over.
    std::mutex m_waitLock;
    std::set<uint32_t> m_cancelledRequests;            // Guarded by m_waitLock.
    std::map<pthread_t, WaitEntry*> m_waitingThreads;  // Guarded by m_waitLock.
    // Size of m_waitingThreads, written under m_waitLock. Read without it by
    // WakeWaiters to skip the lock when no worker waits: an entry's pending
    // payload reaches the delivery thread through the event queue, whose
    // append (release) and take (acquire) order the write before the read,
    // so relaxed order is enough.
    std::atomic<size_t> m_waitingCount{0};
    bool m_repliesClosed = false;  // Guarded by m_waitLock: set by Stop once delivery ended.
    wxFileName m_exePath;
    // Written by the scheduler only; read by posters without a lock: a
    // single flag with no data published through it, so relaxed is enough.
    std::atomic<bool> m_throttling{false};
    ThrottleState m_throttleState;  // Scheduler thread only.
};

// Exported for plugins: the core, and the settings file name.
extern DVRCore* g_pDVRCore;
extern const char* documentName;
