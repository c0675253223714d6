// The core object: plugin list, event queue, bus tables and service threads.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include "base/Mutex.h"
#include "base/pt.h"
#include "core/CallWatch.h"
#include "core/CoreFigures.h"
#include "core/PluginInfo.h"
#include "core/PluginThread.h"
#include "events/EventQueue.h"
#include "events/HeapBound.h"
#include "events/PayloadRefs.h"
#include "events/ReplyGate.h"
#include "events/StreamGate.h"
#include "plugin/zovtar_plugin.h"
#include "supervision/RefusalLog.h"
#include "supervision/ThrottleState.h"

class IdleSpin;
class PluginFolder;
class TiXmlNode;
struct TickOutcome;
class EventHandlerThread;
class SchedulerThread;

// The one core of the process. It owns the plugin list and composes the bus
// and supervision parts, each with its own state and lock: the event queue
// (lock-free), the payload reference table, the stream gate, the reply gate
// and the throttling state machine.
//
// Threads: each operation below says which thread calls it. "main" is the
// thread that starts and stops the core; "posting" is any thread that calls
// FlatPluginEvent (plugin threads, workers, the core's own threads).
//
// Locks: m_pluginsLock and the locks inside the parts. The one nesting:
// StartRequest holds m_pluginsLock while it starts event Read workers, and
// starting one takes the reply gate's lock (the worker's slot) and its
// plugin's fence lock (PluginFence::Enter, NoteLostRead), one after the
// other. No lock is held while a plugin entry point runs or while a thread
// waits on a slot, the trigger or another thread.
class DVRCore {
public:
    // The settings file is `settingsPath`, taken against the working
    // directory unless absolute (tests of the settings file give their own);
    // empty: documentName, "core.xml" in the working directory (the
    // executable's folder).
    explicit DVRCore(const wxFileName& exePath, std::string settingsPath = {});
    ~DVRCore();
    DVRCore(const DVRCore&) = delete;
    DVRCore& operator=(const DVRCore&) = delete;

    // Lifecycle [main]. StopScheduler ends the scheduler alone, before Stop,
    // so that only the caller's posts reach the bus.
    bool Start() EXCLUDES(m_pluginsLock);
    void Stop() EXCLUDES(m_pluginsLock);
    bool StopScheduler();

    // Plugin host [main]: load, open, close and unload passes.
    int LoadPlugins() EXCLUDES(m_pluginsLock);
    void OpenPlugins();
    int ClosePlugins() EXCLUDES(m_pluginsLock);
    int UnloadPlugins() EXCLUDES(m_pluginsLock);

    // Event bus [posting]: the post of FlatPluginEvent.
    int32_t PostEvent(const PluginEvent* event, EventResult* result);

    // Supervision [scheduler; main before the service threads run].
    // Reads the settings file, writes it anew and posts it; whether it enables throttling.
    bool LoadSettings();
    // Runs the open pass and posts the status document.
    bool PublishStatus();
    // Acts on what one scheduler tick found: notices, documents, throttling.
    void ApplyTick(const TickOutcome& tick);
    // The heap in use as malloc counts it, in bytes [any].
    static uint64_t HeapInUse();

    // The plugin list [main, or while the list does not change]; the
    // benchmarks reach their plugins through it.
    const std::vector<_PlugInInfo>& Plugins() const { return OwnList(); }
    // The stall watch [any]: workers put their threads under it while they
    // call, and a stop that is forced names what it still waits for.
    CallWatch& Calls() { return m_callWatch; }
    // The throttling flag [any].
    bool Throttling() const { return m_throttling.load(std::memory_order_relaxed); }
    // The figures of a top of the bus, as the exported zovtar_core_figures
    // gives them (the plugin header says what they hold) [any].
    uint32_t Figures(void* buffer, uint32_t size) EXCLUDES(m_pluginsLock);

    // Extra methods for testing, not part of the core's interface: serve the
    // queue without the service threads, and look at its tables.
    struct TEST_Event {
        PluginEvent event;
        std::string payload;
    };
    void TEST_OpenQueue();
    std::vector<TEST_Event> TEST_TakeQueued();
    void TEST_SetThrottling(bool on) { m_throttling.store(on, std::memory_order_relaxed); }
    // Throttling for one heap verdict at wall-clock second `now`, without a reading to log.
    void TEST_UpdateThrottling(bool over, int32_t now) { Throttle(over, now, nullptr); }
    size_t TEST_QueueLength() { return m_events.Size(); }
    bool TEST_DeliveryAsleep() const { return m_events.Asleep(); }
    size_t TEST_PayloadHolds() { return m_payloadRefs.Size(); }
    // A hold on a payload copy, as a plugin's that kept it; and its release,
    // true when it was the last and the copy was finished.
    void TEST_HoldPayload(const void* payload, ModuleId holder) {
        m_payloadRefs.Hold(payload, holder);
    }
    bool TEST_ReleaseHold(const void* payload, ModuleId holder);

private:
    // The service threads each run one loop of the core.
    friend class EventHandlerThread;
    friend class SchedulerThread;

    // The list as its owner sees it, without the lock: the main thread, and
    // the service threads while they run, since the list changes only on the
    // main thread and only while no service thread runs. Posting threads
    // take m_pluginsLock instead.
    std::vector<_PlugInInfo>& OwnList() NO_THREAD_SAFETY_ANALYSIS { return m_plugins; }
    const std::vector<_PlugInInfo>& OwnList() const NO_THREAD_SAFETY_ANALYSIS { return m_plugins; }
    // What a worker thread uses of the core: its reply slot and the stall watch.
    WorkerHost Workers() { return {m_replies, m_callWatch}; }

