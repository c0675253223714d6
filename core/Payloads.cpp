// The life of a payload copy after its post: the end of a copy, release
// records, the copies left in the queue or held when the core stops.
//
// A copy is made by PostEvent (Posting.cpp) and queued; the delivery pass
// (Delivery.cpp) hands it to the plugins under a PayloadRefs::Pass, and the
// copy is finished when its last holder lets go: at the end of the pass, at
// a plugin's release record, or when the core stops.
#include "core/DVRCore.h"
#include "events/PayloadPool.h"

void DVRCore::FinishPayload(const void* payload) {
    m_replies.Finished(payload);
    PayloadFree(payload);
}

void DVRCore::ReleasePayload(const void* payload, ModuleId holder) {
    // The core's own hold belongs to the delivery pass; a release naming it
    // would free a copy that is still being handed out.
    if (holder == ZOVTAR_CORE_ID) return;
    if (m_payloadRefs.Drop(payload, holder) && payload) FinishPayload(payload);
}

void DVRCore::FinishUndelivered(const std::vector<PluginEvent>& undelivered) {
    for (const PluginEvent& event : undelivered)
        if (event.payload) FinishPayload(event.payload);
}

void DVRCore::FreeHeldPayloads() {
    m_payloadRefs.Clear([this](const void* payload) { FinishPayload(payload); });
}

bool DVRCore::TEST_ReleaseHold(const void* payload, ModuleId holder) {
    if (!m_payloadRefs.Drop(payload, holder)) return false;
    if (payload) FinishPayload(payload);
    return true;
}
