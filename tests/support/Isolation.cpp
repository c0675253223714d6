// Private mount namespace for process-level tests: their own /tmp, /run and /dev.
#include "support/Isolation.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Sanitizers.h"

#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
#define ZT_SANITIZED 1
#include <sanitizer/common_interface_defs.h>
#else
#define ZT_SANITIZED 0
#endif

namespace zt {
namespace {

std::string g_problem = "isolation was never set up (the test has its own main?)";
bool g_isolated = false;

// Where the host's /dev is visible while the private one is filled.
const char kHostDev[] = "/run/.host-dev";

bool Fail(const std::string& step) {
    g_problem = step + ": " + strerror(errno);
    return false;
}

bool MountTmpfs(const char* dir, const char* options) {
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID, options) != 0)
        return Fail(std::string("mount tmpfs on ") + dir);
    return true;
}

// Binds the host's /dev/<name> over an empty file or directory of the same
// kind in the private /dev. A device the host lacks is left out.
bool BindDevice(const std::string& name, bool directory) {
    const std::string from = std::string(kHostDev) + "/" + name;
    const std::string to = "/dev/" + name;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return true;
    if (directory) {
        if (mkdir(to.c_str(), 0755) != 0) return Fail("mkdir " + to);
    } else {
        const int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) return Fail("create " + to);
        close(fd);
    }
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return Fail("bind " + to);
    return true;
}

// Replaces /dev with a tmpfs that holds the usual devices and nothing else.
bool MakePrivateDev() {
    if (mkdir(kHostDev, 0755) != 0) return Fail("mkdir " + std::string(kHostDev));
    if (mount("/dev", kHostDev, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return Fail("bind the host /dev");
    if (!MountTmpfs("/dev", "mode=0755")) return false;
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"})
        if (!BindDevice(name, false)) return false;
    for (const char* name : {"pts", "shm"})
        if (!BindDevice(name, true)) return false;
    const char* const links[][2] = {{"fd", "/proc/self/fd"},
                                    {"stdin", "/proc/self/fd/0"},
                                    {"stdout", "/proc/self/fd/1"},
                                    {"stderr", "/proc/self/fd/2"}};
    for (const auto& link : links)
        if (symlink(link[1], (std::string("/dev/") + link[0]).c_str()) != 0)
            return Fail(std::string("symlink /dev/") + link[0]);
    if (umount2(kHostDev, MNT_DETACH) != 0) return Fail("unmount " + std::string(kHostDev));
    rmdir(kHostDev);
    return true;
}

// A path that CTest hands over under /tmp or /run (a build tree there) would
// be hidden by the fresh mounts. It is kept reachable through a descriptor
// opened before them: the variable is rewritten to /proc/PID/fd/N/..., with
// the test's own pid, so that its children (a program that preloads the
// path, a compiler given it) reach it too while the test runs.
void KeepReachable(const char* variable, bool isDirectory) {
    const char* value = getenv(variable);
    if (!value) return;
    const std::string path = value;
    if (path.rfind("/tmp/", 0) != 0 && path.rfind("/run/", 0) != 0) return;
    const size_t slash = path.rfind('/');
    const std::string dir = isDirectory ? path : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::string reachable = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    if (!isDirectory) reachable += path.substr(slash);
    setenv(variable, reachable.c_str(), 1);
}

// The paths in a sanitizer's options variable (ASAN_OPTIONS and the rest,
// separated by ':' or blanks): the log folder and the suppressions file,
// kept reachable as above for the programs the test starts; the log path
// also for this process's own reports.
void KeepSanitizerPathsReachable(const char* variable) {
    const char* value = getenv(variable);
    if (!value) return;
    std::string options = value;
    for (const std::string key : {"log_path=", "suppressions="}) {
        const size_t at = options.find(key);
        if (at == std::string::npos) continue;
        const size_t start = at + key.size();
        const size_t end = options.find_first_of(": ", start);
        const std::string path =
            options.substr(start, end == std::string::npos ? end : end - start);
        if (path.rfind("/tmp/", 0) != 0 && path.rfind("/run/", 0) != 0) continue;
        const size_t slash = path.rfind('/');
        const int fd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        const std::string reachable =
            "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd) + path.substr(slash);
        options.replace(start, path.size(), reachable);
#if ZT_SANITIZED
        if (key == "log_path=") __sanitizer_set_report_path(reachable.c_str());
#endif
    }
    setenv(variable, options.c_str(), 1);
}

bool Isolate() {
    if (geteuid() != 0) {
        g_problem = "not running as root (uid " + std::to_string(geteuid()) + ")";
        return false;
    }
    // qemu-user refuses this prctl: a cross build starts the test through a
    // launcher that made the process a subreaper before the emulator ran.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 && !getenv("ZOVTAR_TEST_SUBREAPER"))
        return Fail("prctl(PR_SET_CHILD_SUBREAPER)");
    KeepReachable("ZOVTAR_BINARY", false);
    KeepReachable("ZOVTAR_PLUGIN_DIR", true);
    KeepReachable("ZOVTAR_WALL_CLOCK", false);
    KeepReachable("ZOVTAR_INCLUDE_DIR", true);
    for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        KeepSanitizerPathsReachable(sanitizer);
    if (unshare(CLONE_NEWNS) != 0) return Fail("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail("make / private");
    return MountTmpfs("/tmp", "mode=1777") && MountTmpfs("/run", "mode=0755") && MakePrivateDev();
}

}  // namespace

void SetUpIsolation() {
    g_isolated = Isolate();
    if (g_isolated) g_problem.clear();
}

bool Isolated() { return g_isolated; }

const std::string& IsolationProblem() { return g_problem; }

ReadOnlyMount::ReadOnlyMount(std::string dir) : m_dir(std::move(dir)) {
    if (mount(m_dir.c_str(), m_dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "bind " << m_dir << ": " << strerror(errno);
        return;
    }
    m_mounted = true;
    if (mount(nullptr, m_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        ADD_FAILURE() << "remount " << m_dir << " read-only: " << strerror(errno);
}

ReadOnlyMount::~ReadOnlyMount() {
    if (m_mounted && umount2(m_dir.c_str(), MNT_DETACH) != 0)
        ADD_FAILURE() << "unmount " << m_dir << ": " << strerror(errno);
}

}  // namespace zt
