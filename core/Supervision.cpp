// The core's supervision: the scheduler loop, heap measurement and throttling, the settings
// file and the status document.
#include <malloc.h>
#include <stdlib.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <string>

#include <wx/log.h>

#include "Version.h"
#include "base/Clock.h"
#include "core/DVRCore.h"
#include "core/PluginThread.h"
#include "core/ServiceThreads.h"
#include "events/HeapBound.h"
#include "events/PayloadPool.h"
#include "supervision/Documents.h"
#include "supervision/Scheduler.h"
#include "supervision/SettingsFile.h"

uint64_t DVRCore::HeapInUse() {
    // mallinfo2 reports in size_t fields; the older mallinfo's int fields
    // wrap above 2 GiB and would make a huge heap look small.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 info = mallinfo2();
#else
    struct mallinfo info = mallinfo();
#endif
    // Payload blocks kept in the posters' caches count as the memory they
    // are: the caches keep little, and the rest is given back to malloc.
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

uint64_t DVRCore::MeasureHeap() { return HeapBoundRead(&DVRCore::HeapInUse, kHeapLimit); }

void DVRCore::Throttle(bool over, int32_t now, const TickOutcome* tick) {
    const ThrottleState::Verdict verdict = m_throttleState.Update(over, now);
    m_throttling.store(verdict.throttling, std::memory_order_relaxed);
    const auto heap = static_cast<unsigned long long>(tick ? tick->heap : 0);
    const auto limit = static_cast<unsigned long long>(kHeapLimit);
    switch (verdict.notice) {
        case ThrottleState::Notice::kNone:
            return;
        case ThrottleState::Notice::kLow:
            m_gauges.EpisodeBegan(MonotonicNanoseconds());
            // The log first: it names the reading that the texts follow.
            if (tick && tick->heap > kHeapLimit)
                wxLogWarning(
                    "memory throttling begins: heap in use %llu bytes, above the limit of %llu "
                    "bytes; stream data is refused",
                    heap, limit);
            else if (tick)
                wxLogWarning(
                    "memory throttling begins: heap in use %llu bytes, and the stream data posted "
                    "since the last reading would have taken it past the limit of %llu bytes; "
                    "stream data is refused",
                    heap, limit);
            PostText("available system memory is low, throttling video");
            break;
        case ThrottleState::Notice::kOk:
            m_gauges.EpisodeEnded();
            if (tick)
                wxLogGeneric(wxLOG_Status,
                             "memory throttling ends: heap in use %llu bytes, under the limit of "
                             "%llu bytes for %d s",
                             heap, limit,
                             static_cast<int>(static_cast<uint32_t>(now) -
                                              static_cast<uint32_t>(verdict.documentTime)));
            PostText("available system memory ok, not throttling video");
            break;
    }
    PostMemoryDocument(verdict.documentTime);
}

void DVRCore::PostMemoryDocument(int32_t time) {
    PostDocument(MemoryDocument(Throttling(), time), EVENT_CATEGORY_2);
}

const char* documentName = "core.xml";

bool DVRCore::SettingsEnableThrottling() {
    SettingsPlace place(m_settingsPath);
    return place.Dir() < 0 || ReadSettings(place.Dir(), place.Name());
}

bool DVRCore::LoadSettings() {
    {
        // What rewrites cut short by an earlier run left beside the file.
        SettingsPlace place(m_settingsPath);
        if (place.Dir() >= 0)
            SweepSettingsTemporaries(place.Dir(), place.Name(), ProgramStartTime());
    }
    const bool enabled = SettingsEnableThrottling();
    SaveSettings(enabled);
    return enabled;
}

void DVRCore::SaveSettings(bool enabled) {
    const TiXmlDocument document = SettingsDocument(enabled);
    {
        SettingsPlace place(m_settingsPath);
        const std::string text = SettingsFileText(document);
        // A failed save changes nothing: the old file, if any, stays as it was.
        if (place.Dir() >= 0 && !text.empty()) WriteSettingsFile(place.Dir(), place.Name(), text);
    }
    PostDocument(document, EVENT_BROADCAST_OTHERS);
}

bool DVRCore::PublishStatus() {
    OpenPlugins();
    std::vector<PluginStatus> plugins;
    plugins.reserve(OwnList().size());
    for (const _PlugInInfo& plugin : OwnList())
        plugins.push_back({std::string(plugin.fileName.fn_str()), plugin.openCode, plugin.loadTime,
                           plugin.openTime, plugin.descriptor.id});
    PostDocument(
        StatusDocument(std::string(m_exePath.GetFullName().fn_str()), ZOVTAR_VERSION, plugins),
        EVENT_BROADCAST_OTHERS);
    return true;
}

void DVRCore::StartReadWorkers() {
    for (_PlugInInfo& plugin : OwnList())
        if (plugin.library && plugin.descriptor.readEvents) StartReadWorker(Workers(), plugin);
}

namespace {

// Lifts the heap bound when the scheduler ends: nothing reads the heap after it.
struct HeapBoundScope {
    HeapBoundScope() = default;
    HeapBoundScope(const HeapBoundScope&) = delete;
    HeapBoundScope& operator=(const HeapBoundScope&) = delete;
    ~HeapBoundScope() { HeapBoundLift(); }
};

// The payload blocks moved this far since the last reading, and the room
// they have left under the limit is below kHeapRereadRoom: read the heap
// again for the bound, so that what the rest of the program allocated or
// freed meanwhile is seen within a tick where it matters. Far from the
// limit the once-a-second reading is enough, and a reading holds each
// arena's lock while it walks it, which posters then wait for.
constexpr int64_t kHeapRereadBytes = int64_t{4} << 20;
constexpr int64_t kHeapRereadRoom = int64_t{32} << 20;
// At most one trim per this many nanoseconds of the monotonic clock.
constexpr int64_t kTrimEveryNs = int64_t{1000} * 1000 * 1000;
// The blocks moved less than this in a tick: no burst is under way.
constexpr int64_t kTrimQuietBytes = int64_t{1} << 20;

// The keep-alive to a service manager that asked for one (NOTIFY_SOCKET and
// WATCHDOG_USEC in the environment; without them it does nothing), and the
// status line it shows. A keep-alive goes out every half period while the
// delivery thread is not held in one plugin call for longer than the
// period: a Write that never returns stops them, and the manager ends the
// service and starts it again. The record naming the plugin goes out first.
// WATCHDOG_PID is not looked at: it names the process the manager started,
// the daemon's parent, which has exited once the daemon has reported.
class ServiceKeepAlive {
public:
    ServiceKeepAlive() {
        if (!getenv("NOTIFY_SOCKET")) return;
        m_notify = true;
        if (const char* usec = getenv("WATCHDOG_USEC")) {
            char* end = nullptr;
            const unsigned long long value = strtoull(usec, &end, 10);
            if (end != usec && *end == '\0') m_periodMs = static_cast<int64_t>(value / 1000);
        }
    }

    // [scheduler] One look; `nowMs` is the monotonic clock.
    void Tick(CallWatch& calls, int64_t nowMs) {
        if (m_periodMs <= 0) return;
        const CallWatch::HeldCall held = calls.CallOf("delivery");
        if (held.ms > m_periodMs) {
            if (!m_withheld)
                wxLogError(
                    "plugin %s %s has held the delivery thread for %lld s, longer than the "
                    "watchdog period of %lld ms: no more keep-alives to the service manager, "
                    "which ends the service",
                    wxString::FromUTF8(held.name ? held.name : "?"),
                    CallWatch::EntryText(held.entry), static_cast<long long>(held.ms / 1000),
                    static_cast<long long>(m_periodMs));
            m_withheld = true;
            return;
        }
        if (m_withheld)
            wxLogMessage(
                "the delivery thread is free again: keep-alives to the service manager "
                "resume");
        m_withheld = false;
        if (m_lastMs != 0 && nowMs - m_lastMs < m_periodMs / 2) return;
        sd_notify(0, "WATCHDOG=1");
        m_lastMs = nowMs;
    }

    // [scheduler] The status line, sent when its text changed.
    void Status(const std::string& text) {
        if (!m_notify || text == m_status) return;
        m_status = text;
        sd_notify(0, ("STATUS=" + text).c_str());
    }

private:
    bool m_notify = false;
    int64_t m_periodMs = 0;
    int64_t m_lastMs = 0;
    bool m_withheld = false;
    std::string m_status;
};

}  // namespace

std::string DVRCore::StatusLine(const TickOutcome& tick) const {
    unsigned loaded = 0;
    for (const _PlugInInfo& plugin : OwnList())
        if (plugin.library) ++loaded;
    // Whole MiB, rounded to the nearest, so that the line changes seldom.
    const std::string heap = tick.measured
                                 ? "heap in use " + std::to_string((tick.heap + (1u << 19)) >> 20) +
                                       " MiB of " + std::to_string(kHeapLimit >> 20) + " MiB"
                                 : "heap not read (throttling disabled)";
    return "plugins: " + std::to_string(loaded) + " loaded, " + std::to_string(m_pluginsRefused) +
           " refused; " + heap + "; throttling " + (Throttling() ? "on" : "off");
}

void DVRCore::SchedulerLoop(pt::thread& self) {
    // Bound from the start, before the Read workers and the settings step,
    // unless the settings file disables throttling; the settings step
    // decides for good.
    HeapBoundScope boundScope;
    if (SettingsEnableThrottling()) MeasureHeap();
    StartReadWorkers();
    bool enabled = LoadSettings();
    if (!enabled) HeapBoundLift();
    if (self.get_signaled()) return;
    SchedulerTicker ticker(enabled, &DVRCore::MeasureHeap, &HeapBoundPassed);
    auto& scheduler = static_cast<SchedulerThread&>(self);
    ServiceKeepAlive keepAlive;
    int32_t lastStatusSecond = 0;
    for (;;) {
        scheduler.Pause(100);
        const TickOutcome tick = ticker.Tick(ReadClocks());
        ApplyTick(tick);
        const int64_t nowNs = MonotonicNanoseconds();
        keepAlive.Tick(m_callWatch, nowNs / 1000000);
        // Once a second: with each heap reading, or by the clock's second
        // when throttling is disabled and the heap is not read.
        if (tick.measured || (!enabled && tick.second != lastStatusSecond))
            keepAlive.Status(StatusLine(tick));
        lastStatusSecond = tick.second;
        KeepHeap(enabled, nowNs);
        RecordLostReads(false);
        if (self.get_signaled()) return;
    }
}

void DVRCore::ApplyTick(const TickOutcome& tick) {
    if (tick.jumped) PostText(wxString::Format("system time changed by %d seconds", tick.jump));
    if (tick.firstDocument) PostMemoryDocument(tick.second);
    if (tick.measured) m_gauges.NoteHeap(tick.heap);
    if (tick.measured) Throttle(tick.over, tick.second, &tick);
}

void DVRCore::KeepHeap(bool throttlingEnabled, int64_t nowNs) {
    LogThrottled(nowNs);
    // A reading walks every arena under its lock, milliseconds when many
    // chunks are free: taken between the once-a-second ones only while
    // stream data comes from malloc, which is what the bound is for.
    if (throttlingEnabled && HeapBoundTakenBounded() && HeapBoundRoom() < kHeapRereadRoom) {
        const int64_t growth = HeapBoundGrowth();
        if (growth > kHeapRereadBytes || growth < -kHeapRereadBytes) MeasureHeap();
    }
    // Freed memory that kept payloads pin between them stays resident, and
    // malloc gives back only the top of each arena by itself. After a burst
    // has drained, the free pages go back to the system: at most once a
    // second, on this thread, away from the delivery thread, and only once
    // the blocks are quiet for a tick. A trim holds each arena's lock while
    // it walks that arena (tens of milliseconds for a heap near the limit),
    // so it waits while copies still come and go in bulk.
    const int64_t claimed = HeapBoundClaimed();
    const int64_t moved = claimed - m_lastClaimed;
    m_lastClaimed = claimed;
    if (moved > kTrimQuietBytes || moved < -kTrimQuietBytes) return;
    if (nowNs - m_lastTrimNs < kTrimEveryNs || !PayloadTrimWanted()) return;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    HeapBoundTakeFreed();
    m_lastTrimNs = nowNs;
}

void DVRCore::LogThrottled(int64_t nowNs) {
    for (const auto& [source, refused] : m_streamGate.TakeThrottled())
        m_refusalLog.Add(source, refused, nowNs);
    for (const RefusalLog::Record& record : m_refusalLog.Due(nowNs)) {
        // Whole seconds, rounded up: the refusals all lie within them.
        const long long seconds = record.spanNs / 1000000000 + 1;
        const auto refused = static_cast<unsigned long long>(record.refused);
        const char* posts = record.refused == 1 ? "post" : "posts";
        const unsigned long source = record.source;
        const std::string name = SourceName(record.source);
        if (name.empty())
            wxLogWarning(
                "memory throttling refused %llu stream data %s of source 0x%08lX in the last "
                "%lld s",
                refused, posts, source, seconds);
        else
            wxLogWarning(
                "memory throttling refused %llu stream data %s of source 0x%08lX (%s) in the "
                "last %lld s",
                refused, posts, source, name, seconds);
    }
}

std::string DVRCore::SourceName(ModuleId source) {
    // The list does not change while the scheduler runs.
    for (const _PlugInInfo& plugin : OwnList())
        if (plugin.library && plugin.descriptor.id == source)
            return std::string(plugin.fileName.utf8_str());
    return std::string();
}
