// Scheduler thread: start-up Read workers, settings, then 100 ms ticks.
#include "supervision/Scheduler.h"

#include <wx/string.h>

#include "core/Clock.h"
#include "core/DVRCore.h"
#include "core/PluginThread.h"
#include "core/ServiceThreads.h"

ClockReading ReadClocks() {
    ClockReading clocks;
    clocks.monotonic = MonotonicSeconds();
    clocks.wallRead = WallClockSeconds(clocks.wall);
    return clocks;
}

// The wall second of a tick is the clock's reading. When the wall clock cannot
// be read, it is carried on from the previous tick by the seconds the
// monotonic clock advanced (-1 on a first tick, as time() reports a failure),
// so the heap is still measured once a second and episodes still end. A jump
// is told only when the clock is read and an earlier reading is the
// reference; the text keeps its 32-bit form of the difference.
void SchedulerTicker::Tick(const ClockReading& clocks) {
    int64_t now = -1;
    if (clocks.wallRead)
        now = clocks.wall;
    else if (m_ticked)
        now = m_previous + (clocks.monotonic - m_previousMono);
    if (m_ticked && m_anchored && clocks.wallRead) {
        const int64_t jump = now - m_previous;
        if (jump > 1 || jump < -1)
            m_core.PostText(
                wxString::Format("system time changed by %d seconds", static_cast<int32_t>(jump)));
    }
    if (m_enabled) {
        if (!m_ticked) m_core.PostMemoryDocument(static_cast<int32_t>(now));
        if (!m_ticked || now != m_previous)
            m_core.UpdateThrottling(m_heap() > kHeapLimit, static_cast<int32_t>(now));
    }
    m_ticked = true;
    m_anchored = m_anchored || clocks.wallRead;
    m_previous = now;
    m_previousMono = clocks.monotonic;
}

void DVRCore::StartReadWorkers() {
    for (_PlugInInfo& plugin : m_plugins)
        if (plugin.library && plugin.descriptor.readEvents) StartReadWorker(this, plugin);
}

void DVRCore::SchedulerLoop(pt::thread& self) {
    StartReadWorkers();
    bool enabled = LoadSettings();
    if (self.get_signaled()) return;
    SchedulerTicker ticker(*this, enabled, &DVRCore::HeapInUse);
    auto& scheduler = static_cast<SchedulerThread&>(self);
    for (;;) {
        scheduler.Tick(100);
        ticker.Tick(ReadClocks());
        if (self.get_signaled()) return;
    }
}
