// Worker fence of one plugin: the gate workers enter by, their count and the requests they lost.
#include "core/PluginFence.h"

#include "base/Clock.h"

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
