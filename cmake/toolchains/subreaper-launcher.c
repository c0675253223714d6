/* Runs a program as a child subreaper: descendants whose parent ends are handed
 * to it instead of to init, as the process tests need for the daemons they
 * start. qemu-user refuses that prctl to the program it emulates, so in a cross
 * build CTest starts each test through this launcher, built for the build
 * machine: it sets the attribute here (execve keeps it), says so in
 * ZOVTAR_TEST_SUBREAPER=1 and becomes the emulator.
 *
 *     subreaper-launcher /usr/bin/qemu-arm tests/app/app_test --gtest_filter=...
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s program [argument...]\n", argv[0]);
        return 127;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        fprintf(stderr, "%s: prctl(PR_SET_CHILD_SUBREAPER): %s\n", argv[0], strerror(errno));
        return 127;
    }
    if (setenv("ZOVTAR_TEST_SUBREAPER", "1", 1) != 0) {
        fprintf(stderr, "%s: setenv: %s\n", argv[0], strerror(errno));
        return 127;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], strerror(errno));
    return 127;
}
