// The log function the executable exports for plugins: their records in the
// core's log, named by the plugin they come from.
#include <syslog.h>

#include <wx/log.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "app/LogSyslog.h"
#include "core/CallWatch.h"
#include "core/CodeMap.h"
#include "plugin/zovtar_plugin.h"

namespace {

// The framework level of a syslog priority: the one the foreground's
// standard error shows it as ("Error: ", "Warning: ", none). The system log
// gets the priority itself.
wxLogLevel LevelOf(int priority) {
    if (priority <= LOG_ERR) return wxLOG_Error;
    if (priority == LOG_WARNING) return wxLOG_Warning;
    if (priority == LOG_NOTICE) return wxLOG_Status;
    if (priority == LOG_INFO) return wxLOG_Message;
    return wxLOG_Debug;
}

// The plugin whose code is at `caller`: the object the code map names, or,
// for a caller outside any plugin (a helper the compiler turned into a tail
// call returns to the core), the plugin whose call the thread is in.
const char* PluginAt(uintptr_t caller) {
    CodePlace place;
    if (FindCode(caller, place) && place.kind == CodeKind::kPlugin && place.name) return place.name;
    const CallSlot& slot = CurrentCallSlot();
    if (slot.seq.load(std::memory_order_acquire) & 1)
        if (const char* name = slot.name.load(std::memory_order_acquire)) return name;
    return "unknown plugin";
}

}  // namespace

// The caller's return address names the plugin: nothing a plugin passes is
// trusted for it, and plugins need no id of theirs at hand (the helper of the
// header may be called from any of their threads, before Load has returned
// too). Non-blocking as the core's own records are: the system log's sender
// never waits. A thread of the plugin's own has no log target of the
// framework's, which would keep its records for the main thread to flush;
// the active target is made the thread's for the call.
extern "C" ZOVTAR_VISIBLE void zovtar_plugin_log(int priority, const char* text) {
    if (!text) return;
    const auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const char* plugin = PluginAt(caller);
    const int pri = LOG_PRI(priority);
    // The main thread logs to the active target already (and the framework
    // refuses a thread target there).
    const bool other = !wxThread::IsMain();
    wxLog* previous = other ? wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget()) : nullptr;
    wxLogger(LevelOf(pri), __FILE__, __LINE__, __func__, wxLOG_COMPONENT)
        .Store(kSyslogPriorityKey, static_cast<wxUIntPtr>(pri))
        .Log("%s: %s", wxString::FromUTF8(plugin), wxString::FromUTF8(text));
    if (other) wxLog::SetThreadActiveTarget(previous);
}
