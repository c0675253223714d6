// The rules that decide which plugin files and ids the core takes, shared by the core and the
// checker.
#include "core/PluginTrust.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "plugin/zovtar_plugin.h"

namespace zv {

namespace {

constexpr int kMaxLinks = 40;  // As the kernel allows in one path.

std::string Octal(mode_t mode) {
    char text[16];
    snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool OwnedByTrusted(const struct stat& st, uid_t user) {
    return st.st_uid == 0 || st.st_uid == user;
}

std::string OwnerReason(const struct stat& st) {
    return "owned by uid " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
           ", neither root nor the user this process runs as";
}

// Splits a path into its names, leaving out empty ones ("a//b", a trailing "/").
void Split(const std::string& path, std::deque<std::string>& into, bool front) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (front)
        into.insert(into.begin(), names.begin(), names.end());
    else
        into.insert(into.end(), names.begin(), names.end());
}

// The walk of one path: a stack of open folders, from "/" or from a folder
// already checked, as the kernel's lookup goes.
class Walk {
public:
    Walk(uid_t user) : m_user(user) {}
    ~Walk() {
        for (const Level& level : m_levels) close(level.fd);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Starts at "/" (its owner checked); false with the result filled.
    bool StartAtRoot(Resolved& result) {
        for (const Level& level : m_levels) close(level.fd);
        m_levels.clear();
        return Push(AT_FDCWD, "/", "/", false, result);
    }
    // Goes through `names`; the last one is opened as a folder when
    // `lastIsFolder`, else left for the caller (Last() and the final folder).
    bool Follow(std::deque<std::string> names, bool lastIsFolder, Resolved& result) {
        int links = 0;
        while (!names.empty()) {
            const std::string name = names.front();
            names.pop_front();
            if (name == ".") continue;
            if (name == "..") {
                // The folder above, as the kernel takes it: the one this walk came through.
                if (m_levels.size() > 1) {
                    close(m_levels.back().fd);
                    m_levels.pop_back();
                }
                continue;
            }
            const Level& here = m_levels.back();
            struct stat st;
            if (fstatat(here.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                result.error = errno;
                return false;
            }
            if (!EntryTrusted(here, name, st, result)) return false;
            const std::string path = Join(here.path, name);
            if (S_ISLNK(st.st_mode)) {
                if (++links > kMaxLinks) {
                    result.error = ELOOP;
                    return false;
                }
                char target[PATH_MAX];
                const ssize_t n = readlinkat(here.fd, name.c_str(), target, sizeof target - 1);
                if (n < 0) {
                    result.error = errno;
                    return false;
                }
                const std::string to(target, static_cast<size_t>(n));
                Split(to, names, true);
                if (!to.empty() && to[0] == '/' && !StartAtRoot(result)) return false;
                continue;
            }
            if (names.empty() && !lastIsFolder) {
                m_last = name;
                m_lastStat = st;
                return true;
            }
            if (!S_ISDIR(st.st_mode)) {
                result.error = ENOTDIR;
                return false;
            }
            // The folder a path ends on is judged by the caller, by UntrustedReason.
            if (!Push(here.fd, name.c_str(), path, names.empty(), result)) return false;
        }
        return true;
    }

    int Folder() const { return m_levels.back().fd; }
    const std::string& FolderPath() const { return m_levels.back().path; }
    const struct stat& FolderStat() const { return m_levels.back().st; }
    // The entry the walk ended on when the last name was not opened.
    const std::string& Last() const { return m_last; }
    const struct stat& LastStat() const { return m_lastStat; }

    // Gives up the descriptor of the last folder to the caller.
    int TakeFolder() {
        const int fd = m_levels.back().fd;
        m_levels.back().fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return fd;
    }

private:
    struct Level {
        int fd;
        struct stat st;
        std::string path;
    };

    static std::string Join(const std::string& folder, const std::string& name) {
        return folder == "/" ? "/" + name : folder + "/" + name;
    }

    // Opens a folder of the walk and, unless it is the `last` one, checks its owner.
    bool Push(int at, const char* name, const std::string& path, bool last, Resolved& result) {
        const int fd =
            openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            result.error = errno;
            if (fd >= 0) close(fd);
            return false;
        }
        m_levels.push_back({fd, st, path});
        if (!last && !OwnedByTrusted(st, m_user)) {
            result.problem = "the folder " + path + " on its path is " + OwnerReason(st);
            return false;
        }
        return true;
    }

    // In a folder that others may write, an entry stays put only when the
    // folder is sticky and the entry belongs to root or the user.
    bool EntryTrusted(const Level& here, const std::string& name, const struct stat& st,
                      Resolved& result) const {
        if (!(here.st.st_mode & (S_IWGRP | S_IWOTH))) return true;
        if (!(here.st.st_mode & S_ISVTX)) {
            result.problem = "the folder " + here.path + " on its path has mode " +
                             Octal(here.st.st_mode) + ", which lets others than its owner write it";
            return false;
        }
        if (OwnedByTrusted(st, m_user)) return true;
        result.problem = "the folder " + here.path + " on its path lets others write it, and " +
                         Join(here.path, name) + " in it is " + OwnerReason(st);
        return false;
    }

    uid_t m_user;
    std::vector<Level> m_levels;
    std::string m_last;
    struct stat m_lastStat {};
};

}  // namespace

std::string UntrustedReason(const struct stat& st, uid_t user) {
    if (!OwnedByTrusted(st, user)) return OwnerReason(st);
    // Group-writable is refused whatever the group: who is in it is not
    // the core's to judge, and an installed tree has no need of it.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "mode " + Octal(st.st_mode) + " lets others than its owner write it";
    return std::string();
}

namespace {

// `path` as the kernel would take it: against the working folder when relative.
bool Absolute(const std::string& path, std::string& absolute, Resolved& result) {
    absolute = path;
    if (!absolute.empty() && absolute[0] == '/') return true;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        result.error = errno;
        return false;
    }
    absolute = std::string(cwd) + "/" + absolute;
    return true;
}

}  // namespace

Resolved OpenTrustedFolder(const std::string& path, uid_t user) {
    Resolved result;
    std::string absolute;
    if (!Absolute(path, absolute, result)) return result;
    Walk walk(user);
    std::deque<std::string> names;
    Split(absolute, names, false);
    if (!walk.StartAtRoot(result) || !walk.Follow(names, true, result)) return result;
    result.st = walk.FolderStat();
    result.problem = UntrustedReason(result.st, user);
    if (result.problem.empty()) result.fd = walk.TakeFolder();
    return result;
}

Resolved OpenTrustedEntry(int folder, const std::string& folderPath, const std::string& name,
                          uid_t user) {
    Resolved result;
    std::string absolute;
    if (!Absolute(folderPath, absolute, result)) return result;
    // From "/" again, so that a link that leads out of the folder ("../lib/x.so")
    // goes up through the folders the kernel will take.
    Walk walk(user);
    std::deque<std::string> names;
    Split(absolute, names, false);
    if (!walk.StartAtRoot(result) || !walk.Follow(names, true, result)) return result;
    struct stat given;
    if (fstat(folder, &given) != 0 || given.st_dev != walk.FolderStat().st_dev ||
        given.st_ino != walk.FolderStat().st_ino) {
        result.problem = "the folder " + absolute + " is no longer the one checked";
        return result;
    }
    names.clear();
    Split(name, names, false);
    if (!walk.Follow(names, false, result)) return result;
    if (walk.Last().empty() || !S_ISREG(walk.LastStat().st_mode)) {
        // Looked at before it is opened: opening a FIFO or a device can block or act on it.
        result.problem = "not a regular file";
        return result;
    }
    const int fd = openat(walk.Folder(), walk.Last().c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    if (fstat(fd, &result.st) != 0 || !S_ISREG(result.st.st_mode) ||
        result.st.st_ino != walk.LastStat().st_ino || result.st.st_dev != walk.LastStat().st_dev) {
        close(fd);
        result.problem = "not a regular file";
        return result;
    }
    result.problem = UntrustedReason(result.st, user);
    if (!result.problem.empty()) {
        close(fd);
        return result;
    }
    result.fd = fd;
    return result;
}

IdVerdict JudgeId(uint32_t id) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(id));
    switch (zovtar_id_check(id)) {
        case ZOVTAR_ID_REFUSED:
            // Holds under this id would be taken for the core's own.
            return {true, std::string("uses the core's own ID ") + hex + " and is refused"};
        case ZOVTAR_ID_WARNED:
            // Loaded all the same: a plugin that only receives events works.
            return {false, std::string("has ID ") + hex +
                               ": the core takes the events it posts for requests"};
        default:
            return {};
    }
}

std::string JudgeLoad(int32_t result, const PluginDescriptor& descriptor) {
    if (result == 0 && descriptor.errorCode == 0) return "";
    return "load returned " + std::to_string(result) + " error " +
           std::to_string(descriptor.errorCode);
}

std::vector<std::string> MissingEntries(const PluginDescriptor& descriptor,
                                        const PluginEntry (&entries)[ZOVTAR_ENTRY_INDEX_COUNT]) {
    std::vector<std::string> texts;
    for (int i = 0; i < ZOVTAR_ENTRY_INDEX_COUNT; ++i)
        if (zovtar_entry_asked(&descriptor, i) && !entries[i])
            texts.push_back(std::string("sets ") + zovtar_entry_setting(i) + " but exports no " +
                            zovtar_entry_name(i) + " entry");
    return texts;
}

}  // namespace zv
