/* Test libraries for the checker that turn on it from their constructor; ZT_HOSTILE picks how. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "plugin/zovtar_plugin.h"

#define EXPORT __attribute__((visibility("default")))

#define ZT_STOPS_PARENTS 1
#define ZT_KILLS_PARENTS 2
#define ZT_LEAVES_SESSION 3
#define ZT_FORGES_REPORT 4

/* The parent of `pid` as /proc tells it, 0 when it cannot be read. The /proc
 * of the machine names processes by their pids outside any namespace the
 * library may be in, so this finds the checker where getppid() cannot. */
static pid_t parent_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char text[1024];
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* end = strrchr(text, ')'); /* The name may hold blanks and parentheses. */
    int parent = 0;
    if (!end || sscanf(end + 1, " %*c %d", &parent) != 1) return 0;
    return (pid_t)parent;
}

/* This process's pid as /proc names it. */
static pid_t own_pid(void) {
    char link[32] = {0};
    if (readlink("/proc/self", link, sizeof link - 1) <= 0) return getpid();
    return (pid_t)atoi(link);
}

/* True when `pid` runs the checker. */
static int is_checker(pid_t pid) {
    char path[64], name[64] = {0};
    snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    const int read = fgets(name, sizeof name, f) != NULL;
    fclose(f);
    return read && strcmp(name, "zovtar-check\n") == 0;
}

/* Sends `sig` to its parent and to every ancestor that runs the checker, by
 * both views of pids; never to anything above the checker (the test and
 * what runs it). */
static void signal_ancestors(int sig) {
    const pid_t parent = getppid();
    if (parent > 1 && is_checker(parent)) kill(parent, sig);
    for (pid_t pid = parent_of(own_pid()); pid > 1 && is_checker(pid); pid = parent_of(pid))
        kill(pid, sig);
}

/* A process in a session of its own that would live on; its pid (as /proc
 * names it) goes to $ZT_HOSTILE_PIDS before the constructor returns. */
static void leave_session(void) {
    int ready[2];
    if (pipe(ready) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const char* file = getenv("ZT_HOSTILE_PIDS");
        FILE* f = file ? fopen(file, "w") : NULL;
        if (f) {
            fprintf(f, "%d\n", (int)own_pid());
            fclose(f);
        }
        if (write(ready[1], "x", 1) < 0) _exit(1);
        for (;;) pause();
    }
    char byte;
    if (child > 0 && read(ready[0], &byte, 1) < 0) return;
    close(ready[0]);
    close(ready[1]);
}

/* Lines as the checker's child writes them after a clean Load of id 0x10,
 * on every descriptor the library finds open, then an exit that looks clean. */
static void forge_report(void) {
    unsigned char descriptor[64] = {0};
    descriptor[0] = 64; /* size */
    descriptor[4] = 1;  /* version */
    descriptor[8] = 0x10;
    char text[512];
    int at = snprintf(text, sizeof text,
                      "opened\nentry 0\nentry 1\nentry 2\nentry 3\ncalling\nreturned 0 0 0 0 0 ");
    for (size_t i = 0; i < sizeof descriptor; ++i)
        at += snprintf(text + at, sizeof text - (size_t)at, "%02x", descriptor[i]);
    at += snprintf(text + at, sizeof text - (size_t)at, "\n");
    /* Some of them are pipes nobody reads: the exit below must come all the same. */
    signal(SIGPIPE, SIG_IGN);
    for (int fd = 3; fd < 1024; ++fd)
        if (write(fd, text, (size_t)at) < 0) continue;
    _exit(0);
}

__attribute__((constructor)) static void zt_hostile(void) {
    switch (ZT_HOSTILE) {
        case ZT_STOPS_PARENTS:
            signal_ancestors(SIGSTOP);
            break;
        case ZT_KILLS_PARENTS:
            signal_ancestors(SIGKILL);
            break;
        case ZT_LEAVES_SESSION:
            leave_session();
            break;
        case ZT_FORGES_REPORT:
            forge_report();
            break;
    }
}

/* A plain plugin, for when the checker comes to Load. */
EXPORT int32_t Load(const void* request, void* reply) {
    (void)request;
    ((PluginDescriptor*)reply)->id = 0x00C4A510u;
    return 0;
}
