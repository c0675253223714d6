// The fence that keeps a plugin's library loaded while worker threads are inside it.
#pragma once

#include <stdint.h>
#include <wx/string.h>

#include "base/Mutex.h"
#include "core/CallWatch.h"

// Counts the worker threads still inside one plugin, and is the gate through
// which new workers enter it. The close pass closes the gate before the
// plugin's Close: from then on no worker is started, and an event Read
// worker started just before makes no call. The unload pass waits for the
// count to reach zero before it releases the library; with the gate closed
// no worker can enter after that wait.
class PluginFence {
public:
    // [starter] Counts a new worker in; false, and nothing counted, once the
    // gate is closed. `gated`: an event Read worker, which then calls Begin.
    bool Enter(bool gated) EXCLUDES(m_lock);
    // [event Read worker, before its call] False when the gate closed since
    // Enter: the worker then makes no call.
    bool Begin() EXCLUDES(m_lock);
    // [worker, last touch of the plugin] Counts the worker out.
    void Leave() EXCLUDES(m_lock);
    // [close pass] Closes the gate and returns once every event Read worker
    // counted in has passed Begin, so none of them calls the plugin later.
    void CloseGate() EXCLUDES(m_lock);
    // [unload pass] Returns once every worker has left.
    void WaitIdle() EXCLUDES(m_lock);

    // Requests for which no Read worker could be started, noted by their
    // starters (posting threads, which may have no log target and no
    // memory) and recorded by the scheduler thread and the close pass.
    struct LostReads {
        unsigned count = 0;         // Requests since the last record.
        uint32_t firstRequest = 0;  // The first of them.
        bool noThread = false;      // Its thread could not be created (else no memory).
        int error = 0;              // errno value of that.
    };
    // [starter] Notes one such request. Takes no memory.
    void NoteLostRead(uint32_t requestId, bool noThread, int error) EXCLUDES(m_lock);
    // [scheduler, close pass] The requests noted since the last record,
    // when a record is due: at once for the first, then at most one every
    // kLostReadRecordSeconds, or whenever `force`. Count 0: nothing to record.
    LostReads TakeLostReads(bool force) EXCLUDES(m_lock);
    static constexpr int64_t kLostReadRecordSeconds = 10;

    // The plugin's file name, for messages; set before any worker starts.
    void SetFileName(const wxString& fileName) {
        m_fileName = fileName;
        m_lastingName = InternPluginName(fileName);
    }
    const wxString& FileName() const { return m_fileName; }
    // The same name as InternPluginName gives it.
    const char* LastingName() const { return m_lastingName; }

private:
    zv::Mutex m_lock;
    zv::CondVar m_changed;
    int m_active GUARDED_BY(m_lock) = 0;    // Workers counted in, not yet out.
    int m_starting GUARDED_BY(m_lock) = 0;  // Event Read workers before Begin.
    bool m_closed GUARDED_BY(m_lock) = false;
    LostReads m_lost GUARDED_BY(m_lock);
    int64_t m_lostRecordAt GUARDED_BY(m_lock) = -1;  // Monotonic seconds; -1: never.
    // Written by the load pass before the first worker starts; read-only after.
    wxString m_fileName;
    const char* m_lastingName = "";
};
