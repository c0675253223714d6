/* Rules of the scripted test plugin: matching calls, running actions inline
 * or on threads of the plugin's own, flags, memory blocks, and the end of
 * it all at Unload. */
#define _GNU_SOURCE
#include "zt_actions.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zt_journal.h"
#include "zt_post.h"

zt_script* zt_current;
PostEventFunction zt_hostPost;
pthread_t zt_loadThread;
atomic_int zt_loaded;
atomic_int zt_opened;
atomic_int zt_stopping;
atomic_int zt_inFlight;

uint32_t zt_own_id(void) { return zt_current ? zt_current->id : zt_default_id(zt_name); }

int zt_sleep_ms(long ms) {
    int64_t end = zt_now_us() + (int64_t)ms * 1000;
    for (;;) {
        int64_t left = end - zt_now_us();
        if (left <= 0) return 1;
        if (atomic_load(&zt_stopping)) return 0;
        if (left > 10000) left = 10000;
        struct timespec ts = {0, (long)left * 1000};
        nanosleep(&ts, NULL);
    }
}

/* ---- Flags ---------------------------------------------------------------- */

void zt_flag_path(char* out, size_t n, const char* flag) {
    snprintf(out, n, "%s/flags/%s", zt_tree, flag);
}

/* Returns 0 when a wait was cut short by Unload. */
static int run_flag(const zt_action* a) {
    char path[4400];
    zt_flag_path(path, sizeof path, a->flag);
    zt_line l;
    int done = 1;
    if (a->kind == ZT_SET) {
        char dir[4200];
        snprintf(dir, sizeof dir, "%s/flags", zt_tree);
        mkdir(dir, 0755);
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        zt_line_begin(&l, "Set");
        zt_line_add(&l, " flag=%s ok=%d", a->flag, fd >= 0);
    } else if (a->kind == ZT_CLEAR) {
        unlink(path);
        zt_line_begin(&l, "Clear");
        zt_line_add(&l, " flag=%s", a->flag);
    } else {
        int64_t start = zt_now_us();
        int ok;
        while (!(ok = access(path, F_OK) == 0) && zt_now_us() - start < (int64_t)a->ms * 1000 &&
               !atomic_load(&zt_stopping)) {
            struct timespec ts = {0, 2000000};
            nanosleep(&ts, NULL);
        }
        done = ok || !atomic_load(&zt_stopping);
        zt_line_begin(&l, "Wait");
        zt_line_add(&l, " flag=%s ok=%d waitedMs=%lld", a->flag, ok,
                    (long long)((zt_now_us() - start) / 1000));
    }
    zt_line_end(&l);
    return done;
}

/* Spins until `count` threads, of this copy or of any other in the tree,
 * have come to the meeting named by the flag: a counter in a shared mapping
 * of <tree>/flags/F. All leave within a few instructions of each other, so
 * what they do next happens at the same time. A `Meet` line with ok=0 when
 * the others did not come within the timeout. */
static int run_meet(const zt_action* a) {
    char path[4400];
    char dir[4200];
    snprintf(dir, sizeof dir, "%s/flags", zt_tree);
    mkdir(dir, 0755);
    zt_flag_path(path, sizeof path, a->flag);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    atomic_int* counter = MAP_FAILED;
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size < 4096 && ftruncate(fd, 4096) != 0) st.st_size = -1;
        if (st.st_size >= 0) counter = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
    }
    if (counter == MAP_FAILED) {
        zt_journal_error(a->line, "mmap", NULL);
        return 1;
    }
    atomic_fetch_add(counter, 1);
    const int64_t start = zt_now_us();
    int ok;
    while (!(ok = atomic_load(counter) >= a->count)) {
        if (zt_now_us() - start > (int64_t)(a->ms ? a->ms : 30000) * 1000 ||
            atomic_load(&zt_stopping))
            break;
    }
    munmap((void*)counter, 4096);
    if (!ok) {
        zt_line l;
        zt_line_begin(&l, "Meet");
        zt_line_add(&l, " flag=%s ok=0", a->flag);
        zt_line_end(&l);
    }
    return ok || !atomic_load(&zt_stopping);
}

/* ---- Memory --------------------------------------------------------------- */

static pthread_mutex_t g_blocksLock = PTHREAD_MUTEX_INITIALIZER;
static void** g_blocks;     /* guarded by g_blocksLock */
static size_t g_blockCount; /* guarded by g_blocksLock */
static long g_blockMib;     /* guarded by g_blocksLock */

