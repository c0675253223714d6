/* A pipe() that fails with EMFILE when libdaemon calls it in any process but
 * the one that loaded this library: preloaded into a daemon start, it leaves
 * the parent's pipes alone and denies the daemon child its signal pipe. Other
 * callers (a sanitizer's runtime probing memory through a pipe) get theirs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <sys/syscall.h>

static pid_t g_first;

__attribute__((constructor)) static void RememberFirst(void) { g_first = getpid(); }

static int CalledFromLibdaemon(const void* caller) {
    Dl_info info;
    return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "libdaemon.so");
}

int pipe(int fds[2]) {
    if (getpid() != g_first && CalledFromLibdaemon(__builtin_return_address(0))) {
        errno = EMFILE;
        return -1;
    }
    return (int)syscall(SYS_pipe2, fds, 0);
}
