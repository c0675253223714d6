/* A pipe() that fails with EMFILE in every process but the one that loaded
 * this library: preloaded into a daemon start, it leaves the parent's pipes
 * alone and denies the daemon child its signal pipe. */
#define _GNU_SOURCE
#include <errno.h>
#include <unistd.h>

#include <sys/syscall.h>

static pid_t g_first;

__attribute__((constructor)) static void RememberFirst(void) { g_first = getpid(); }

int pipe(int fds[2]) {
    if (getpid() != g_first) {
        errno = EMFILE;
        return -1;
    }
    return (int)syscall(SYS_pipe2, fds, 0);
}
