/* Actions of the scripted test plugin: posting, releasing, flags, memory,
 * and the plugin's own threads that run rules off the calling thread. */
#define _GNU_SOURCE
#include "zt_actions.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zt_journal.h"

zt_script* zt_current;
PostEventFunction zt_hostPost;
pthread_t zt_loadThread;
atomic_int zt_loaded;
atomic_int zt_opened;
atomic_int zt_stopping;
atomic_int zt_inFlight;

/* status journaled when the core never wrote the result block */
#define ZT_STATUS_UNSET (-999)
/* status journaled when there is no function to post through */
#define ZT_STATUS_NO_FUNCTION (-998)

uint32_t zt_own_id(void)
{
    return zt_current ? zt_current->id : zt_default_id(zt_name);
}

int zt_sleep_ms(long ms)
{
    int64_t end = zt_now_us() + (int64_t)ms * 1000;
    for (;;) {
        int64_t left = end - zt_now_us();
        if (left <= 0)
            return 1;
        if (atomic_load(&zt_stopping))
            return 0;
        if (left > 10000)
            left = 10000;
        struct timespec ts = {0, (long)left * 1000};
        nanosleep(&ts, NULL);
    }
}

static void journal_error(const char* reason, int line)
{
    zt_line l;
    zt_line_begin(&l, "Error");
    zt_line_add(&l, " line=%d reason=%s", line, reason);
    zt_line_end(&l);
}

static unsigned long long addr(const void* p)
{
    return (unsigned long long)(uintptr_t)p;
}

/* ---- Status counts -------------------------------------------------------- */

#define ZT_STATUS_MIN (-3)
#define ZT_STATUS_MAX 9

typedef struct zt_counts {
    atomic_long n[ZT_STATUS_MAX - ZT_STATUS_MIN + 2]; /* the last one: any other status */
    atomic_long total;
} zt_counts;

static void count_status(zt_counts* c, int32_t s)
{
    size_t i = s >= ZT_STATUS_MIN && s <= ZT_STATUS_MAX ? (size_t)(s - ZT_STATUS_MIN)
                                                         : (size_t)(ZT_STATUS_MAX - ZT_STATUS_MIN + 1);
    atomic_fetch_add(&c->n[i], 1);
    atomic_fetch_add(&c->total, 1);
}

/* " count=N counts=0:760,4:1,other:2" (counts=none when nothing was posted). */
static void add_counts(zt_line* l, zt_counts* c)
{
    zt_line_add(l, " count=%ld counts=", atomic_load(&c->total));
    int first = 1;
    for (int s = ZT_STATUS_MIN; s <= ZT_STATUS_MAX + 1; ++s) {
        long n = atomic_load(&c->n[s - ZT_STATUS_MIN]);
        if (!n)
            continue;
        if (s > ZT_STATUS_MAX)
            zt_line_add(l, "%sother:%ld", first ? "" : ",", n);
        else
            zt_line_add(l, "%s%d:%ld", first ? "" : ",", s, n);
        first = 0;
    }
    if (first)
        zt_line_add(l, "none");
}

/* ---- Posting -------------------------------------------------------------- */

typedef struct zt_posted {
    int32_t status;
    int32_t ret;
    PluginEvent event;    /* as posted */
} zt_posted;

static PostEventFunction post_function(int viaSymbol)
{
    if (!viaSymbol && zt_hostPost)
        return zt_hostPost;
    PostEventFunction fn = NULL;
    void* sym = dlsym(RTLD_DEFAULT, "FlatPluginEvent");
    memcpy(&fn, &sym, sizeof fn);
    return fn;
}

/* Fills and posts one event; payload and len are the payload before the
 * ptr= and len= overrides. */
