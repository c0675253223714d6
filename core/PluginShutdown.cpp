// Close pass and unload pass, in descending shutdown-key order.
#include <algorithm>

#include "core/CodeMap.h"
#include "core/DVRCore.h"

int DVRCore::ClosePlugins() {
    {
        zv::MutexLock lock(&m_pluginsLock);
        if (!m_plugins.empty())
            std::sort(m_plugins.begin(), m_plugins.end(), compare_watchdogServices);
    }
    // No worker enters a plugin from here on, and no event Read still to be
    // made is made, so none begins once Close has been called; the unload
    // pass can then wait for the workers inside and release the library.
    for (_PlugInInfo& plugin : OwnList())
        if (plugin.library) plugin.fence->CloseGate();
    // No request can be lost from here on: what the scheduler had not yet
    // recorded is recorded now.
    RecordLostReads(true);
    for (_PlugInInfo& plugin : OwnList()) {
        if (!plugin.library) continue;
        plugin.readWorker = nullptr;
        CloseRequest request = ZOVTAR_CLOSE_REQUEST_INIT;
        CloseReply reply = ZOVTAR_CLOSE_REPLY_INIT;
        if (PluginEntry close = plugin.Entry(kEntryClose))
            CallPluginEntry(close, kEntryClose, plugin.fileName, &request, &reply);
    }
    return 1;
}

int DVRCore::UnloadPlugins() {
    for (_PlugInInfo& plugin : OwnList()) {
        if (!plugin.library) continue;
        plugin.ioctlWorker = nullptr;
        UnloadRequest request = ZOVTAR_UNLOAD_REQUEST_INIT;
        UnloadReply reply = ZOVTAR_UNLOAD_REPLY_INIT;
        if (PluginEntry unload = plugin.Entry(kEntryUnload))
            CallPluginEntry(unload, kEntryUnload, plugin.fileName, &request, &reply);
        // Workers still inside the plugin keep its code in use: the library
        // is released only once the last of them has left. The gate closed in
        // the close pass, so none can enter after this wait.
        plugin.fence->WaitIdle();
        std::unique_ptr<wxDynamicLibrary> library;
        {
            zv::MutexLock lock(&m_pluginsLock);
            library = std::move(plugin.library);
        }
        library.reset();
    }
    // The ranges of the libraries released are kept, marked unloaded: a
    // plugin thread that outlives its library is still named.
    NoteLoadedCode();
    return 1;
}
