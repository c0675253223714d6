// Payload release and requests: the end of a payload copy, release records and request records.
#include <wx/log.h>

#include "core/DVRCore.h"
#include "core/PluginThread.h"
#include "events/Match.h"
#include "events/PayloadPool.h"

void DVRCore::FinishPayload(const void* payload) {
    m_replies.Finished(payload);
    PayloadFree(payload);
}

void DVRCore::ReleasePayload(const void* payload, ModuleId holder) {
    // The core's own hold belongs to the delivery pass; a release naming it
    // would free a copy that is still being handed out.
    if (holder == ZOVTAR_CORE_ID) return;
    if (DropHolder(payload, holder) && payload) FinishPayload(payload);
}

int32_t DVRCore::StartRequest(const PluginEvent& event) {
    // Once the core is stopping no plugin gets new Read calls.
    if (!m_replies.Request(event.requestId)) return EVENT_STATUS_NOT_RUNNING;
    bool lost = false;
    bool closing = false;
    {
        // The list lock keeps records (and their libraries) in place while
        // the workers are started; the workers call the plugin without it.
        zv::MutexLock lock(&m_pluginsLock);
        for (const _PlugInInfo& plugin : m_plugins) {
            if (!plugin.library) continue;
            if (!TakesRequest(event.categories, event.code, plugin.descriptor)) continue;
            const LaunchOutcome outcome = StartEventReadWorker(this, plugin, event);
            switch (outcome.failure) {
                case LaunchFailure::kNone:
                case LaunchFailure::kNoEntry:  // Warned of at load; it never has a Read.
                    break;
                case LaunchFailure::kClosing:
                    closing = true;
                    break;
                case LaunchFailure::kNoMemory:
                case LaunchFailure::kNoThread:
                    // Recorded by the scheduler thread: this thread may
                    // have no log target, and there may be no memory.
                    lost = true;
                    plugin.fence->NoteLostRead(event.requestId,
                                               outcome.failure == LaunchFailure::kNoThread,
                                               outcome.error);
                    break;
            }
        }
    }
    // A plugin that matched got no Read: the post is not carried out in
    // full, and the poster is told so. Resources come first: a closing
    // plugin is the stop's, which the poster learns of anyway.
    return lost      ? EVENT_STATUS_NO_MEMORY
           : closing ? EVENT_STATUS_NOT_RUNNING
                     : EVENT_STATUS_ACCEPTED;
}

void DVRCore::RecordLostReads(bool force) {
    for (const _PlugInInfo& plugin : OwnList()) {
        const PluginFence::LostReads lost = plugin.fence->TakeLostReads(force);
        if (!lost.count) continue;
        const wxString why = lost.noThread
                                 ? wxString::Format("the worker thread could not be started (%s)",
                                                    wxSysErrorMsgStr(lost.error))
                                 : wxString("there was no memory for the worker");
        wxLogError(
            "plugin %s: no Read for %u request%s (the first: request %u): %s; the request "
            "events were refused with status %d",
            plugin.fence->FileName(), lost.count, lost.count == 1 ? "" : "s", lost.firstRequest,
            why, EVENT_STATUS_NO_MEMORY);
    }
}
