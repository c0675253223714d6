// One serving instance per machine: an exclusive kernel lock in a folder only its owner may write.
#include "app/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kLockName[] = "Zovtar.lock";

// Opens `path` as a folder, not following a link at its last step; -1 with
// errno set when it is not one.
int OpenDirectory(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// "" when the open folder `fd` belongs to `uid` and no one else may enter or
// write it, so that no other user can place or replace a file in it; else
// what is wrong with it.
std::string NotOwnedAlone(int fd, uid_t uid) {
    struct stat st;
    if (fstat(fd, &st) != 0) return strerror(errno);
    if (st.st_uid != uid || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char text[96];
        snprintf(text, sizeof text, "owned by uid %lu with mode %04o, not this user's alone",
                 static_cast<unsigned long>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
    return "";
}

}  // namespace

InstanceLock::InstanceLock() {
    const int folder = OpenFolder();
    if (folder < 0) return;
    Take(folder);
    close(folder);
}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) close(m_fd);
}

// The folder for the lock file, opened; -1 (with m_problem set) when there
// is none that only this user (or root) can write.
int InstanceLock::OpenFolder() {
    const uid_t uid = geteuid();
    if (uid == 0) return OpenChecked("/run", false);
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        const int fd = OpenChecked(runtime, true);
        if (fd >= 0) return fd;
    }
    const std::string own = "/tmp/Zovtar-" + std::to_string(uid);
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        Fail(own + ": " + strerror(errno));
        return -1;
    }
    // The folder is there, made now or before. One that is not this user's
    // alone (another user's, a link, a file, open to others) may have been put
    // there so that another user holds or replaces the lock: a start without
    // the lock would be a second instance, so it is refused.
    const int fd = OpenChecked(own, true);
    if (fd < 0) m_state = State::kRefused;
    return fd;
}

// Opens `folder` for the lock file and sets m_path. With `mustOwn` the
// folder must be the user's alone (OwnedAlone); -1 with m_problem set when
// it cannot be used.
int InstanceLock::OpenChecked(const std::string& folder, bool mustOwn) {
    m_path = folder + "/" + kLockName;
    const int fd = OpenDirectory(folder);
    if (fd < 0) {
        // A link is refused with ENOTDIR or ELOOP, neither of which says so.
        const std::string reason = strerror(errno);
        struct stat st;
        const bool link = lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        Fail(folder + ": " + (link ? "a symbolic link, not a folder" : reason));
        return -1;
    }
    const std::string wrong = mustOwn ? NotOwnedAlone(fd, geteuid()) : "";
    if (!wrong.empty()) {
        close(fd);
        Fail(folder + ": " + wrong);
        return -1;
    }
    return fd;
}

// Opens (creating it, mode 0600) and locks the file in the open `folder`.
// A link or anything but a regular file in its place is not used.
void InstanceLock::Take(int folder) {
    m_problem.clear();  // An earlier folder's, passed over.
    const int fd =
        openat(folder, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        Fail(m_path + ": " + strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        Fail(m_path + ": " + strerror(errno));
        close(fd);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        Fail(m_path + ": not a regular file");
        close(fd);
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            m_state = State::kHeldElsewhere;
        else
            Fail(m_path + ": " + strerror(errno));
        close(fd);
        return;
    }
    m_fd = fd;
    m_state = State::kHeld;
    NameHolder();
}

void InstanceLock::NameHolder() const {
    if (m_state != State::kHeld) return;
    char text[24];
    const int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // Only for people to read: a file that cannot be written keeps the lock.
    if (ftruncate(m_fd, 0) == 0) (void)!pwrite(m_fd, text, static_cast<size_t>(length), 0);
}

void InstanceLock::Fail(const std::string& problem) {
    m_state = State::kUnavailable;
    m_problem = problem;
}

std::string InstanceLock::RefusalText() const {
    return "The instance lock's folder cannot be trusted (" + m_problem +
           "): another user may hold or replace the lock, so Zovtar is not started. Remove it "
           "or make it a folder of this user's alone (mode 0700), or set XDG_RUNTIME_DIR.";
}
