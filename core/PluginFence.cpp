// Worker fence of one plugin, contained plugin calls and the shutdown ordering of plugin records.
#include <wx/log.h>
#include <wx/thread.h>

#include <exception>

#include "base/Clock.h"
#include "core/PluginInfo.h"

#define ZV_ENTRY_NAME(name) #name,
const char* const kPluginEntryNames[kEntryCount] = {ZOVTAR_FOR_EACH_ENTRY(ZV_ENTRY_NAME)};
#undef ZV_ENTRY_NAME

bool PluginFence::Enter(bool gated) {
    zv::MutexLock lock(&m_lock);
    if (m_closed) return false;
    ++m_active;
    if (gated) ++m_starting;
    return true;
}

bool PluginFence::Begin() {
    zv::MutexLock lock(&m_lock);
    if (--m_starting == 0 && m_closed) m_changed.SignalAll();
    return !m_closed;
}

void PluginFence::Leave() {
    zv::MutexLock lock(&m_lock);
    // Notify under the lock: the waiter may destroy the fence as soon as it
    // sees zero, so the notification must not touch it afterwards.
    if (--m_active == 0) m_changed.SignalAll();
}

void PluginFence::CloseGate() {
    zv::MutexLock lock(&m_lock);
    m_closed = true;
    while (m_starting != 0) m_changed.Wait(&m_lock);
}

void PluginFence::WaitIdle() {
    zv::MutexLock lock(&m_lock);
    while (m_active != 0) m_changed.Wait(&m_lock);
}

void PluginFence::NoteLostRead(uint32_t requestId, bool noThread, int error) {
    zv::MutexLock lock(&m_lock);
    if (m_lost.count++ == 0) m_lost = {1, requestId, noThread, error};
}

PluginFence::LostReads PluginFence::TakeLostReads(bool force) {
    const int64_t now = MonotonicSeconds();
    zv::MutexLock lock(&m_lock);
    LostReads lost{};
    if (m_lost.count == 0) return lost;
    if (!force && m_lostRecordAt >= 0 && now - m_lostRecordAt < kLostReadRecordSeconds) return lost;
    lost = m_lost;
    m_lost = {};
    m_lostRecordAt = now;
    return lost;
}

void LogPluginException(PluginEntryIndex index, const wxString& fileName) {
    // Self-deleting workers have no log target of their own: without one the
    // record would wait for the main thread to flush it.
    const bool worker = !wxThread::IsMain();
    wxLog* previous = worker ? wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget()) : nullptr;
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            wxLogError("plugin %s %s threw an exception: %s", fileName, kPluginEntryNames[index],
                       e.what());
        } catch (...) {
            wxLogError("plugin %s %s threw an exception", fileName, kPluginEntryNames[index]);
        }
    } catch (...) {
        // The record itself failed (no memory): the call still counts as failed.
    }
    if (worker) wxLog::SetThreadActiveTarget(previous);
}

bool compare_watchdogServices(_PlugInInfo const& a, _PlugInInfo const& b) {
    return a.descriptor.categoryMasks[5] > b.descriptor.categoryMasks[5];
}