    // Lifecycle [main].
    void StartEventThread();
    void StartScheduler();
    void StopEventThread();
    void OpenQueue();
    void CloseQueue();

    // Plugin host [main].
    // Loads one listed file of `folder` (`dir` is its path) and, when it is
    // accepted, adds its record; every refusal is logged naming the file.
    // `accepted` maps each id accepted so far to its file.
    bool LoadPlugin(PluginFolder& folder, const wxString& dir, const wxString& name,
                    std::map<ModuleId, wxString>& accepted) EXCLUDES(m_pluginsLock);
    // Puts an accepted plugin's record in its place: the first plugin's id
    // in front of the list, every other one behind those before it.
    void AddPlugin(_PlugInInfo&& record) REQUIRES(m_pluginsLock);

    // Posting [posting].
    void PushEvent(const PluginEvent& queued, EventResult* result);
    static void PostTrigger(void* trigger);
    // Starts the Read workers of a request event; the status of its post.
    int32_t StartRequest(const PluginEvent& event) EXCLUDES(m_pluginsLock);
    // [scheduler, main] Logs the requests that plugins got no Read worker
    // for, per plugin at most once every few seconds unless `force`.
    void RecordLostReads(bool force);

    // Payload copies [posting, delivery, main].
    // A release record: drops the holds of `holder`; the last one finishes the copy.
    void ReleasePayload(const void* payload, ModuleId holder);
    // The last holder let go: the copy's replier may send again; the copy is freed.
    void FinishPayload(const void* payload);
    // Finishes the copies of records the queue held when it closed.
    void FinishUndelivered(const std::vector<PluginEvent>& undelivered);
    // Finishes every copy still held: no plugin is left to release it.
    void FreeHeldPayloads();

    // Delivery [delivery].
    void DeliveryLoop(pt::thread& self);
    // Delivers until the queue is empty; once `self` is told to stop (the
    // queue is sealed then), until every record it admitted is delivered.
    void DeliverQueued(const pt::thread& self, IdleSpin& spin);
    void Deliver(const PluginEvent& event);

    // Core notifications [main, scheduler].
    void PostText(const wxString& text);
    void PostDocument(const TiXmlNode& document, uint32_t categories);

    // Supervision [scheduler].
    void SchedulerLoop(pt::thread& self);
    void StartReadWorkers();
    // Writes the settings file and posts the same document on the bus.
    void SaveSettings(bool enabled);
    // Whether the settings file enables throttling, read without writing it.
    bool SettingsEnableThrottling();
    void PostMemoryDocument(int32_t time);
    // Reads the heap and bounds the payload blocks' growth from there on
    // (HeapBound.h); returns the reading. The scheduler's measurement.
    static uint64_t MeasureHeap();
    // Between the measurements of one tick: a fresh reading for the bound
    // when the blocks moved far since the last, the records of refused
    // stream data that are due, and freed memory given back to the system
    // after a burst. `nowNs` is the monotonic clock.
    void KeepHeap(bool throttlingEnabled, int64_t nowNs);
    // Throttling for one reading; with `tick` (a scheduler's reading) the
    // episode's start and end are also logged, with the heap it read.
    void Throttle(bool over, int32_t now, const TickOutcome* tick);
    void LogThrottled(int64_t nowNs);
    // The service manager's status line: plugins loaded and refused, the
    // heap of `tick` (a measured one), throttling.
    std::string StatusLine(const TickOutcome& tick) const;
    // The plugin file whose id is `source`, for the log; "" for none.
    std::string SourceName(ModuleId source);

    // Written by Start and Stop; read by posters only after the queue
    // (opened after the trigger is made, closed before it goes) has told
    // them to post it.
    pt::trigger* m_trigger = nullptr;
    // Plugin list. Structural changes, and reads by posting threads (request
    // events), under m_pluginsLock; the main thread and the service threads
    // read it without the lock, since only the main thread changes it and
    // only while no service thread runs.
    zv::Mutex m_pluginsLock;
    std::vector<_PlugInInfo> m_plugins GUARDED_BY(m_pluginsLock);
    // Written only by Start and Stop.
    EventHandlerThread* m_eventThread = nullptr;
    SchedulerThread* m_schedulerThread = nullptr;
    // Events waiting for delivery; lock-free, open from Start to Stop.
    EventQueue m_events;
    // Who holds each payload copy; has its own lock.
    PayloadRefs m_payloadRefs;
    // Stream data counts per source; has its own lock.
    StreamGate m_streamGate;
    // Cancelled requests and the answering workers' slots; has its own lock.
    ReplyGate m_replies;
    wxFileName m_exePath;
    const std::string m_settingsPath;  // Set by the constructor, never changed.
    // Written by the scheduler only; read by posters without a lock: a
    // single flag with no data published through it, so relaxed is enough.
    std::atomic<bool> m_throttling{false};
    ThrottleState m_throttleState;  // Scheduler thread only.
    RefusalLog m_refusalLog;        // Scheduler thread only.
    int64_t m_lastTrimNs = 0;       // Scheduler thread only: the last trim, monotonic.
    int64_t m_lastClaimed = 0;      // Scheduler thread only: HeapBoundClaimed at the last tick.
    // Files of the plugin folder refused by the last LoadPlugins; written by
    // it on the main thread before the service threads start.
    unsigned m_pluginsRefused = 0;
    // Notices plugin calls of the main thread, the delivery thread and the
    // workers that do not return; runs from the start of Start to the end of
    // Stop. Has its own lock.
    CallWatch m_callWatch;
    // The scheduler's readings for the figures; written by it alone.
    CoreGauges m_gauges;
};

// Exported for plugins: the core, and the settings file name.
extern DVRCore* g_pDVRCore;
extern const char* documentName;
