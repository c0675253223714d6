// One call of a plugin entry: under the calling thread's call slot, exceptions contained.
#pragma once

#include <cxxabi.h>
#include <stdint.h>
#include <wx/string.h>

#include "core/CallWatch.h"
#include "core/PluginEntry.h"
#include "plugin/zovtar_plugin.h"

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