static void post_one(const zt_post* p, const zt_call* c, const void* payload, uint32_t len, zt_posted* out)
{
    PluginEvent* ev = &out->event;
    memset(ev, 0, sizeof *ev);
    ev->size = p->size;
    ev->version = p->version;
    ev->payloadLength = p->hasLength ? p->length : len;
    ev->payload = p->ptrNull ? NULL : payload;
    ev->source = p->srcOwn ? zt_own_id() : p->source;
    ev->requestId = p->reqFromCall ? (c && c->hasRequestId ? c->requestId : 0) : p->requestId;
    ev->categories = p->categories;
    ev->code = p->code;
    memcpy(ev->params, p->params, sizeof ev->params);
    if (p->hasStart)
        ev->params[PLUGIN_EVENT_STREAM_START] = p->start;

    EventResult result = {sizeof result, EVENT_RESULT_VERSION, ZT_STATUS_UNSET};
    PostEventFunction fn = post_function(p->viaSymbol);
    out->ret = ZT_STATUS_UNSET;
    if (!fn) {
        out->status = ZT_STATUS_NO_FUNCTION;
        return;
    }
    out->ret = fn(p->eventNull ? NULL : ev, p->resultNull ? NULL : &result);
    out->status = result.status;
}

static void journal_post(const zt_action* a, long n, const zt_posted* r, const char* extra)
{
    zt_line l;
    zt_line_begin(&l, "Post");
    zt_line_add(&l, " tag=%s n=%ld status=%d ret=%d payload=0x%llx payloadLength=%u source=0x%08x"
                " requestId=%u categories=0x%x code=0x%08x%s",
                a->tag, n, r->status, r->ret, addr(r->event.payload), r->event.payloadLength,
                r->event.source, r->event.requestId, r->event.categories, r->event.code, extra);
    zt_line_end(&l);
}

static void journal_counts(const char* kind, const zt_action* a, zt_counts* c)
{
    zt_line l;
    zt_line_begin(&l, kind);
    zt_line_add(&l, " tag=%s", a->tag);
    add_counts(&l, c);
    zt_line_end(&l);
}

static void payload_of(const zt_action* a, const zt_call* c, const void** payload, uint32_t* len)
{
    *payload = NULL;
    *len = 0;
    if (a->post.hasBytes) {
        *payload = a->post.bytes;
        *len = (uint32_t)a->post.byteCount;
    } else if (a->post.echo && c->hasPayload) {
        *payload = c->echoData;
        *len = c->echoData ? c->payloadLength : 0;
    }
}

static int journal_each(const zt_action* a)
{
    return a->journalEach >= 0 ? a->journalEach : a->repeat <= 10;
}

static void run_post(const zt_action* a, const zt_call* c)
{
    const void* payload;
    uint32_t len;
    payload_of(a, c, &payload, &len);
    int each = journal_each(a);
    zt_counts counts;
    memset(&counts, 0, sizeof counts);
    for (long i = 1; i <= a->repeat; ++i) {
        if (i > 1 && a->everyMs && !zt_sleep_ms(a->everyMs))
            break;
        zt_posted r;
        post_one(&a->post, c, payload, len, &r);
        if (each)
            journal_post(a, i, &r, "");
        else
            count_status(&counts, r.status);
    }
    if (!each)
        journal_counts("Posts", a, &counts);
}

/* ---- Kept payloads -------------------------------------------------------- */

typedef struct zt_kept {
    const void* payload;
    uint32_t length;
} zt_kept;

static pthread_mutex_t g_keptLock = PTHREAD_MUTEX_INITIALIZER;
static zt_kept* g_kept;        /* guarded by g_keptLock */
static size_t g_keptCount;     /* guarded by g_keptLock */
static size_t g_keptCap;       /* guarded by g_keptLock */

static void remember_kept(const void* payload, uint32_t length)
{
    pthread_mutex_lock(&g_keptLock);
    if (g_keptCount == g_keptCap) {
        size_t cap = g_keptCap ? g_keptCap * 2 : 16;
        zt_kept* grown = realloc(g_kept, cap * sizeof *grown);
        if (grown) {
            g_kept = grown;
            g_keptCap = cap;
        }
    }
    if (g_keptCount < g_keptCap)
        g_kept[g_keptCount++] = (zt_kept){payload, length};
    pthread_mutex_unlock(&g_keptLock);
}

static void forget_kept(const void* payload)
{
    pthread_mutex_lock(&g_keptLock);
    for (size_t i = 0; i < g_keptCount; ++i)
        if (g_kept[i].payload == payload) {
            g_kept[i] = g_kept[--g_keptCount];
            break;
        }
    pthread_mutex_unlock(&g_keptLock);
}

