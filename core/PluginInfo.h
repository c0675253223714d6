// The core's record of one accepted plugin, and the fence that keeps its
// library loaded while worker threads are inside it.
#pragma once

#include <cxxabi.h>
#include <stdint.h>
#include <wx/dynlib.h>
#include <wx/string.h>

#include <memory>

#include "base/Mutex.h"
#include "core/CallWatch.h"
#include "plugin/zovtar_plugin.h"

class PluginThread;

// Entry indices, in the order the symbols are looked up: kEntryLoad ...
// kEntryIOCTL, from the header's entry list.
enum PluginEntryIndex {
#define ZV_ENTRY_INDEX(name) kEntry##name = ZOVTAR_ENTRY_INDEX_##name,
    ZOVTAR_FOR_EACH_ENTRY(ZV_ENTRY_INDEX)
#undef ZV_ENTRY_INDEX
        kEntryCount = ZOVTAR_ENTRY_COUNT
};

// Entry names as the library exports them, by PluginEntryIndex.
extern const char* const kPluginEntryNames[kEntryCount];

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

// Logs the exception being handled as thrown by one entry of a plugin.
[[gnu::cold]] void LogPluginException(PluginEntryIndex index, const wxString& fileName);

// Marks the calling thread's slot as inside a call for the life of the
// object, unwinding included.
class InPluginCall {
public:
    InPluginCall(const char* name, PluginEntryIndex index) : m_slot(CurrentCallSlot()) {
        m_slot.Begin(name, index);
    }
    ~InPluginCall() { m_slot.End(); }
    InPluginCall(const InPluginCall&) = delete;
    InPluginCall& operator=(const InPluginCall&) = delete;

private:
    CallSlot& m_slot;
};

// Calls one entry of a plugin. An exception thrown out of the plugin ends
// here: it is logged naming the file and the entry, and the call counts as
// failed (false). Nothing is added to the call when nothing is thrown. The
// unwinding of a thread that a plugin ends (pthread_exit) goes on. `name`:
// the file name as InternPluginName gives it, which the thread's call slot
// shows while the call runs.
inline bool CallPluginEntry(PluginEntry entry, PluginEntryIndex index, const char* name,
                            const void* request, void* reply, int32_t* result = nullptr) {
    try {
        InPluginCall inCall(name, index);
        const int32_t value = entry(request, reply);
        if (result) *result = value;
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        LogPluginException(index, wxString::FromUTF8(name));
        return false;
    }
}

// The same for the passes of the main thread, which name the file as listed.
inline bool CallPluginEntry(PluginEntry entry, PluginEntryIndex index, const wxString& fileName,
                            const void* request, void* reply, int32_t* result = nullptr) {
    return CallPluginEntry(entry, index, InternPluginName(fileName), request, reply, result);
}

struct _PlugInInfo {
    std::unique_ptr<wxDynamicLibrary> library;  // Null: the record is skipped by every pass.
    PluginEntry entries[kEntryCount] = {};      // Load ... IOCTL; null where absent.
    PluginThread* ioctlWorker = nullptr;        // Start-up IOCTL worker; never dereferenced.
    PluginThread* readWorker = nullptr;         // Start-up Read worker; never dereferenced.
    PluginDescriptor descriptor{};              // As Load left it.
    wxString fileName;                          // Name as listed, without directory.
    const char* lastingName = "";               // fileName as InternPluginName gives it.
    int32_t openCode = 0;
    int64_t loadTime = 0;  // Milliseconds inside Load.
    int64_t openTime = 0;  // Milliseconds inside Open.
    std::shared_ptr<PluginFence> fence = std::make_shared<PluginFence>();

    PluginEntry Entry(PluginEntryIndex index) const { return entries[index]; }
};

// Shutdown order: true when a's key (categoryMasks[5]) is greater than b's.
bool compare_watchdogServices(_PlugInInfo const& a, _PlugInInfo const& b);
