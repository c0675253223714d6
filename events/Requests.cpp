// Payload accounting, release events, requests and the waiting-threads table.
#include <stdlib.h>

#include "core/DVRCore.h"
#include "events/PayloadPool.h"
#include "core/PluginThread.h"
#include "events/Match.h"

void DVRCore::HoldPayload(const void* payload, ModuleId holder) {
    m_payloadRefs.Hold(payload, holder);
}

bool DVRCore::DropHolder(const void* payload, ModuleId holder) {
    return m_payloadRefs.Drop(payload, holder);
}

void DVRCore::FinishPayload(const void* payload) {
    WakeWaiters(payload);
    PayloadFree(payload);
}

void DVRCore::ReleasePayload(const void* payload, ModuleId holder) {
    // The core's own hold belongs to the delivery pass; a release naming it
    // would free a copy that is still being handed out.
    if (holder == ZOVTAR_CORE_ID) return;
    if (DropHolder(payload, holder) && payload) FinishPayload(payload);
}

void DVRCore::CancelRequest(uint32_t requestId) {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_cancelledRequests.insert(requestId);
}

void DVRCore::StartRequest(const PluginEvent& event) {
    {
        std::lock_guard<std::mutex> lock(m_waitLock);
        m_cancelledRequests.erase(event.requestId);
        // Once the core is stopping no plugin gets new Read calls.
        if (m_repliesClosed) return;
    }
    uint32_t pattern = RequestPattern(event.code);
    // The list lock keeps records (and their libraries) in place while the
    // workers are started; the workers call the plugin without it.
    std::lock_guard<std::mutex> lock(m_pluginsLock);
    for (const _PlugInInfo& plugin : m_plugins) {
        if (!plugin.library || !plugin.descriptor.readEvents) continue;
        if (!MatchesMasks(event.categories, pattern, plugin.descriptor.categoryMasks)) continue;
        StartEventReadWorker(this, plugin, event);
    }
}

void DVRCore::EnterWaitingThread(uint32_t requestId, pthread_t thread) {
    if (requestId == 0) return;
    std::lock_guard<std::mutex> lock(m_waitLock);
    auto& entry = m_waitingThreads[thread];
    if (!entry) entry = new WaitEntry;
    m_waitingCount.store(m_waitingThreads.size(), std::memory_order_relaxed);
}

void DVRCore::LeaveWaitingThread(uint32_t requestId, pthread_t thread) {
    if (requestId == 0) return;
    WaitEntry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_waitLock);
        auto it = m_waitingThreads.find(thread);
        if (it == m_waitingThreads.end()) return;
        entry = it->second;
        m_waitingThreads.erase(it);
        m_waitingCount.store(m_waitingThreads.size(), std::memory_order_relaxed);
    }
    delete entry;
}

WaitEntry* DVRCore::FindWaitEntry(uint32_t requestId) {
    std::lock_guard<std::mutex> lock(m_waitLock);
    if (m_repliesClosed || m_cancelledRequests.count(requestId)) return nullptr;
    auto it = m_waitingThreads.find(pthread_self());
    return it == m_waitingThreads.end() ? nullptr : it->second;
}

bool DVRCore::TakeSlot(WaitEntry* entry, const void* copy) {
    std::lock_guard<std::mutex> lock(m_waitLock);
    if (m_repliesClosed) {
        entry->slot.post();  // Keep the slot open for the worker's next reply.
        return false;
    }
    entry->pending = copy;
    return true;
}

void DVRCore::WakeWaiters(const void* payload) {
    if (!payload || m_waitingCount.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(m_waitLock);
    for (auto& [thread, entry] : m_waitingThreads) {
        if (entry->pending == payload) {
            entry->pending = nullptr;
            entry->slot.post();
        }
    }
}

void DVRCore::ReleaseStoppedWorkers() {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_repliesClosed = true;
    for (auto& [thread, entry] : m_waitingThreads) {
        if (entry->pending) {
            entry->pending = nullptr;
            entry->slot.post();
        }
    }
}
