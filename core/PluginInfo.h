// The core's record of one accepted plugin.
#pragma once

#include <stdint.h>
#include <wx/dynlib.h>
#include <wx/string.h>

#include <memory>
#include <vector>

#include "core/PluginCall.h"
#include "core/PluginEntry.h"
#include "core/PluginFence.h"
#include "plugin/zovtar_plugin.h"

class PluginThread;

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

// The main thread's passes: calls entry `index` of each loaded plugin of
// `plugins`, in list order, with fresh blocks of that entry (`Request` and
// `Reply`, zeroed, their size and version filled). `before(plugin)` runs
// before each call and `after(plugin, code)` after it, also for a plugin
// that lacks the entry; `code` is what the entry returned, 0 without a call
// and -1 when it threw (the exception is logged naming the file).
template <class Request, class Reply, class Before, class After>
void CallEachPlugin(std::vector<_PlugInInfo>& plugins, PluginEntryIndex index,
                    uint32_t requestVersion, uint32_t replyVersion, Before before, After after) {
    for (_PlugInInfo& plugin : plugins) {
        if (!plugin.library) continue;
        before(plugin);
        Request request{};
        request.size = sizeof request;
        request.version = requestVersion;
        Reply reply{};
        reply.size = sizeof reply;
        reply.version = replyVersion;
        int32_t code = 0;
        if (PluginEntry entry = plugin.Entry(index))
            if (!CallPluginEntry(entry, index, plugin.fileName, &request, &reply, &code)) code = -1;
        after(plugin, code);
    }
}
