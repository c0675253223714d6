// Worker fence of one plugin, contained plugin calls and the shutdown ordering of plugin records.
#include <wx/log.h>
#include <wx/thread.h>

#include <exception>

#include "base/Clock.h"
#include "core/PluginInfo.h"

const char* const kPluginEntryNames[kEntryCount] = {"Load", "Unload", "Open", "Close",
                                                    "Read", "Write",  "Seek", "IOCTL"};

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

bool PluginFence::NoteLostRead(bool canRecord, unsigned* others) {
    const int64_t now = MonotonicSeconds();
    zv::MutexLock lock(&m_lock);
    if (!canRecord ||
        (m_lostReadRecordAt >= 0 && now - m_lostReadRecordAt < kLostReadRecordSeconds)) {
        ++m_lostReadsUnrecorded;
        return false;
    }
    *others = m_lostReadsUnrecorded;
    m_lostReadsUnrecorded = 0;
    m_lostReadRecordAt = now;
    return true;
}

void PluginFence::LostReadRecordFailed(unsigned count) {
    zv::MutexLock lock(&m_lock);
    m_lostReadsUnrecorded += count;
    m_lostReadRecordAt = -1;
}

unsigned PluginFence::TakeUnrecordedLostReads() {
    zv::MutexLock lock(&m_lock);
    const unsigned count = m_lostReadsUnrecorded;
    m_lostReadsUnrecorded = 0;
    return count;
}

ThreadLogTarget::ThreadLogTarget()
    : m_set(!wxThread::IsMain()),
      m_previous(m_set ? wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget()) : nullptr) {}

ThreadLogTarget::~ThreadLogTarget() {
    if (m_set) wxLog::SetThreadActiveTarget(m_previous);
}

void LogPluginException(PluginEntryIndex index, const wxString& fileName) {
    ThreadLogTarget target;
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
}

bool compare_watchdogServices(_PlugInInfo const& a, _PlugInInfo const& b) {
    return a.descriptor.categoryMasks[5] > b.descriptor.categoryMasks[5];
}
