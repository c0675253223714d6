// The plugin folder of one load pass: every listed name checked through the folder's descriptor.
#pragma once

#include <sys/types.h>

#include <map>
#include <utility>
#include <vector>

#include <wx/dynlib.h>
#include <wx/string.h>

// A file or folder is trusted when only its owner may write it and that owner
// is root or the user this process runs as: anyone else who could write it
// could have the daemon run code of theirs. The folders on the way to it are
// checked too (core/PluginTrust.h), so the path of a file taken leads to
// that file for as long as the pass lasts.
//
// Used by the starting thread alone, for the length of one load pass.
class PluginFolder {
public:
    PluginFolder() = default;
    ~PluginFolder();  // Closes the folder and every file taken.
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;

    // Opens the folder and checks it and every folder on its path. False when
    // it cannot be opened (a warning names it and why) or it is not trusted
    // (an error record names it and the folder at fault).
    bool Open(const wxString& path);

    // Opens a listed name (following symbolic links through trusted folders)
    // without blocking and checks it: a regular file, trusted, not taken under
    // another name in this pass. Returns the open file, or -1 after a record
    // naming the entry. With --verbose a record names the file first.
    int Take(const wxString& name);

    // True when `library`, just loaded by the path of `name`, was mapped from
    // `file` (as Take returned it). Otherwise an error record names the entry.
    // Only root or this user can still change the path in between.
    bool IsLoadedFrom(const wxString& name, const wxDynamicLibrary& library, int file) const;

    // How many names Take skipped as another name of a file taken before.
    unsigned Skipped() const { return m_skipped; }

private:
    wxString m_path;  // As Open was given it.
    int m_folder = -1;
    // Open until the pass ends: they keep their inodes, and each descriptor
    // number is used once in the pass.
    std::vector<int> m_files;
    std::map<std::pair<dev_t, ino_t>, wxString> m_taken;  // File identity -> name it was taken by.
    unsigned m_pass = 0;                                  // Number of this pass in the process.
    unsigned m_skipped = 0;  // Names Take skipped as another name of a taken file.
};
