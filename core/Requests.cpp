// Payload release and requests: the end of a payload copy, release records and request records.
#include <wx/log.h>

#include <array>
#include <memory>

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

namespace {

// A request that one plugin got no Read for, to be recorded once the list
// lock is let go.
struct LostRead {
    std::shared_ptr<PluginFence> fence;
    LaunchOutcome outcome;
    unsigned others = 0;  // Lost since the plugin's previous record.
};

// Logs one record of a lost Read. With no memory for it, its requests are
// left to the plugin's next record.
void RecordLostRead(const LostRead& lost, uint32_t requestId, int32_t status) {
    ThreadLogTarget target;
    try {
        const wxString why = lost.outcome.failure == LaunchFailure::kNoThread
                                 ? wxString::Format("its worker thread could not be started (%s)",
                                                    wxSysErrorMsgStr(lost.outcome.error))
                                 : wxString("there was no memory for its worker");
        wxString text = wxString::Format(
            "plugin %s: no Read for request %u: %s; the request "
            "event was refused with status %d",
            lost.fence->FileName(), requestId, why, status);
        if (lost.others)
            text += wxString::Format(" (%u more requests lost since the last record)", lost.others);
        wxLogError("%s", text);
    } catch (...) {
        lost.fence->LostReadRecordFailed(1 + lost.others);
    }
}

}  // namespace

int32_t DVRCore::StartRequest(const PluginEvent& event) {
    // Once the core is stopping no plugin gets new Read calls.
    if (!m_replies.Request(event.requestId)) return EVENT_STATUS_NOT_RUNNING;
    uint32_t pattern = RequestPattern(event.code);
    bool lost = false;
    bool closing = false;
    // Records are written after the list lock is let go; one request
    // rarely fails for more plugins than this, and the others are counted
    // for their plugin's next record.
    std::array<LostRead, 4> records;
    size_t recordCount = 0;
    {
        // The list lock keeps records (and their libraries) in place while
        // the workers are started; the workers call the plugin without it.
        zv::MutexLock lock(&m_pluginsLock);
        for (const _PlugInInfo& plugin : m_plugins) {
            if (!plugin.library || !plugin.descriptor.readEvents) continue;
            if (!MatchesMasks(event.categories, pattern, plugin.descriptor.categoryMasks)) continue;
            const LaunchOutcome outcome = StartEventReadWorker(this, plugin, event);
            switch (outcome.failure) {
                case LaunchFailure::kNone:
                case LaunchFailure::kNoEntry:  // Warned of at load; it never has a Read.
                    break;
                case LaunchFailure::kClosing:
                    closing = true;
                    break;
                case LaunchFailure::kNoMemory:
                case LaunchFailure::kNoThread: {
                    lost = true;
                    const bool canRecord = recordCount < records.size();
                    unsigned others = 0;
                    if (plugin.fence->NoteLostRead(canRecord, &others))
                        records[recordCount++] = {plugin.fence, outcome, others};
                    break;
                }
            }
        }
    }
    // A plugin that matched got no Read: the post is not carried out in
    // full, and the poster is told so. Resources come first: a closing
    // plugin is the stop's, which the poster learns of anyway.
    const int32_t status = lost      ? EVENT_STATUS_NO_MEMORY
                           : closing ? EVENT_STATUS_NOT_RUNNING
                                     : EVENT_STATUS_ACCEPTED;
    for (size_t i = 0; i < recordCount; ++i) RecordLostRead(records[i], event.requestId, status);
    return status;
}
