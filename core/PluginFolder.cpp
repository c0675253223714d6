// Checks of the plugin folder and its entries before and after the loader maps them.
#include "core/PluginFolder.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <wx/log.h>

namespace {

// Why the file or folder `st` describes is not trusted; "" when it is.
wxString Untrusted(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return wxString::Format("owned by uid %lu, neither root nor the user this process runs as",
                                static_cast<unsigned long>(st.st_uid));
    // Group-writable is refused whatever the group: who is in it is not
    // the core's to judge, and an installed tree has no need of it.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return wxString::Format("mode 0%03o lets others than its owner write it",
                                static_cast<unsigned>(st.st_mode & 07777));
    return wxString();
}

std::atomic<unsigned> g_passes{0};

}  // namespace

PluginFolder::~PluginFolder() {
    for (int file : m_files) close(file);
    if (m_folder >= 0) close(m_folder);
}

bool PluginFolder::Open(const wxString& path) {
    m_pass = g_passes.fetch_add(1, std::memory_order_relaxed);
    m_folder = open(path.fn_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (m_folder < 0 || fstat(m_folder, &st) != 0) {
        wxLogWarning("plugin folder %s cannot be opened: %s; no plugins loaded", path,
                     wxSysErrorMsgStr(errno));
        return false;
    }
    const wxString reason = Untrusted(st);
    if (reason.empty()) return true;
    wxLogError("plugin folder %s refused: %s", path, reason);
    return false;
}

int PluginFolder::Take(const wxString& name) {
    const wxScopedCharBuffer path = name.fn_str();
    struct stat st;
    // Looked at before it is opened: opening a FIFO or a device can block or act on it.
    if (fstatat(m_folder, path, &st, 0) != 0) {
        wxLogError("plugin %s refused: %s", name, wxSysErrorMsgStr(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        wxLogError("plugin %s refused: not a regular file", name);
        return -1;
    }
    // The entry may have changed since; what counts is what was opened.
    const int file = openat(m_folder, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        wxLogError("plugin %s refused: %s", name, wxSysErrorMsgStr(errno));
        return -1;
    }
    m_files.push_back(file);
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        wxLogError("plugin %s refused: not a regular file", name);
        return -1;
    }
    const wxString reason = Untrusted(st);
    if (!reason.empty()) {
        wxLogError("plugin %s refused: %s", name, reason);
        return -1;
    }
    // The loader would hand back the object it already holds for this file,
    // and Load would run again on a plugin already taken.
    auto [taken, isNew] = m_taken.emplace(std::make_pair(st.st_dev, st.st_ino), name);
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
