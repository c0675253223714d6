// The rules that decide which plugin files and ids the core takes, shared by the core and the
// checker.
//
// Plain POSIX and the plugin header, no framework: zovtar-check compiles this
// very file, so that what it calls an error is what the core refuses.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "plugin/zovtar_plugin.h"

namespace zv {

// Why the file or folder `st` describes is not trusted as a plugin or the
// plugin folder; "" when it is. Trusted: owned by root or `user` (the user
// the process runs as), and writable by its owner alone: anyone else who could
// write it could have the daemon run code of theirs.
std::string UntrustedReason(const struct stat& st, uid_t user);

// What a path came to: an open descriptor, or why there is none.
struct Resolved {
    int fd = -1;          // Open, close-on-exec; -1 when refused or missing.
    int error = 0;        // errno of a step that failed (missing, not a folder...).
    std::string problem;  // Why it is not trusted; "" when it is or when error is set.
    struct stat st {};    // Of the file or folder that fd is open on.
};

// Opens the folder `path` (absolute, or taken against the working folder)
// for reading and checks every folder the kernel passes through to reach it,
// after symbolic links, from "/" on: each owned by root or `user`, and
// writable by no one else unless it is sticky and the entry looked up in it
// belongs to root or `user` (as /tmp with a folder of root's). Then nobody
// but root and `user` can change what the path leads to while it is used.
// The folder itself must pass UntrustedReason.
Resolved OpenTrustedFolder(const std::string& path, uid_t user);

// Opens the entry `name` of `folder` (opened by OpenTrustedFolder, its path
// `folderPath` for the records), following symbolic links through folders
// checked as above, without blocking: a regular file that passes
// UntrustedReason. Nothing is opened that is not a regular file, so a FIFO or
// a device is never acted on.
Resolved OpenTrustedEntry(int folder, const std::string& folderPath, const std::string& name,
                          uid_t user);

// The core's rule on a plugin's id: refused (the core's own id), a warning
// (0, loaded but its posts are taken for requests), or nothing ("").
// `text` follows "plugin NAME " in the core's record.
struct IdVerdict {
    bool refused = false;
    std::string text;
};
IdVerdict JudgeId(uint32_t id);

// The core's rule on what Load gave back: refused when Load's result or the
// descriptor's errorCode is nonzero. `text` follows "plugin NAME " in the
// core's record ("load returned R error E"); "" when the load is accepted.
std::string JudgeLoad(int32_t result, const PluginDescriptor& descriptor);

// The settings of `descriptor` that ask for an entry the library does not
// export (`entries`, by the header's entry index, null where absent), each as
// the text that follows "plugin NAME " in the core's warning ("sets
// writeEvents but exports no Write entry"), in the order of the entries. The
// core keeps such a plugin and calls only the entries that exist.
std::vector<std::string> MissingEntries(const PluginDescriptor& descriptor,
                                        const PluginEntry (&entries)[ZOVTAR_ENTRY_INDEX_COUNT]);

}  // namespace zv