static void run_alloc(const zt_action* a) {
    size_t bytes = (size_t)a->mib << 20;
    void* block = malloc(bytes);
    if (block) memset(block, 0x5A, bytes); /* touch every page */
    int ok = 0;
    pthread_mutex_lock(&g_blocksLock);
    void** grown = block ? realloc(g_blocks, (g_blockCount + 1) * sizeof *grown) : NULL;
    if (grown) {
        g_blocks = grown;
        g_blocks[g_blockCount++] = block;
        g_blockMib += a->mib;
        ok = 1;
    }
    long total = g_blockMib;
    pthread_mutex_unlock(&g_blocksLock);
    if (!ok) free(block);
    zt_line l;
    zt_line_begin(&l, "Alloc");
    zt_line_add(&l, " tag=%s mib=%ld ok=%d totalMib=%ld", a->tag, a->mib, ok, total);
    zt_line_end(&l);
}

/* Journals the process's heap as malloc reports it: bytes in use in chunks
 * of the heaps and in mapped blocks. */
static void run_heap(const zt_action* a) {
    struct mallinfo2 info = mallinfo2();
    /* Resident set size: the second number of /proc/self/statm, in pages. */
    unsigned long long rssPages = 0, sizePages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%llu %llu", &sizePages, &rssPages) != 2) rssPages = 0;
        fclose(statm);
    }
    zt_line l;
    zt_line_begin(&l, "Heap");
    zt_line_add(&l, " tag=%s inUse=%llu rssKib=%llu", a->tag,
                (unsigned long long)info.uordblks + (unsigned long long)info.hblkhd,
                rssPages * (unsigned long long)sysconf(_SC_PAGESIZE) / 1024);
    zt_line_end(&l);
}

/* Frees every block; journals a Free line when a is not null. */
static void free_blocks(const zt_action* a) {
    pthread_mutex_lock(&g_blocksLock);
    void** blocks = g_blocks;
    size_t count = g_blockCount;
    long mib = g_blockMib;
    g_blocks = NULL;
    g_blockCount = 0;
    g_blockMib = 0;
    pthread_mutex_unlock(&g_blocksLock);
    for (size_t i = 0; i < count; ++i) free(blocks[i]);
    free(blocks);
    if (a) {
        zt_line l;
        zt_line_begin(&l, "Free");
        zt_line_add(&l, " tag=%s count=%zu mib=%ld", a->tag, count, mib);
        zt_line_end(&l);
    }
}

/* ---- Broken pipe ---------------------------------------------------------- */

/* Writes a byte into a pipe whose read end is already closed, as a plugin
 * whose peer went away would. Unless the process has SIGPIPE ignored or
 * caught, the signal ends it before the line is written. */
static void run_pipe(const zt_action* a) {
    int ends[2];
    ssize_t ret = -1;
    int error = 0;
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = errno;
    } else {
        close(ends[0]);
        ret = write(ends[1], "x", 1);
        error = ret < 0 ? errno : 0;
        close(ends[1]);
    }
    zt_line l;
    zt_line_begin(&l, "Pipe");
    zt_line_add(&l, " tag=%s ret=%zd errno=%d", a->tag, ret, error);
    zt_line_end(&l);
}

/* ---- Crashes -------------------------------------------------------------- */

/* Calls itself with a page of stack per call until the stack is gone. The
 * bound is never reached; it keeps the compiler from calling the recursion
 * endless (and turning it into a loop). */
static __attribute__((noinline)) long overflow_stack(long depth) {
    volatile char frame[4096];
    frame[0] = (char)depth;
    frame[sizeof frame - 1] = (char)depth;
    if (depth > (1L << 30)) return frame[0];
    return overflow_stack(depth + 1) + frame[sizeof frame - 1];
}

/* Ends the process by the signal of its kind, from inside the plugin. The
 * null write and the division are meant: the undefined-behaviour sanitizer
 * would stop them before they fault. */