static void release_one(const zt_action* a, const void* payload, uint32_t length)
{
    PostEventFunction fn = post_function(a->post.viaSymbol);
    int each = journal_each(a);
    zt_counts counts;
    memset(&counts, 0, sizeof counts);
    for (long i = 1; i <= a->repeat; ++i) {
        if (i > 1 && a->everyMs && !zt_sleep_ms(a->everyMs))
            break;
        PluginEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.size = sizeof ev;
        ev.version = PLUGIN_EVENT_VERSION;
        ev.payloadLength = length;
        ev.payload = payload;
        ev.source = a->post.srcOwn ? zt_own_id() : a->post.source;
        ev.categories = EVENT_RELEASE;
        EventResult result = {sizeof result, EVENT_RESULT_VERSION, ZT_STATUS_UNSET};
        int32_t ret = ZT_STATUS_UNSET;
        if (fn)
            ret = fn(&ev, &result);
        else
            result.status = ZT_STATUS_NO_FUNCTION;
        if (!each) {
            count_status(&counts, result.status);
            continue;
        }
        zt_line l;
        zt_line_begin(&l, "Release");
        zt_line_add(&l, " tag=%s n=%ld status=%d ret=%d payload=0x%llx source=0x%08x", a->tag, i,
                    result.status, ret, addr(payload), ev.source);
        zt_line_end(&l);
    }
    if (!each)
        journal_counts("Releases", a, &counts);
}

static void run_release(const zt_action* a, const zt_call* c)
{
    if (!a->releaseKept) {
        const void* payload = a->post.ptrNull ? NULL : c->payload;
        forget_kept(payload);
        release_one(a, payload, c->payloadLength);
        return;
    }
    pthread_mutex_lock(&g_keptLock);
    zt_kept* kept = g_kept;
    size_t count = g_keptCount;
    g_kept = NULL;
    g_keptCount = g_keptCap = 0;
    pthread_mutex_unlock(&g_keptLock);
    if (!count) {
        zt_line l;
        zt_line_begin(&l, "Release");
        zt_line_add(&l, " tag=%s n=0 kept=0", a->tag);
        zt_line_end(&l);
    }
    for (size_t i = 0; i < count; ++i)
        release_one(a, kept[i].payload, kept[i].length);
    free(kept);
}

static void run_keep(const zt_action* a, const zt_call* c)
{
    if (!c->keep) {
        journal_error("no-keep-word", a->line);
        return;
    }
    *c->keep = a->value;
    if (a->value && c->payload)
        remember_kept(c->payload, c->payloadLength);
}

/* ---- Flags ---------------------------------------------------------------- */

static void flag_path(char* out, size_t n, const char* flag)
{
    snprintf(out, n, "%s/flags/%s", zt_tree, flag);
}

