// Load pass and open pass: find, load, accept and open the plugins.
#include <dlfcn.h>

#include <wx/dir.h>
#include <wx/log.h>
#include <wx/time.h>

#include <map>

#include "core/CodeMap.h"
#include "core/DVRCore.h"
#include "core/PluginFolder.h"
#include "core/PluginThread.h"
#include "core/PluginTrust.h"

namespace {

// Lists "*.so" files (no directories, no hidden names) in listing order.
std::vector<wxString> ListPluginFiles(wxDir& dir) {
    std::vector<wxString> names;
    wxString name;
    for (bool more = dir.GetFirst(&name, "*.so", wxDIR_FILES); more; more = dir.GetNext(&name))
        names.push_back(name);
    return names;
}

// Looks an entry up without a record when it is absent: most entries are
// optional, and which of them a plugin needs its descriptor says.
PluginEntry FindEntry(const wxDynamicLibrary& library, PluginEntryIndex index) {
    return reinterpret_cast<PluginEntry>(dlsym(library.GetLibHandle(), kPluginEntryNames[index]));
}

// Records, naming the file, an id whose posts read as requests and each
// setting of the descriptor that asks for an entry the file lacks. The plugin
// is kept all the same: the core calls only the entries that exist.
void WarnAboutDescriptor(const wxString& name, const _PlugInInfo& record) {
    const PluginDescriptor& descriptor = record.descriptor;
    if (const zv::IdVerdict id = zv::JudgeId(descriptor.id); !id.refused && !id.text.empty())
        wxLogWarning("plugin %s %s", name, wxString(id.text));
    for (const std::string& text : zv::MissingEntries(descriptor, record.entries))
        wxLogWarning("plugin %s %s", name, wxString(text));
}

// With --verbose, what the start made of one plugin: its file and id (the
// descriptor carries no name or version of its own), the load and open times,
// the open code, the entries it exports and what its descriptor asks for.
void DescribeStarted(const _PlugInInfo& plugin) {
    if (!wxLog::GetVerbose()) return;
    const PluginDescriptor& descriptor = plugin.descriptor;
    wxString entries;
    for (int i = 0; i < kEntryCount; ++i)
        if (plugin.Entry(static_cast<PluginEntryIndex>(i)))
            entries << (entries.empty() ? "" : " ") << kPluginEntryNames[i];
    wxString masks;
    for (int i = 0; i < PLUGIN_CATEGORY_MASKS; ++i)
        if (descriptor.categoryMasks[i])
            masks << wxString::Format(" mask%d=0x%08lX", i,
                                      static_cast<unsigned long>(descriptor.categoryMasks[i]));
    wxLogVerbose(
        "plugin %s: id 0x%08lX, loaded in %lld ms, opened in %lld ms with code %d; entries: %s; "
        "startupIoctl=%u readEvents=%u writeEvents=%u%s",
        plugin.fileName, static_cast<unsigned long>(descriptor.id),
        static_cast<long long>(plugin.loadTime), static_cast<long long>(plugin.openTime),
        static_cast<int>(plugin.openCode), entries.empty() ? wxString("none") : entries,
        unsigned{descriptor.startupIoctl}, unsigned{descriptor.readEvents},
        unsigned{descriptor.writeEvents}, masks);
}

}  // namespace

