// Payload release and requests: the end of a payload copy, release records and request records.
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

void DVRCore::StartRequest(const PluginEvent& event) {
    // Once the core is stopping no plugin gets new Read calls.
    if (!m_replies.Request(event.requestId)) return;
    uint32_t pattern = RequestPattern(event.code);
    // The list lock keeps records (and their libraries) in place while the
    // workers are started; the workers call the plugin without it.
    zv::MutexLock lock(&m_pluginsLock);
    for (const _PlugInInfo& plugin : m_plugins) {
        if (!plugin.library || !plugin.descriptor.readEvents) continue;
        if (!MatchesMasks(event.categories, pattern, plugin.descriptor.categoryMasks)) continue;
        StartEventReadWorker(this, plugin, event);
    }
}