/* Returns 0 when a wait was cut short by Unload. */
static int run_flag(const zt_action* a)
{
    char path[4400];
    flag_path(path, sizeof path, a->flag);
    zt_line l;
    int done = 1;
    if (a->kind == ZT_SET) {
        char dir[4200];
        snprintf(dir, sizeof dir, "%s/flags", zt_tree);
        mkdir(dir, 0755);
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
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

/* ---- Memory --------------------------------------------------------------- */

static pthread_mutex_t g_blocksLock = PTHREAD_MUTEX_INITIALIZER;
static void** g_blocks;        /* guarded by g_blocksLock */
static size_t g_blockCount;    /* guarded by g_blocksLock */
static long g_blockMib;        /* guarded by g_blocksLock */

static void run_alloc(const zt_action* a)
{
    size_t bytes = (size_t)a->mib << 20;
    void* block = malloc(bytes);
    if (block)
        memset(block, 0x5A, bytes);   /* touch every page */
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
    if (!ok)
        free(block);
    zt_line l;
    zt_line_begin(&l, "Alloc");
    zt_line_add(&l, " tag=%s mib=%ld ok=%d totalMib=%ld", a->tag, a->mib, ok, total);
    zt_line_end(&l);
}

/* Frees every block; journals a Free line when a is not null. */
static void free_blocks(const zt_action* a)
{
    pthread_mutex_lock(&g_blocksLock);
    void** blocks = g_blocks;
    size_t count = g_blockCount;
    long mib = g_blockMib;
    g_blocks = NULL;
    g_blockCount = 0;
    g_blockMib = 0;
    pthread_mutex_unlock(&g_blocksLock);
    for (size_t i = 0; i < count; ++i)
        free(blocks[i]);
    free(blocks);
    if (a) {
        zt_line l;
        zt_line_begin(&l, "Free");
        zt_line_add(&l, " tag=%s count=%zu mib=%ld", a->tag, count, mib);
        zt_line_end(&l);
    }
}

/* Address space in use now, from /proc/self/statm; 0 if unknown. */
static unsigned long long address_space(void)
{
    char buf[128];
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    return strtoull(buf, NULL, 10) * (unsigned long long)sysconf(_SC_PAGESIZE);
}

/* Posts an event whose payload cannot be copied: the payload is a readable
 * mapping of mib MiB, and while the post runs the address space is limited
 * to what is in use plus marginMib, which is less than the payload. */
static void run_nomem(const zt_action* a, const zt_call* c)
{
    size_t len = (size_t)a->mib << 20;
    void* map = mmap(NULL, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        journal_error("mmap", a->line);
        return;
    }
    struct rlimit old;
    int limited = 0;
    unsigned long long used = address_space();
    if (used && getrlimit(RLIMIT_AS, &old) == 0) {
        struct rlimit low = old;
        rlim_t want = (rlim_t)(used + ((unsigned long long)a->marginMib << 20));
        if (old.rlim_cur == RLIM_INFINITY || want < old.rlim_cur)
            low.rlim_cur = want;
        limited = setrlimit(RLIMIT_AS, &low) == 0;
    }
    zt_posted r;
    post_one(&a->post, c, map, (uint32_t)len, &r);
    if (limited)
        setrlimit(RLIMIT_AS, &old);
    munmap(map, len);
    char extra[96];
    snprintf(extra, sizeof extra, " nomem=1 limited=%d marginMib=%ld", limited, a->marginMib);
    journal_post(a, 1, &r, extra);
}

/* ---- Stress --------------------------------------------------------------- */

typedef struct zt_stress {
    const zt_action* action;
    const zt_call* call;
    zt_counts* counts;
} zt_stress;

static void* stress_thread(void* arg)
{
    zt_stress* s = arg;
    const void* payload;
    uint32_t len;
    payload_of(s->action, s->call, &payload, &len);
    for (long i = 0; i < s->action->posts; ++i) {
        zt_posted r;
        post_one(&s->action->post, s->call, payload, len, &r);
        count_status(s->counts, r.status);
    }
    return NULL;
}

static void run_stress(const zt_action* a, const zt_call* c)
{
    zt_counts counts;
    memset(&counts, 0, sizeof counts);
    zt_stress job = {a, c, &counts};
    pthread_t* threads = calloc((size_t)a->threads, sizeof *threads);
    long started = 0;
    if (threads)
        while (started < a->threads && pthread_create(&threads[started], NULL, stress_thread, &job) == 0)
            ++started;
    for (long i = 0; i < started; ++i)
        pthread_join(threads[i], NULL);
    free(threads);
    zt_line l;
    zt_line_begin(&l, "Stress");
    zt_line_add(&l, " tag=%s threads=%ld started=%ld posts=%ld", a->tag, a->threads, started, a->posts);
    add_counts(&l, &counts);
    zt_line_end(&l);
}

/* ---- Rules ---------------------------------------------------------------- */

/* Runs a rule's actions in order; a sleep or wait cut short by Unload ends
 * the rule. */
static void run_actions(const zt_rule* r, const zt_call* c)
{
    int go = 1;
    for (size_t i = 0; go && i < r->actionCount; ++i) {
        const zt_action* a = &r->actions[i];
        switch (a->kind) {
        case ZT_POST: run_post(a, c); break;
        case ZT_RELEASE: run_release(a, c); break;
        case ZT_NOMEM: run_nomem(a, c); break;
        case ZT_STRESS: run_stress(a, c); break;
        case ZT_KEEP: run_keep(a, c); break;
        case ZT_RETURN:
            if (c->result)
                *c->result = (int32_t)a->value;
            break;
        case ZT_SLEEP: go = zt_sleep_ms(a->ms); break;
        case ZT_SET: case ZT_CLEAR: case ZT_WAIT: go = run_flag(a); break;
        case ZT_ALLOC: run_alloc(a); break;
        case ZT_FREE: free_blocks(a); break;
        }
    }
}

static int matches(zt_rule* r, const zt_call* c)
{
    if (r->trigger != c->trigger)
        return 0;
    if (r->hasCode && !(c->hasEvent && c->code == r->code))
        return 0;
    if (r->hasCat && !(c->hasEvent && c->categories == r->cat))
        return 0;
    if (r->hasSource && !(c->hasEvent && c->source == r->source))
        return 0;
    if (r->hasReq && !(c->hasRequestId && c->requestId == r->req))
        return 0;
    if (r->hasContains && !(c->hasPayload && c->payload &&
                            memmem(c->payload, c->payloadLength, r->contains, r->containsLen)))
        return 0;
    long n = atomic_fetch_add(&r->matched, 1) + 1;
    return !r->nth || n == r->nth;
}

/* Our threads, joined by zt_finish. */
static pthread_mutex_t g_threadsLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_t* g_threads;   /* guarded by g_threadsLock */
static size_t g_threadCount;   /* guarded by g_threadsLock */
static size_t g_threadCap;     /* guarded by g_threadsLock */

typedef struct zt_job {
    const zt_rule* rule;
    zt_call call;
    unsigned char* copy;   /* payload copy for `echo`, owned */
} zt_job;

static void* rule_thread(void* arg)
{
    zt_job* job = arg;
    if (!job->rule->afterMs || zt_sleep_ms(job->rule->afterMs))
        run_actions(job->rule, &job->call);
    free(job->copy);
    free(job);
    return NULL;
}

/* Joins the threads that have ended. Called with g_threadsLock held. */
static void reap_threads(void)
{
    size_t kept = 0;
    for (size_t i = 0; i < g_threadCount; ++i)
        if (pthread_tryjoin_np(g_threads[i], NULL) != 0)
            g_threads[kept++] = g_threads[i];
    g_threadCount = kept;
}

static void spawn(const zt_rule* r, const zt_call* c)
{
    if (atomic_load(&zt_stopping)) {
        journal_error("stopping", r->line);
        return;
    }
    zt_job* job = calloc(1, sizeof *job);
    if (!job) {
        journal_error("no-memory", r->line);
        return;
    }
    job->rule = r;
    job->call = *c;
    job->call.keep = NULL;
    job->call.result = NULL;
    job->call.echoData = NULL;
    int echo = 0;
    for (size_t i = 0; i < r->actionCount; ++i)
        echo |= r->actions[i].post.echo;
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
    if (g_threadCount < g_threadCap && pthread_create(&g_threads[g_threadCount], NULL, rule_thread, job) == 0) {
        ++g_threadCount;
        ok = 1;
    }
    pthread_mutex_unlock(&g_threadsLock);
    if (!ok) {
        free(job->copy);
        free(job);
        journal_error("thread", r->line);
    }
}

void zt_run_rules(zt_call* c)
{
    zt_script* s = zt_current;
    if (!s)
        return;
    if (!c->echoData)
        c->echoData = c->payload;
    for (size_t i = 0; i < s->ruleCount; ++i) {
        zt_rule* r = &s->rules[i];
        if (!matches(r, c))
            continue;
        if (r->onThread)
            spawn(r, c);
        else if (!r->afterMs || zt_sleep_ms(r->afterMs))
            run_actions(r, c);
    }
}

/* Joins a thread unless it is still running at `end` (zt_now_us time);
 * 1 if joined. Polls pthread_tryjoin_np, which sanitizers understand. */
static int join_until(pthread_t t, int64_t end)
{
    for (;;) {
        if (pthread_tryjoin_np(t, NULL) == 0)
            return 1;
        if (zt_now_us() >= end)
            return 0;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, NULL);
    }
}

int zt_finish(long ms)
{
    int64_t end = zt_now_us() + (int64_t)ms * 1000;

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
            if (!join_until(threads[i], end))
                threads[left++] = threads[i];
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
                if (!grown)
                    break;   /* forgotten; it stays detached from us */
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

    while (atomic_load(&zt_inFlight) && zt_now_us() < end) {
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, NULL);
    }
    int calls = atomic_load(&zt_inFlight);

    free_blocks(NULL);
    if (!left && !calls) {
        pthread_mutex_lock(&g_keptLock);
        free(g_kept);
        g_kept = NULL;
        g_keptCount = g_keptCap = 0;
        pthread_mutex_unlock(&g_keptLock);
    }
    return (int)left + calls;
}