__attribute__((no_sanitize("undefined"))) static void run_crash(const zt_action* a) {
    zt_line l;
    zt_line_begin(&l, "Crash");
    zt_line_add(&l, " tag=%s kind=%s", a->tag, zt_crash_kinds[a->crashKind]);
    zt_line_end(&l);
    switch (a->crashKind) {
        case ZT_CRASH_SEGV: {
            volatile int* volatile nowhere = NULL;
            *nowhere = 1;
            break;
        }
        case ZT_CRASH_ABORT:
            abort();
        case ZT_CRASH_FPE: {
#if defined(__i386__) || defined(__x86_64__)
            /* Both volatile: 1 / x is folded into a comparison that
             * never divides. */
            volatile int one = 1;
            volatile int zero = 0;
            volatile int quotient = one / zero;
            (void)quotient;
#endif
            /* Integer division does not trap on ARM: the signal is sent. */
            raise(SIGFPE);
            break;
        }
        case ZT_CRASH_ILL:
            __builtin_trap();
        case ZT_CRASH_BUS: {
            /* A mapped page past the end of its file. */
            char path[4200];
            snprintf(path, sizeof path, "%s/crash-bus", zt_tree);
            int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ftruncate(fd, 4096) != 0) break;
            volatile char* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (page == MAP_FAILED || ftruncate(fd, 0) != 0) break;
            page[0] = 1;
            break;
        }
        case ZT_CRASH_OVERFLOW:
            overflow_stack(0);
            break;
    }
    zt_journal_error(a->line, "no-crash", NULL);
}

/* ---- Rules ---------------------------------------------------------------- */

/* Never returns, whatever Unload says: a call stuck for good. A signal that
 * reaches the thread does not end it either. */
static void run_hang(void) {
    for (;;) {
        struct timespec ts = {3600, 0};
        nanosleep(&ts, NULL);
    }
}

/* Runs a rule's actions in order; a sleep or wait cut short by Unload ends
 * the rule. */
static void run_actions(const zt_rule* r, const zt_call* c) {
    int go = 1;
    for (size_t i = 0; go && i < r->actionCount; ++i) {
        const zt_action* a = &r->actions[i];
        switch (a->kind) {
            case ZT_POST:
                zt_run_post(a, c);
                break;
            case ZT_RELEASE:
                zt_run_release(a, c);
                break;
            case ZT_NOMEM:
                zt_run_nomem(a, c);
                break;
            case ZT_STRESS:
                zt_run_stress(a, c);
                break;
            case ZT_ROOM:
                zt_run_room(a);
                break;
            case ZT_KEEP:
                zt_run_keep(a, c);
                break;
            case ZT_RETURN:
                if (c->result) *c->result = (int32_t)a->value;
                break;
            case ZT_SLEEP:
                go = zt_sleep_ms(a->ms);
                break;
            case ZT_SET:
            case ZT_CLEAR:
            case ZT_WAIT:
                go = run_flag(a);
                break;
            case ZT_ALLOC:
                run_alloc(a);
                break;
            case ZT_FREE:
                free_blocks(a);
                break;
            case ZT_PIPE:
                run_pipe(a);
                break;
            case ZT_HEAP:
                run_heap(a);
                break;
            case ZT_LATEPOST:
                zt_run_latepost(a, c);
                break;
            case ZT_STALLPOST:
                zt_run_stallpost(a, c);
                break;
            case ZT_CRASH:
                run_crash(a);
                break;
            case ZT_MEET:
                go = run_meet(a);
                break;
            case ZT_HANG:
                run_hang();
                break;
            case ZT_LOG:
                zovtar_log((int)a->value, "%s", a->text);
                break;
        }
    }
}

static int matches(zt_rule* r, const zt_call* c) {
    if (r->trigger != c->trigger) return 0;
    if (r->hasCode && !(c->hasEvent && c->code == r->code)) return 0;
    if (r->hasCat && !(c->hasEvent && c->categories == r->cat)) return 0;
    if (r->hasSource && !(c->hasEvent && c->source == r->source)) return 0;
    if (r->hasReq && !(c->hasRequestId && c->requestId == r->req)) return 0;
    if (r->hasContains && !(c->hasPayload && c->payload &&
                            memmem(c->payload, c->payloadLength, r->contains, r->containsLen)))
        return 0;
    long n = atomic_fetch_add(&r->matched, 1) + 1;
    if (r->mod) return n % r->mod == 0;
    return !r->nth || n == r->nth;
}

/* Our threads, joined by zt_finish. */
static pthread_mutex_t g_threadsLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_t* g_threads; /* guarded by g_threadsLock */
static size_t g_threadCount; /* guarded by g_threadsLock */
static size_t g_threadCap;   /* guarded by g_threadsLock */

typedef struct zt_job {
    const zt_rule* rule;
    zt_call call;
    unsigned char* copy; /* payload copy for `echo`, owned */
} zt_job;

static void* rule_thread(void* arg) {
    zt_job* job = arg;
    if (!job->rule->afterMs || zt_sleep_ms(job->rule->afterMs)) run_actions(job->rule, &job->call);
    free(job->copy);
    free(job);
    return NULL;
}

