/* Test library for the plugin folder: code of another account, which leaves a mark when it runs.
 * Built with ZT_INTRUDER_EXITS it then ends the process with exit(3), as a library's
 * constructor can. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* The constructor runs as soon as the library is loaded, before the core can
 * look at it: one line with the user it ran as, in $ZT_INTRUDER_MARK. */
__attribute__((constructor)) static void zt_intruder_mark(void) {
    const char* path = getenv("ZT_INTRUDER_MARK");
    if (!path) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    const int n = snprintf(line, sizeof line, "ran as uid %u\n", (unsigned)geteuid());
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
        /* Nothing to do: the test sees no mark. */
    }
    close(fd);
}

#ifdef ZT_INTRUDER_EXITS
__attribute__((constructor)) static void zt_intruder_exit(void) { exit(3); }
#endif
