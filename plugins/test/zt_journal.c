/* Journal of the scripted test plugin: own path, shared journal file, lines. */
#define _GNU_SOURCE
#include "zt_journal.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Works out the copy's name and tree from its own library path, then builds text lines in memory
   and appends each one to the journal with a single write. zt_journal_attach has to run first:
   zt_line_begin prints zt_name and zt_line_end writes to g_journal, and while that is -1 lines are
   built and dropped. A line goes through zt_line_begin, then zt_line_add or zt_line_hex, then
   zt_line_end, which frees it. Each line belongs to its caller, so threads share just the paths
   and the descriptor, without a lock. */
char zt_path[4096];
char zt_name[256];
char zt_tree[4096];

/* Written by attach and detach only (library constructor and destructor). */
static int g_journal = -1;

void zt_journal_attach(void) {
    Dl_info info;
    char path[4096];
    memset(&info, 0, sizeof info);
    if (!dladdr((void*)&zt_journal_attach, &info) || !info.dli_fname || !info.dli_fname[0]) return;
    if (info.dli_fname[0] == '/') {
        snprintf(path, sizeof path, "%s", info.dli_fname);
    } else {
        char cwd[2048];
        if (!getcwd(cwd, sizeof cwd)) return;
        snprintf(path, sizeof path, "%s/%s", cwd, info.dli_fname);
    }

    snprintf(zt_path, sizeof zt_path, "%s", path);

    /* <tree>/plugins/<name>.so: name is the base name without ".so",
     * tree the directory above the plugins directory. */
    char* slash = strrchr(path, '/');
    /* Both branches above leave at least one '/' in path, so slash is not null here. */
    const char* base = slash + 1;
    size_t baseLen = strlen(base);
    if (baseLen > 3 && strcmp(base + baseLen - 3, ".so") == 0) baseLen -= 3;
    if (baseLen >= sizeof zt_name) baseLen = sizeof zt_name - 1;
    memcpy(zt_name, base, baseLen);
    zt_name[baseLen] = '\0';

    *slash = '\0'; /* path is now the plugins directory */
    char* up = strrchr(path, '/');
    /* "/t/plugins" gives tree "/t" and "/plugins" gives "/". A library directly in the root leaves
       path empty, so up is null and the tree becomes ".". */
    if (up == path)
        snprintf(zt_tree, sizeof zt_tree, "/");
    else if (up) {
        *up = '\0';
        snprintf(zt_tree, sizeof zt_tree, "%s", path);
    } else
        snprintf(zt_tree, sizeof zt_tree, ".");

    char journal[4200];
    snprintf(journal, sizeof journal, "%s/journal", zt_tree);
    g_journal = open(journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void zt_journal_detach(void) {
    if (g_journal >= 0) close(g_journal);
    g_journal = -1;
}

int64_t zt_now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

uint32_t zt_fnv1a(const void* data, size_t n) {
    const unsigned char* p = data;
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

/* Makes room for n more bytes and the final newline; 0 when it cannot. */
static int reserve(zt_line* line, size_t n) {
    if (line->failed) return 0;
    /* The 2 spare bytes hold the newline and the terminating NUL. With cap 1024, len 1000 and n 30
       the need is 1032, so the buffer grows to 2048. */
    if (line->len + n + 2 <= line->cap) return 1;
    size_t cap = line->cap * 2;
    while (cap < line->len + n + 2) cap *= 2;
    /* The first growth must malloc and copy, as local is part of the struct and cannot go to
       realloc. On failure the old buffer stays in place with its text. */
    char* grown = line->buf == line->local ? malloc(cap) : realloc(line->buf, cap);
    if (!grown) {
        line->failed = 1;
        return 0;
    }
    if (line->buf == line->local) memcpy(grown, line->local, line->len);
    line->buf = grown;
    line->cap = cap;
    return 1;
}

void zt_line_begin(zt_line* line, const char* kind) {
    line->buf = line->local;
    line->len = 0;
    line->cap = sizeof line->local;
    line->failed = 0;
    zt_line_add(line, "%s %s t=%lld thread=%d", zt_name, kind, (long long)zt_now_us(),
                (int)gettid());
}

void zt_line_add(zt_line* line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line->buf + line->len, line->cap - line->len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    /* The first vsnprintf doubles as a measurement. With 10 bytes left, 8 characters are accepted
       and 9 go through reserve, which keeps room for the newline. */
    if ((size_t)n + 2 > line->cap - line->len) {
        if (!reserve(line, (size_t)n)) {
            /* Cuts off the partial text the first attempt left behind. */
            line->buf[line->len] = '\0';
            return;
        }
        va_start(ap, fmt);
        vsnprintf(line->buf + line->len, line->cap - line->len, fmt, ap);
        va_end(ap);
    }
    line->len += (size_t)n;
}

void zt_line_hex(zt_line* line, const char* key, const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    zt_line_add(line, " %s=", key);
    /* All 2 * n digits are reserved at once, so the loop stores them unchecked. */
    if (!data || !reserve(line, 2 * n)) return;
    const unsigned char* p = data;
    for (size_t i = 0; i < n; ++i) {
        line->buf[line->len++] = digits[p[i] >> 4];
        line->buf[line->len++] = digits[p[i] & 15];
    }
    line->buf[line->len] = '\0';
}

void zt_line_end(zt_line* line) {
    if (line->failed) zt_line_add(line, " truncated=1");
    /* Overwrites the NUL, so from here len alone marks the end. */
    line->buf[line->len++] = '\n';
    if (g_journal >= 0) {
        /* One write per line: O_APPEND keeps concurrent lines whole. */
        ssize_t rc;
        do rc = write(g_journal, line->buf, line->len);
        while (rc < 0 && errno == EINTR);
    }
    if (line->buf != line->local) free(line->buf);
    line->buf = line->local;
    line->len = 0;
}

void zt_journal_error(int line, const char* reason, const char* key) {
    zt_line l;
    zt_line_begin(&l, "Error");
    zt_line_add(&l, " line=%d reason=%s", line, reason);
    if (key && key[0]) zt_line_add(&l, " key=%s", key);
    zt_line_end(&l);
}
