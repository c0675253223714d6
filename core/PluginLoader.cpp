// Load pass and open pass: find, load, accept and open the plugins.
#include <wx/dir.h>
#include <wx/log.h>
#include <wx/time.h>

#include <set>

#include "core/DVRCore.h"
#include "core/PluginFolder.h"
#include "core/PluginThread.h"

namespace {

// Lists "*.so" files (no directories, no hidden names) in listing order.
std::vector<wxString> ListPluginFiles(wxDir& dir) {
    std::vector<wxString> names;
    wxString name;
    for (bool more = dir.GetFirst(&name, "*.so", wxDIR_FILES); more; more = dir.GetNext(&name))
        names.push_back(name);
    return names;
}

}  // namespace

int DVRCore::LoadPlugins() {
    wxString exeDir = m_exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
    wxString pluginDir = exeDir + "/plugins";
    if (!wxDir::Exists(pluginDir)) return 0;
    PluginFolder folder;
    if (!folder.Open(pluginDir)) return 0;
    wxDir dir;
    {
        wxLogNull quiet;  // A missing or unreadable directory is not reported.
        if (!dir.Open(pluginDir)) return 0;
    }
    std::set<ModuleId> accepted;
    for (const wxString& name : ListPluginFiles(dir)) {
        const int file = folder.Take(name);
        if (file < 0) continue;
        // Loaded by its listed path, which the plugin sees as its own; then
        // the object mapped must be the file that was checked.
        auto library = std::make_unique<wxDynamicLibrary>();
        if (!library->Load(pluginDir + "/" + name, wxDL_NOW | wxDL_VERBATIM)) continue;
        if (!folder.IsLoadedFrom(name, *library, file)) continue;

        _PlugInInfo record;
        for (int i = 0; i < kEntryCount; ++i)
            record.entries[i] =
                reinterpret_cast<PluginEntry>(library->GetSymbol(kPluginEntryNames[i]));
        PluginEntry load = record.Entry(kEntryLoad);
        if (!load) continue;  // Not a plugin; the library is released here.

        HostDescriptor host{};
        host.size = sizeof host;
        host.version = HOST_DESCRIPTOR_VERSION;
        host.core = this;
        host.postEvent = &FlatPluginEvent;
        PluginDescriptor descriptor;
        memset(&descriptor, 0, sizeof descriptor);
        descriptor.size = sizeof descriptor;
        descriptor.version = PLUGIN_DESCRIPTOR_VERSION;

        wxLongLong before = wxGetLocalTimeMillis();
        int32_t result = 0;
        const bool returned = CallPluginEntry(load, kEntryLoad, name, &host, &descriptor, &result);
        wxLongLong after = wxGetLocalTimeMillis();
        // Refused as a failed Load: the library is released, no Unload.
        if (!returned) continue;

        if (result != 0 || descriptor.errorCode != 0) {
            wxLogError("plugin %s load returned %d error %d", name, static_cast<int>(result),
                       static_cast<int>(descriptor.errorCode));
            continue;
        }
        if (descriptor.id == ZOVTAR_CORE_ID) {
            // Holds under this id would be taken for the core's own.
            wxLogError("plugin %s uses the core's own ID 0x%08lX and is refused", name,
                       static_cast<unsigned long>(descriptor.id));
            continue;
        }
        if (accepted.count(descriptor.id)) {
            wxLogWarning("plugin %s ID 0x%08lX already loaded", name,
                         static_cast<unsigned long>(descriptor.id));
            continue;
        }
        accepted.insert(descriptor.id);

        record.library = std::move(library);
        record.descriptor = descriptor;
        record.fileName = name;
        record.loadTime = (after - before).GetValue();
        record.fence->SetFileName(name);
        record.lastingName = record.fence->LastingName();
        if (descriptor.startupIoctl) StartIoctlWorker(this, record);

        zv::MutexLock lock(&m_pluginsLock);
        if (descriptor.id == ZOVTAR_FIRST_PLUGIN_ID)
            m_plugins.insert(m_plugins.begin(), std::move(record));
        else
            m_plugins.push_back(std::move(record));
    }
    return 1;
}

void DVRCore::OpenPlugins() {
    // Only this thread changes the list, so it is read here without the lock.
    std::vector<_PlugInInfo>& plugins = OwnList();
    for (size_t i = 0; i < plugins.size(); ++i) {
        _PlugInInfo& plugin = plugins[i];
        if (!plugin.library) continue;
        PluginEntry open = plugin.Entry(kEntryOpen);
        OpenRequest request{};
        request.size = sizeof request;
        request.version = OPEN_REQUEST_VERSION;
        OpenReply reply{};
        reply.size = sizeof reply;
        reply.version = OPEN_REPLY_VERSION;
        wxLongLong before = wxGetLocalTimeMillis();
        int32_t code = 0;
        // An Open that threw counts as failed; the plugin stays, as for a
        // nonzero open code.
        if (open && !CallPluginEntry(open, kEntryOpen, plugin.fileName, &request, &reply, &code))
            code = -1;
        wxLongLong after = wxGetLocalTimeMillis();
        plugin.openTime = (after - before).GetValue();
        plugin.openCode = code;
    }
}
