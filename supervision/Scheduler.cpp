// Scheduler thread: start-up Read workers, settings, then 100 ms ticks.
#include "supervision/Scheduler.h"

#include <stdlib.h>

#include <wx/string.h>

#include "core/DVRCore.h"
#include "core/PluginThread.h"
#include "core/ServiceThreads.h"

void SchedulerTicker::Tick(time_t now) {
    if (m_previous != 0) {
        // Truncation toward zero, as a signed 32-bit number of seconds.
        int32_t jump = static_cast<int32_t>(difftime(now, m_previous));
        if (abs(jump) > 1) m_core.PostText(wxString::Format("system time changed by %d seconds", jump));
    }
    if (m_enabled) {
        if (m_previous == 0) m_core.PostMemoryDocument(static_cast<int32_t>(now));
        if (now != m_previous) m_core.UpdateThrottling(m_heap() > kHeapLimit, static_cast<int32_t>(now));
    }
    m_previous = now;
}

void DVRCore::StartReadWorkers() {
    for (_PlugInInfo& plugin : OwnList())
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
        ticker.Tick(time(nullptr));
        if (self.get_signaled()) return;
    }
}
