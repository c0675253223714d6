// Worker fence of one plugin and the shutdown ordering of plugin records.
#include "core/PluginInfo.h"

void PluginFence::Enter() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_active;
}

void PluginFence::Leave() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Notify under the lock: the waiter may destroy the fence as soon as it
    // sees zero, so the notification must not touch it afterwards.
    if (--m_active == 0) m_idle.notify_all();
}

void PluginFence::WaitIdle() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_idle.wait(lock, [this] { return m_active == 0; });
}

bool compare_watchdogServices(_PlugInInfo const& a, _PlugInInfo const& b) {
    return a.descriptor.categoryMasks[5] > b.descriptor.categoryMasks[5];
}