// Loads the plugins of the folder beside the executable, then writes one
// record naming the folder and what came of it. A folder that cannot be read
// is a warning naming it (PluginFolder::Open), one that is not trusted an
// error; either is the folder's one record.
int DVRCore::LoadPlugins() {
    // The framework makes the process's log target on first use from the
    // main thread; until then a record of another thread finds none and is
    // dropped. This pass starts the first plugin threads (start-up IOCTL
    // workers), so the target is made here, before any of them runs.
    wxLog::GetActiveTarget();
    wxString exeDir = m_exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
    wxString pluginDir = exeDir + "/plugins";
    PluginFolder folder;
    if (!folder.Open(pluginDir)) return 0;
    wxDir dir;
    bool listed;
    {
        wxLogNull quiet;  // Reported below, with the path.
        listed = dir.Open(pluginDir);
    }
    if (!listed) {
        wxLogWarning("plugin folder %s cannot be listed; no plugins loaded", pluginDir);
        return 0;
    }
    // Each accepted id -> the file that holds it.
    std::map<ModuleId, wxString> accepted;
    // Loads one listed file; true when it was accepted. Every refusal is
    // recorded naming the file, here or where it is decided.
    auto loadOne = [&](const wxString& name) -> bool {
        const int file = folder.Take(name);
        if (file < 0) return false;
        // Loaded by its listed path, which the plugin sees as its own; then
        // the object mapped must be the file that was checked.
        auto library = std::make_unique<wxDynamicLibrary>();
        if (!library->Load(pluginDir + "/" + name, wxDL_NOW | wxDL_VERBATIM)) return false;
        // Its code may run from now on (threads its constructors started):
        // a fatal signal there names the file.
        NoteLoadedCode(library->GetLibHandle(), InternPluginName(name));
        if (!folder.IsLoadedFrom(name, *library, file)) return false;

        _PlugInInfo record;
        for (int i = 0; i < kEntryCount; ++i)
            record.entries[i] = FindEntry(*library, static_cast<PluginEntryIndex>(i));
        PluginEntry load = record.Entry(kEntryLoad);
        if (!load) {
            // Not a plugin; the library is released here.
            wxLogError("plugin %s refused: it exports no Load entry", name);
            return false;
        }

        HostDescriptor host = ZOVTAR_HOST_DESCRIPTOR_INIT(this, &FlatPluginEvent);
        PluginDescriptor descriptor = ZOVTAR_PLUGIN_DESCRIPTOR_INIT;

        wxLongLong before = wxGetLocalTimeMillis();
        int32_t result = 0;
        const bool returned = CallPluginEntry(load, kEntryLoad, name, &host, &descriptor, &result);
        wxLongLong after = wxGetLocalTimeMillis();
        // Refused as a failed Load: the library is released, no Unload.
        if (!returned) return false;

        if (const std::string refusal = zv::JudgeLoad(result, descriptor); !refusal.empty()) {
            wxLogError("plugin %s %s", name, wxString(refusal));
            return false;
        }
        if (const zv::IdVerdict id = zv::JudgeId(descriptor.id); id.refused) {
            wxLogError("plugin %s %s", name, wxString(id.text));
            return false;
        }
        if (auto holder = accepted.find(descriptor.id); holder != accepted.end()) {
            // The first record is matched by stored logs and scripts as it
            // stands; the second names the file that holds the id.
            wxLogWarning("plugin %s ID 0x%08lX already loaded", name,
                         static_cast<unsigned long>(descriptor.id));
            wxLogWarning("plugin %s refused: ID 0x%08lX is held by %s", name,
                         static_cast<unsigned long>(descriptor.id), holder->second);
            return false;
        }
        accepted.emplace(descriptor.id, name);

        record.library = std::move(library);
        record.descriptor = descriptor;
        record.fileName = name;
        record.loadTime = (after - before).GetValue();
        record.fence->SetFileName(name);
        record.lastingName = record.fence->LastingName();
        WarnAboutDescriptor(name, record);
        if (descriptor.startupIoctl) StartIoctlWorker(this, record);

        zv::MutexLock lock(&m_pluginsLock);
        if (descriptor.id == ZOVTAR_FIRST_PLUGIN_ID)
            m_plugins.insert(m_plugins.begin(), std::move(record));
        else
            m_plugins.push_back(std::move(record));
        return true;
    };
    unsigned loaded = 0;
    unsigned listedFiles = 0;
    for (const wxString& name : ListPluginFiles(dir)) {
        ++listedFiles;
        if (loadOne(name)) ++loaded;
    }
    const unsigned skipped = folder.Skipped();
    const unsigned refused = listedFiles - loaded - skipped;
    m_pluginsRefused = refused;
    if (skipped == 0)
        wxLogMessage("plugin folder %s: %u loaded, %u refused", pluginDir, loaded, refused);
    else
        wxLogMessage(
            "plugin folder %s: %u loaded, %u refused, %u skipped as another name of a "
            "file taken",
            pluginDir, loaded, refused, skipped);
    return 1;
}

void DVRCore::OpenPlugins() {
    // Only this thread changes the list, so it is read here without the lock.
    std::vector<_PlugInInfo>& plugins = OwnList();
    for (size_t i = 0; i < plugins.size(); ++i) {
        _PlugInInfo& plugin = plugins[i];
        if (!plugin.library) continue;
        PluginEntry open = plugin.Entry(kEntryOpen);
        OpenRequest request = ZOVTAR_OPEN_REQUEST_INIT;
        OpenReply reply = ZOVTAR_OPEN_REPLY_INIT;
        wxLongLong before = wxGetLocalTimeMillis();
        int32_t code = 0;
        // An Open that threw counts as failed; the plugin stays, as for a
        // nonzero open code.
        if (open && !CallPluginEntry(open, kEntryOpen, plugin.fileName, &request, &reply, &code))
            code = -1;
        wxLongLong after = wxGetLocalTimeMillis();
        {
            // Under the lock: the core's figures read them from any thread.
            zv::MutexLock lock(&m_pluginsLock);
            plugin.openTime = (after - before).GetValue();
            plugin.openCode = code;
        }
        DescribeStarted(plugin);
    }
}