/* Joins the threads that have ended. Called with g_threadsLock held. */
static void reap_threads(void) {
    size_t kept = 0;
    for (size_t i = 0; i < g_threadCount; ++i)
        if (pthread_tryjoin_np(g_threads[i], NULL) != 0) g_threads[kept++] = g_threads[i];
    g_threadCount = kept;
}

static void spawn(const zt_rule* r, const zt_call* c) {
    if (atomic_load(&zt_stopping)) {
        zt_journal_error(r->line, "stopping", NULL);
        return;
    }
    zt_job* job = calloc(1, sizeof *job);
    if (!job) {
        zt_journal_error(r->line, "no-memory", NULL);
        return;
    }
    job->rule = r;
    job->call = *c;
    job->call.keep = NULL;
    job->call.result = NULL;
    job->call.echoData = NULL;
    int echo = 0;
    for (size_t i = 0; i < r->actionCount; ++i) echo |= r->actions[i].post.echo;
    if (echo && c->payload && c->payloadLength) {
        job->copy = malloc(c->payloadLength);
        if (job->copy) {
            memcpy(job->copy, c->payload, c->payloadLength);
            job->call.echoData = job->copy;
        }
    }

    pthread_mutex_lock(&g_threadsLock);
    reap_threads();
    int ok = 0;
    if (g_threadCount == g_threadCap) {
        size_t cap = g_threadCap ? g_threadCap * 2 : 16;
        pthread_t* grown = realloc(g_threads, cap * sizeof *grown);
        if (grown) {
            g_threads = grown;
            g_threadCap = cap;
        }
    }
    if (g_threadCount < g_threadCap &&
        pthread_create(&g_threads[g_threadCount], NULL, rule_thread, job) == 0) {
        ++g_threadCount;
        ok = 1;
    }
    pthread_mutex_unlock(&g_threadsLock);
    if (!ok) {
        free(job->copy);
        free(job);
        zt_journal_error(r->line, "thread", NULL);
    }
}

void zt_run_rules(zt_call* c) {
    zt_script* s = zt_current;
    if (!s) return;
    if (!c->echoData) c->echoData = c->payload;
    for (size_t i = 0; i < s->ruleCount; ++i) {
        zt_rule* r = &s->rules[i];
        if (!matches(r, c)) continue;
        if (r->onThread)
            spawn(r, c);
        else if (!r->afterMs || zt_sleep_ms(r->afterMs))
            run_actions(r, c);
    }
}

/* Joins a thread unless it is still running at `end` (zt_now_us time);
 * 1 if joined. Polls pthread_tryjoin_np, which sanitizers understand. */
static int join_until(pthread_t t, int64_t end) {
    for (;;) {
        if (pthread_tryjoin_np(t, NULL) == 0) return 1;
        if (zt_now_us() >= end) return 0;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, NULL);
    }
}

int zt_finish(long threadMs, long callMs) {
    int64_t end = zt_now_us() + (int64_t)threadMs * 1000;

    /* Join every thread on the list; a rule that was spawning just as
     * zt_stopping was set may add one more, hence the loop. */
    size_t left = 0;
    for (;;) {
        pthread_mutex_lock(&g_threadsLock);
        pthread_t* threads = g_threads;
        size_t count = g_threadCount;
        g_threads = NULL;
        g_threadCount = g_threadCap = 0;
        pthread_mutex_unlock(&g_threadsLock);
        if (!count) {
            free(threads);
            break;
        }
        left = 0;
        for (size_t i = 0; i < count; ++i)
            if (!join_until(threads[i], end)) threads[left++] = threads[i];
        if (!left) {
            free(threads);
            continue;
        }
        /* Put the threads that did not end back on the list. */
        pthread_mutex_lock(&g_threadsLock);
        for (size_t i = 0; i < left; ++i) {
            if (g_threadCount == g_threadCap) {
                size_t cap = g_threadCap ? g_threadCap * 2 : 16;
                pthread_t* grown = realloc(g_threads, cap * sizeof *grown);
                if (!grown) break; /* forgotten; it stays detached from us */
                g_threads = grown;
                g_threadCap = cap;
            }
            g_threads[g_threadCount++] = threads[i];
        }
        left = g_threadCount;
        pthread_mutex_unlock(&g_threadsLock);
        free(threads);
        break;
    }

    if (callMs >= 0) end = zt_now_us() + (int64_t)callMs * 1000;
    while (atomic_load(&zt_inFlight) && zt_now_us() < end) {
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, NULL);
    }
    int calls = atomic_load(&zt_inFlight);

    free_blocks(NULL);
    if (!left && !calls) zt_forget_kept();
    return (int)left + calls;
}
