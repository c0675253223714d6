// Checks of the plugin folder and its entries before and after the loader maps them.
#include "core/PluginFolder.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <wx/log.h>

#include "core/PluginTrust.h"

namespace {

std::atomic<unsigned> g_passes{0};

}  // namespace

PluginFolder::~PluginFolder() {
    for (int file : m_files) close(file);
    if (m_folder >= 0) close(m_folder);
}

bool PluginFolder::Open(const wxString& path) {
    m_pass = g_passes.fetch_add(1, std::memory_order_relaxed);
    m_path = path;
    // Every folder on the way is checked, so that the path the loader is
    // given later leads where it leads now: nobody but root and this user
    // can exchange a folder on it in between.
    zv::Resolved folder = zv::OpenTrustedFolder(std::string(path.fn_str()), geteuid());
    if (folder.error != 0) {
        wxLogWarning("plugin folder %s cannot be opened: %s; no plugins loaded", path,
                     wxSysErrorMsgStr(folder.error));
        return false;
    }
    if (!folder.problem.empty()) {
        wxLogError("plugin folder %s refused: %s", path, wxString(folder.problem));
        return false;
    }
    m_folder = folder.fd;
    return true;
}

int PluginFolder::Take(const wxString& name) {
    // Before anything of the file runs: a constructor that ends the process
    // leaves this record as the last one.
    wxLogVerbose("plugin %s: opening %s/%s", name, m_path, name);
    zv::Resolved entry = zv::OpenTrustedEntry(m_folder, std::string(m_path.fn_str()),
                                              std::string(name.fn_str()), geteuid());
    if (entry.error != 0) {
        wxLogError("plugin %s refused: %s", name, wxSysErrorMsgStr(entry.error));
        return -1;
    }
    if (!entry.problem.empty()) {
        wxLogError("plugin %s refused: %s", name, wxString(entry.problem));
        return -1;
    }
    const int file = entry.fd;
    m_files.push_back(file);
    // The loader would hand back the object it already holds for this file,
    // and Load would run again on a plugin already taken.
    auto [taken, isNew] = m_taken.emplace(std::make_pair(entry.st.st_dev, entry.st.st_ino), name);
    if (!isNew) {
        wxLogWarning("plugin %s skipped: same file as %s", name, taken->second);
        ++m_skipped;
        return -1;
    }
    return file;
}

bool PluginFolder::IsLoadedFrom(const wxString& name, const wxDynamicLibrary& library,
                                int file) const {
    // The loader knows its objects by device and inode: asked not to load but
    // to find the file open as `file`, it returns the object it mapped from
    // that very inode, if any. It also remembers every name an object was
    // asked by, so the name must be new to it: a descriptor number is used
    // once in a pass, and the pass number, as that many extra slashes (the
    // same path to the kernel), keeps apart the names given to objects an
    // earlier pass left loaded.
    const wxString path =
        "/proc/self/fd" + wxString('/', 1 + m_pass % 1024) + wxString::Format("%d", file);
    dlerror();
    void* found = dlopen(path.fn_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (found == library.GetLibHandle()) {
        dlclose(found);
        return true;
    }
    if (found) {
        dlclose(found);
    } else if (const char* error = dlerror()) {
        wxLogError("plugin %s refused: the library loaded cannot be checked: %s", name, error);
        return false;
    }
    wxLogError("plugin %s refused: the library loaded is not the file checked", name);
    return false;
}
