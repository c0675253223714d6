// The record of an exception that a plugin entry threw.
#include "core/PluginCall.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <exception>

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
