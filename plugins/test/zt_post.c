/* Posting actions of the scripted test plugin: post, release, keep, nomem
 * and stress, with the list of payloads the plugin kept. */
#define _GNU_SOURCE
#include "zt_post.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "zt_journal.h"

/* status journaled when the core never wrote the result block */
#define ZT_STATUS_UNSET (-999)
/* status journaled when there is no function to post through */
#define ZT_STATUS_NO_FUNCTION (-998)

/* Carries out the script's posting actions: it builds PluginEvents, sends them through the host's
   function or the exported symbol, and journals the outcome line by line or as counts per status.
   post_one is the common path for post, nomem, stress and the late posts, while releases build
   their own event in release_one. Payloads kept by zt_run_keep sit in a list under g_keptLock
   until a release takes them out or zt_forget_kept drops the list. Late posts run on detached
   threads with their own copy of the action, and zt_latepost_finish tells them to end and waits
   for them by comparing two counters. */
static unsigned long long addr(const void* p) { return (unsigned long long)(uintptr_t)p; }

/* ---- Status counts -------------------------------------------------------- */

#define ZT_STATUS_MIN (-3)
#define ZT_STATUS_MAX 9

/* Statuses -3 to 9 take 13 slots and one more collects the rest, 14 in all. The fields are atomic
   because the threads of a stress action count into the same block. */
typedef struct zt_counts {
    atomic_long n[ZT_STATUS_MAX - ZT_STATUS_MIN + 2]; /* the last one: any other status */
    atomic_long total;
} zt_counts;

static void count_status(zt_counts* c, int32_t s) {
    /* Status 4 lands in slot 7, while 10 or ZT_STATUS_NO_FUNCTION lands in slot 13, the last. */
    size_t i = s >= ZT_STATUS_MIN && s <= ZT_STATUS_MAX
                   ? (size_t)(s - ZT_STATUS_MIN)
                   : (size_t)(ZT_STATUS_MAX - ZT_STATUS_MIN + 1);
    atomic_fetch_add(&c->n[i], 1);
    atomic_fetch_add(&c->total, 1);
}

/* " count=N counts=0:760,4:1,other:2" (counts=none when nothing was posted). */
static void add_counts(zt_line* l, zt_counts* c) {
    zt_line_add(l, " count=%ld counts=", atomic_load(&c->total));
    int first = 1;
    /* Runs one step past ZT_STATUS_MAX on purpose: s = 10 reads slot 13, which is printed as
       "other". */
    for (int s = ZT_STATUS_MIN; s <= ZT_STATUS_MAX + 1; ++s) {
        long n = atomic_load(&c->n[s - ZT_STATUS_MIN]);
        if (!n) continue;
        if (s > ZT_STATUS_MAX)
            zt_line_add(l, "%sother:%ld", first ? "" : ",", n);
        else
            zt_line_add(l, "%s%d:%ld", first ? "" : ",", s, n);
        first = 0;
    }
    if (first) zt_line_add(l, "none");
}

/* ---- Posting -------------------------------------------------------------- */

typedef struct zt_posted {
    /* Read from the result block, while ret is what the function returned. The two are journaled
       separately because either can be left at ZT_STATUS_UNSET without the other. */
    int32_t status;
    int32_t ret;
    PluginEvent event; /* as posted */
} zt_posted;

static PostEventFunction post_function(int viaSymbol) {
    /* A null zt_hostPost falls through to the symbol lookup even when the script did not ask for
       it. The result can still be null, so callers check it before the call. */
    if (!viaSymbol && zt_hostPost) return zt_hostPost;
    PostEventFunction fn = NULL;
    void* sym = dlsym(RTLD_DEFAULT, "FlatPluginEvent");
    /* Copies the bits because ISO C defines no conversion from an object pointer to a function
       pointer. */
    memcpy(&fn, &sym, sizeof fn);
    return fn;
}

/* Fills and posts one event; payload and len are the payload before the
 * ptr= and len= overrides. */
static void post_one(const zt_post* p, const zt_call* c, const void* payload, uint32_t len,
                     zt_posted* out) {
    PluginEvent* ev = &out->event;
    memset(ev, 0, sizeof *ev);
    char stamp[24];
    if (p->stamp) {
        len = (uint32_t)snprintf(stamp, sizeof stamp, "%lld", (long long)zt_now_us());
        payload = stamp;
    }
    ev->size = p->size;
    ev->version = p->version;
    ev->payloadLength = p->hasLength ? p->length : len;
    ev->payload = p->ptrNull ? NULL : payload;
    ev->source = p->srcOwn ? zt_own_id() : p->source;
    ev->requestId = p->reqFromCall ? (c && c->hasRequestId ? c->requestId : 0) : p->requestId;
    ev->categories = p->categories;
    ev->code = p->code;
    memcpy(ev->params, p->params, sizeof ev->params);
    if (p->hasStart) ev->params[PLUGIN_EVENT_STREAM_START] = p->start;

    EventResult result = ZOVTAR_EVENT_RESULT_INIT;

    result.status = ZT_STATUS_UNSET;
    PostEventFunction fn = post_function(p->viaSymbol);
    out->ret = ZT_STATUS_UNSET;
    if (!fn) {
        out->status = ZT_STATUS_NO_FUNCTION;
        return;
    }
    out->ret = fn(p->eventNull ? NULL : ev, p->resultNull ? NULL : &result);
    out->status = result.status;
}

static void journal_post(const zt_action* a, long n, const zt_posted* r, const char* extra) {
    zt_line l;
    zt_line_begin(&l, "Post");
    zt_line_add(&l,
                " tag=%s n=%ld status=%d ret=%d payload=0x%llx payloadLength=%u source=0x%08x"
                " requestId=%u categories=0x%x code=0x%08x%s",
                a->tag, n, r->status, r->ret, addr(r->event.payload), r->event.payloadLength,
                r->event.source, r->event.requestId, r->event.categories, r->event.code, extra);
    zt_line_end(&l);
}

static void journal_counts(const char* kind, const zt_action* a, zt_counts* c) {
    zt_line l;
    zt_line_begin(&l, kind);
    zt_line_add(&l, " tag=%s", a->tag);
    add_counts(&l, c);
    zt_line_end(&l);
}

static void payload_of(const zt_action* a, const zt_call* c, const void** payload, uint32_t* len) {
    *payload = NULL;
    *len = 0;
    /* Script bytes win over echo, and with neither the payload is null with length 0. The pointer
       is borrowed from the action or the call, so it must not be used after those are gone;
       start_late copies the bytes for that reason. */
    if (a->post.hasBytes) {
        *payload = a->post.bytes;
        *len = (uint32_t)a->post.byteCount;
    } else if (a->post.echo && c->hasPayload) {
        *payload = c->echoData;
        *len = c->echoData ? c->payloadLength : 0;
    }
}

static int journal_each(const zt_action* a) {
    /* A negative journalEach leaves the choice to the repeat count: 10 posts get a line each, 11
       get one summary. 1 forces single lines, 0 forces the summary, and 2 drops both, which the
       callers check for themselves. */
    return a->journalEach >= 0 ? a->journalEach == 1 : a->repeat <= 10;
}

void zt_run_post(const zt_action* a, const zt_call* c) {
    const void* payload;
    uint32_t len;
    payload_of(a, c, &payload, &len);
    int each = journal_each(a);
    zt_counts counts;
    memset(&counts, 0, sizeof counts);
    for (long i = 1; i <= a->repeat; ++i) {
        /* The pause falls between posts, so the first goes out at once. When zt_sleep_ms is cut
           short by Unload the loop ends, and the summary covers the posts made so far. */
        if (i > 1 && a->everyMs && !zt_sleep_ms(a->everyMs)) break;
        zt_posted r;
        post_one(&a->post, c, payload, len, &r);
        if (each)
            journal_post(a, i, &r, "");
        else
            count_status(&counts, r.status);
    }
    if (!each && a->journalEach != 2) journal_counts("Posts", a, &counts);
}

/* ---- Kept payloads -------------------------------------------------------- */

typedef struct zt_kept {
    const void* payload;
    uint32_t length;
} zt_kept;

static pthread_mutex_t g_keptLock = PTHREAD_MUTEX_INITIALIZER;
/* Entries hold the payload's address and length, not a copy of its bytes. The same address can be
   listed more than once, as zt_run_keep adds an entry each time. */
static zt_kept* g_kept;    /* guarded by g_keptLock */
static size_t g_keptCount; /* guarded by g_keptLock */
static size_t g_keptCap;   /* guarded by g_keptLock */

static void remember_kept(const void* payload, uint32_t length) {
    pthread_mutex_lock(&g_keptLock);
    if (g_keptCount == g_keptCap) {
        /* Capacity goes 16, 32, 64 and so on. If realloc fails the old array stays valid and full,
           and the new payload is not recorded. */
        size_t cap = g_keptCap ? g_keptCap * 2 : 16;
        zt_kept* grown = realloc(g_kept, cap * sizeof *grown);
        if (grown) {
            g_kept = grown;
            g_keptCap = cap;
        }
    }
    if (g_keptCount < g_keptCap) g_kept[g_keptCount++] = (zt_kept){payload, length};
    pthread_mutex_unlock(&g_keptLock);
}

static void forget_kept(const void* payload) {
    pthread_mutex_lock(&g_keptLock);
    for (size_t i = 0; i < g_keptCount; ++i)
        if (g_kept[i].payload == payload) {
            /* The last entry fills the gap, so the list keeps no order. Only one entry goes per
               call: a payload listed twice is still listed once afterwards. */
            g_kept[i] = g_kept[--g_keptCount];
            break;
        }
    pthread_mutex_unlock(&g_keptLock);
}

/* Releases `payload`; the statuses are counted in `counts` unless each
 * release is journaled. */
static void release_one(const zt_action* a, const void* payload, uint32_t length,
                        zt_counts* counts) {
    PostEventFunction fn = post_function(a->post.viaSymbol);
    int each = journal_each(a);
    for (long i = 1; i <= a->repeat; ++i) {
        if (i > 1 && a->everyMs && !zt_sleep_ms(a->everyMs)) break;
        PluginEvent ev = ZOVTAR_PLUGIN_EVENT_INIT(a->post.srcOwn ? zt_own_id() : a->post.source,
                                                  EVENT_RELEASE, 0);
        ev.payloadLength = length;
        ev.payload = payload;
        EventResult result = ZOVTAR_EVENT_RESULT_INIT;
        result.status = ZT_STATUS_UNSET;
        int32_t ret = ZT_STATUS_UNSET;
        if (fn)
            ret = fn(&ev, &result);
        else
            result.status = ZT_STATUS_NO_FUNCTION;
        if (!each) {
            count_status(counts, result.status);
            continue;
        }
        zt_line l;
        zt_line_begin(&l, "Release");
        zt_line_add(&l, " tag=%s n=%ld status=%d ret=%d payload=0x%llx source=0x%08x", a->tag, i,
                    result.status, ret, addr(payload), ev.source);
        zt_line_end(&l);
    }
}

/* Journals the summary of releases made without a line each. */
static void journal_releases(const zt_action* a, zt_counts* counts) {
    if (!journal_each(a) && a->journalEach != 2) journal_counts("Releases", a, counts);
}

void zt_run_release(const zt_action* a, const zt_call* c) {
    zt_counts counts;
    memset(&counts, 0, sizeof counts);
    if (!a->releaseKept) {
        const void* payload = a->post.ptrNull ? NULL : c->payload;
        /* Taken off the list before the release, so that a later release of all kept payloads does
           not include it again. With ptrNull nothing matches, because zt_run_keep never records a
           null payload. */
        forget_kept(payload);
        release_one(a, payload, c->payloadLength, &counts);
        journal_releases(a, &counts);
        return;
    }
    /* Detaches the whole list under the lock and posts after unlocking. A post may lead to another
       action that needs g_keptLock, and holding it here could then deadlock. Payloads kept in the
       meantime start a new list, and this function alone owns and frees the old one. */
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
    /* One set of counts covers the whole list: 3 kept payloads with repeat 2 give a single summary
       with count=6, if no sleep is cut short. */
    for (size_t i = 0; i < count; ++i) release_one(a, kept[i].payload, kept[i].length, &counts);
    if (count) journal_releases(a, &counts);
    free(kept);
}

void zt_run_keep(const zt_action* a, const zt_call* c) {
    /* On a plugin thread the entry call may have returned already, so there is no reply word to
       write to and the action is journaled as an error. */
    if (!c->keep) {
        zt_journal_error(a->line, "no-keep-word", NULL);
        return;
    }
    *c->keep = a->value;
    /* A value of 0 is still stored in the reply, but the payload is not listed for a later
       release. */
    if (a->value && c->payload) remember_kept(c->payload, c->payloadLength);
}

/* Address space in use now, from /proc/self/statm; 0 if unknown. */
static unsigned long long address_space(void) {
    char buf[128];
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    /* The first field of statm is the total size in pages, and strtoull stops at the space after
       it. 2560 pages of 4096 bytes give 10 MiB. */
    return strtoull(buf, NULL, 10) * (unsigned long long)sysconf(_SC_PAGESIZE);
}

/* Posts an event whose payload cannot be copied: the payload is a readable
 * mapping of mib MiB, and while the post runs the address space is limited
 * to what is in use plus marginMib, which is less than the payload. */
void zt_run_nomem(const zt_action* a, const zt_call* c) {
    size_t len = (size_t)a->mib << 20;
    /* Untouched anonymous pages read as zeros, and MAP_NORESERVE asks for no swap to be set aside,
       so a large payload costs mostly address space. It is mapped before address_space() is read
       and is therefore part of the amount in use. */
    void* map = mmap(NULL, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        zt_journal_error(a->line, "mmap", NULL);
        return;
    }
    struct rlimit old;
    int set = 0, limited = 0;
    unsigned long long used = address_space();
    if (used && getrlimit(RLIMIT_AS, &old) == 0) {
        struct rlimit low = old;
        rlim_t want = (rlim_t)(used + ((unsigned long long)a->marginMib << 20));
        /* With 300 MiB in use and a margin of 16, the limit becomes 316 MiB, too little for a copy
           of a 64 MiB payload. Only the soft limit changes, and a lower one already in force is
           kept, so the old value can be put back without privileges. */
        if (old.rlim_cur == RLIM_INFINITY || want < old.rlim_cur) low.rlim_cur = want;
        set = setrlimit(RLIMIT_AS, &low) == 0;
        /* qemu-user accepts the limit and keeps none: only a limit read back holds. */
        struct rlimit now;
        limited = set && getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_cur == low.rlim_cur;
    }
    zt_posted r;
    post_one(&a->post, c, map, (uint32_t)len, &r);
    /* The limit holds for the whole process, so allocations on other threads can fail too while it
       is set. It is lifted before the journal line is built. */
    if (set) setrlimit(RLIMIT_AS, &old);
    munmap(map, len);
    char extra[96];
    snprintf(extra, sizeof extra, " nomem=1 limited=%d marginMib=%ld", limited, a->marginMib);
    journal_post(a, 1, &r, extra);
}

/* ---- Stress --------------------------------------------------------------- */

typedef struct zt_stress {
    /* The struct and what it points to live on the stack of zt_run_stress or with its caller. They
       stay valid because that function joins every thread before it returns. */
    const zt_action* action;
    const zt_call* call;
    zt_counts* counts;
    atomic_long posted; /* accepted posts of all the threads of the action */
} zt_stress;

/* Threads of the process now, from /proc/self/status; 0 if unknown. */
static long process_threads(void) {
    char buf[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* line = strstr(buf, "\nThreads:");
    return line ? strtol(line + 9, NULL, 10) : 0;
}

/* The stress action's flag `until` exists, or Unload has begun. */
static int stress_ended(const zt_action* a) {
    if (atomic_load(&zt_stopping)) return 1;
    char path[4300];
    zt_flag_path(path, sizeof path, a->until);
    return access(path, F_OK) == 0;
}

static void* stress_thread(void* arg) {
    zt_stress* s = arg;
    const void* payload;
    uint32_t len;
    payload_of(s->action, s->call, &payload, &len);
    /* With restart=N a stream of our own: a start, then N - 1 data posts. */
    zt_post start = s->action->post, data = s->action->post;
    start.hasStart = data.hasStart = 1;
    start.start = 1;
    data.start = 0;
    for (long i = 0; i < s->action->posts; ++i) {
        /* With ahead=N the posts wait for their delivery to our own Write. */
        if (s->action->ahead)
            while (atomic_load(&s->posted) - zt_writes() >= s->action->ahead)
                if (!zt_sleep_ms(1)) return NULL;
        /* Looked at every few posts: each look is a system call or three. */
        if (s->action->until[0] && i % 256 == 0 && stress_ended(s->action)) break;
        if (s->action->threadsMax && i % 64 == 0)
            while (process_threads() >= s->action->threadsMax)
                if (!zt_sleep_ms(1)) return NULL;
        zt_posted r;
        const zt_post* p = &s->action->post;
        if (s->action->restart) p = i % s->action->restart == 0 ? &start : &data;
        post_one(p, s->call, payload, len, &r);
        if (r.status == 0) atomic_fetch_add(&s->posted, 1);
        count_status(s->counts, r.status);
        /* The core is stopping (or not running): every later post would be
         * refused the same way. */
        if (r.status == EVENT_STATUS_NOT_RUNNING) break;
    }
    return NULL;
}

void zt_run_stress(const zt_action* a, const zt_call* c) {
    zt_counts counts;
    memset(&counts, 0, sizeof counts);
    zt_stress job = {a, c, &counts, 0};
    pthread_t* threads = calloc((size_t)a->threads, sizeof *threads);
    /* With cpus=N the posters share the first N processors this thread may
     * use, and so do the threads they cause to be created, which inherit
     * the mask: they have to wait for one another. */
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    /* A post needs little stack: posters of 1 MiB still start in a process
     * that `room` left short of address space. */
    pthread_attr_setstacksize(&attr, (size_t)1 << 20);
    if (a->cpus) {
        cpu_set_t allowed, chosen;
        CPU_ZERO(&chosen);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            long taken = 0;
            for (int cpu = 0; cpu < CPU_SETSIZE && taken < a->cpus; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &chosen);
                    ++taken;
                }
            pthread_attr_setaffinity_np(&attr, sizeof chosen, &chosen);
        }
    }
    long started = 0;
    if (threads)
        while (started < a->threads &&
               pthread_create(&threads[started], &attr, stress_thread, &job) == 0)
            ++started;
    pthread_attr_destroy(&attr);
    for (long i = 0; i < started; ++i) pthread_join(threads[i], NULL);
    free(threads);
    zt_line l;
    zt_line_begin(&l, "Stress");
    zt_line_add(&l, " tag=%s threads=%ld started=%ld posts=%ld", a->tag, a->threads, started,
                a->posts);
    add_counts(&l, &counts);
    zt_line_end(&l);
}

/* ---- Room ----------------------------------------------------------------- */

/* What `room` changed, undone by the next `room` (guarded by g_roomLock). */
static pthread_mutex_t g_roomLock = PTHREAD_MUTEX_INITIALIZER;
static struct rlimit g_roomOld;
static int g_roomLimited;
#define ZT_ROOM_MAPS 64
static char* g_roomMaps[ZT_ROOM_MAPS];
static size_t g_roomSizes[ZT_ROOM_MAPS];
static int g_roomCount;

/* Lowers RLIMIT_AS to what is in use plus `room` bytes; 1 when the limit
 * reads back (qemu-user accepts a limit and keeps none). */
static int room_by_limit(unsigned long long room) {
    unsigned long long used = address_space();
    struct rlimit old, low, now;
    if (!used || getrlimit(RLIMIT_AS, &old) != 0) return 0;
    low = old;
    low.rlim_cur = (rlim_t)(used + room);
    if (old.rlim_cur != RLIM_INFINITY && low.rlim_cur >= old.rlim_cur) return 0;
    if (setrlimit(RLIMIT_AS, &low) != 0) return 0;
    if (getrlimit(RLIMIT_AS, &now) != 0 || now.rlim_cur != low.rlim_cur) {
        setrlimit(RLIMIT_AS, &old);
        return 0;
    }
    g_roomOld = old;
    g_roomLimited = 1;
    return 1;
}

/* With 32-bit pointers: maps all the free address space without access,
 * then gives `room` bytes of it back; returns the MiB kept mapped. */
static unsigned long long room_by_reserving(unsigned long long room) {
    unsigned long long reserved = 0;
    for (size_t chunk = (size_t)1 << 30;
         chunk >= ((size_t)1 << 20) && g_roomCount < ZT_ROOM_MAPS;) {
        void* m = mmap(NULL, chunk, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) {
            chunk >>= 1;
            continue;
        }
        g_roomMaps[g_roomCount] = m;
        g_roomSizes[g_roomCount++] = chunk;
        reserved += chunk;
    }
    /* The smallest maps went last: give back from the end. */
    while (room && g_roomCount) {
        int last = g_roomCount - 1;
        size_t give = g_roomSizes[last] <= room ? g_roomSizes[last] : (size_t)room;
        munmap(g_roomMaps[last] + g_roomSizes[last] - give, give);
        g_roomSizes[last] -= give;
        reserved -= give;
        room -= give;
        if (!g_roomSizes[last]) --g_roomCount;
    }
    return reserved >> 20;
}

void zt_run_room(const zt_action* a) {
    pthread_mutex_lock(&g_roomLock);
    if (g_roomLimited) setrlimit(RLIMIT_AS, &g_roomOld);
    g_roomLimited = 0;
    for (int i = 0; i < g_roomCount; ++i)
        if (g_roomSizes[i]) munmap(g_roomMaps[i], g_roomSizes[i]);
    g_roomCount = 0;
    const char* how = "all";
    unsigned long long reservedMib = 0;
    int ok = 1;
    if (a->mib) {
        unsigned long long room = (unsigned long long)a->mib << 20;
        if (room_by_limit(room)) {
            how = "limit";
        } else if (sizeof(void*) == 4) {
            how = "reserve";
            reservedMib = room_by_reserving(room);
        } else {
            how = "none";
            ok = 0;
        }
    }
    pthread_mutex_unlock(&g_roomLock);
    zt_line l;
    zt_line_begin(&l, "Room");
    zt_line_add(&l, " tag=%s mib=%ld how=%s ok=%d reservedMib=%llu", a->tag, a->mib, how, ok,
                reservedMib);
    zt_line_end(&l);
}

/* ---- Late post ------------------------------------------------------------ */

/* A latepost thread's own copy of its action: the script goes at Unload,
 * long before the thread posts. */
typedef struct zt_late {
    /* Its post.bytes is set to null by start_late; the payload to send is in bytes below, which
       the thread frees. */
    zt_action action;
    unsigned char* bytes; /* payload, owned */
    uint32_t length;
} zt_late;

/* Raised before the thread is created, so g_lateDone cannot overtake it and the difference is the
   number still running. */
static atomic_int g_lateStarted; /* latepost threads started */
static atomic_int g_lateDone;    /* ... that have journaled their post */
static atomic_int g_lateExit;    /* the library's destructor runs */

static void* late_thread(void* arg) {
    zt_late* job = arg;
    /* The symbol is a pointer variable, so dlsym yields its address, and the value has to be
       loaded again on each round. If the symbol is not found, core counts as null and the post
       goes out at once. */
    void** coreSym = dlsym(RTLD_DEFAULT, "g_pDVRCore");
    void* core = NULL;
    const char* until = "core";
    for (;;) {
        /* An atomic load makes every round read memory afresh. Relaxed order is enough because the
           pointer is only compared and printed, never followed. */
        core = coreSym ? __atomic_load_n(coreSym, __ATOMIC_RELAXED) : NULL;
        if (!core) break;
        if (atomic_load(&g_lateExit)) {
            until = "exit";
            break;
        }
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, NULL);
    }
    zt_posted r;
    post_one(&job->action.post, NULL, job->bytes, job->length, &r);
    char extra[96];
    snprintf(extra, sizeof extra, " late=1 until=%s exportedCore=0x%llx", until, addr(core));
    journal_post(&job->action, 1, &r, extra);
    free(job->bytes);
    free(job);
    /* Comes after the journal line and the frees, so once zt_latepost_finish sees the counters
       match, no late thread will write to the journal again. */
    atomic_fetch_add(&g_lateDone, 1);
    return NULL;
}

/* stallpost: the page lets in once the core pointer has read null this long. */
#define ZT_STALL_MS 200

/* Lives on stall_thread's stack and is shared with the handler. released is a plain field, so it
   may be read only after the handler is joined. */
typedef struct zt_stall {
    int uffd;
    unsigned char* page;
    size_t pageSize;
    atomic_int posted;    /* the post has returned */
    const char* released; /* what let the page in; NULL: the core never read it */
} zt_stall;

/* Waits for the core's read of the page, then supplies it once the core
 * pointer has read null for ZT_STALL_MS, or the library's destructor runs. */
static void* stall_handler(void* arg) {
    zt_stall* s = arg;
    void** coreSym = dlsym(RTLD_DEFAULT, "g_pDVRCore");
    int faulted = 0;
    int64_t nullSince = -1;
    /* Polls in 5 ms steps so that a post returning without touching the page is noticed. In that
       case the handler leaves with released still null, which is journaled as "none". */
    while (!faulted) {
        struct pollfd pfd = {s->uffd, POLLIN, 0};
        if (poll(&pfd, 1, 5) > 0) {
            struct uffd_msg msg;
            faulted = read(s->uffd, &msg, sizeof msg) == (ssize_t)sizeof msg &&
                      msg.event == UFFD_EVENT_PAGEFAULT;
        } else if (atomic_load(&s->posted)) {
            return NULL;
        }
    }
    for (;;) {
        void* core = coreSym ? __atomic_load_n(coreSym, __ATOMIC_RELAXED) : NULL;
        if (core)
            nullSince = -1;
        else if (nullSince < 0)
            nullSince = zt_now_us();
        /* The null state has to last without a break: null for 150 ms, then set, then null again
           starts a new count of 200 ms. The destructor flag ends the wait even while the core
           pointer is set. */
        if (nullSince >= 0 && zt_now_us() - nullSince >= (int64_t)ZT_STALL_MS * 1000)
            s->released = "core";
        else if (atomic_load(&g_lateExit))
            s->released = "exit";
        if (s->released) break;
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, NULL);
    }
    unsigned char* bytes = malloc(s->pageSize);
    if (bytes) memset(bytes, 0x5A, s->pageSize);
    /* UFFDIO_COPY puts the filled page in place in one step and wakes the thread blocked on it. */
    struct uffdio_copy copy;
    memset(&copy, 0, sizeof copy);
    copy.dst = (uintptr_t)s->page;
    copy.src = (uintptr_t)bytes;
    copy.len = s->pageSize;
    if (!bytes || ioctl(s->uffd, UFFDIO_COPY, &copy) != 0) {
        /* If there is no buffer or the copy fails, a page of zeros is supplied instead. The reader
           would otherwise stay blocked, the post would not return, and stall_thread would never
           finish. */
        struct uffdio_zeropage zero;
        memset(&zero, 0, sizeof zero);
        zero.range.start = (uintptr_t)s->page;
        zero.range.len = s->pageSize;
        ioctl(s->uffd, UFFDIO_ZEROPAGE, &zero);
    }
    free(bytes);
    return NULL;
}

/* Sets up a page that is not there yet; 0 when userfaultfd is not to be had. */
static int stall_open(zt_stall* s) {
    s->pageSize = (size_t)sysconf(_SC_PAGESIZE);
    s->uffd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK);
    if (s->uffd < 0) return 0;
    /* The kernel wants the UFFDIO_API handshake before other requests on the descriptor. The page
       is then registered while still untouched, so that its first access raises a missing-page
       event. */
    struct uffdio_api api;
    memset(&api, 0, sizeof api);
    api.api = UFFD_API;
    void* map = MAP_FAILED;
    if (ioctl(s->uffd, UFFDIO_API, &api) == 0)
        map = mmap(NULL, s->pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) {
        struct uffdio_register reg;
        memset(&reg, 0, sizeof reg);
        reg.range.start = (uintptr_t)map;
        reg.range.len = s->pageSize;
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (ioctl(s->uffd, UFFDIO_REGISTER, &reg) == 0) {
            /* Set on success only. On failure page stays null and uffd is -1, which the cleanup in
               stall_thread uses to skip both. */
            s->page = map;
            return 1;
        }
        munmap(map, s->pageSize);
    }
    close(s->uffd);
    s->uffd = -1;
    return 0;
}

static void* stall_thread(void* arg) {
    zt_late* job = arg;
    zt_stall s;
    /* page must start as null, since the cleanup below also runs when stall_open fails. */
    memset(&s, 0, sizeof s);
    pthread_t handler;
    if (!stall_open(&s) || pthread_create(&handler, NULL, stall_handler, &s) != 0) {
        zt_journal_error(job->action.line, "userfaultfd", NULL);
    } else {
        zt_posted r;
        /* The stall page replaces whatever payload the script gave. The first read of it blocks
           the reading thread in the kernel, which is why the handler needs a thread of its own. */
        post_one(&job->action.post, NULL, s.page, (uint32_t)s.pageSize, &r);
        /* Releases a handler that is still waiting for a first read; without it the join would
           hang when the page is never touched. */
        atomic_store(&s.posted, 1);
        pthread_join(handler, NULL);
        char extra[96];
        snprintf(extra, sizeof extra, " late=1 stalled=1 released=%s",
                 s.released ? s.released : "none");
        journal_post(&job->action, 1, &r, extra);
    }
    if (s.page) munmap(s.page, s.pageSize);
    if (s.uffd >= 0) close(s.uffd);
    free(job->bytes);
    free(job);
    atomic_fetch_add(&g_lateDone, 1);
    return NULL;
}

static void start_late(const zt_action* a, const zt_call* c, void* (*run)(void*)) {
    /* The thread outlives Unload and the core's dlclose: keep the library
     * mapped under it whatever the script says about pinning. */
    if (!dlopen(zt_path, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
        zt_journal_error(a->line, "pin", NULL);
        return;
    }
    const void* payload;
    uint32_t len;
    payload_of(a, c, &payload, &len);
    zt_late* job = calloc(1, sizeof *job);
    /* Memory is taken only for a non-empty payload. Without one bytes stays null and the event
       carries length 0, which is not an error. */
    if (job && payload && len && !(job->bytes = malloc(len))) {
        free(job);
        job = NULL;
    }
    if (!job) {
        zt_journal_error(a->line, "no-memory", NULL);
        return;
    }
    if (payload && len) memcpy(job->bytes, payload, len);
    job->length = len;
    job->action = *a;
    /* Everything the post needs is settled now: the script's id, the
     * current call's requestId. */
    zt_post* p = &job->action.post;
    /* The script's buffer may be gone by the time of the post, so the copied action must not keep
       a pointer to it. */
    p->bytes = NULL;
    p->source = p->srcOwn ? zt_own_id() : p->source;
    p->srcOwn = 0;
    p->requestId = p->reqFromCall ? (c->hasRequestId ? c->requestId : 0) : p->requestId;
    p->reqFromCall = 0;

    /* Counted before creation because the new thread could finish first. A failed creation takes
       the count back, so that zt_latepost_finish does not wait for a thread that never ran. */
    atomic_fetch_add(&g_lateStarted, 1);
    pthread_t t;
    if (pthread_create(&t, NULL, run, job) != 0) {
        atomic_fetch_sub(&g_lateStarted, 1);
        free(job->bytes);
        free(job);
        zt_journal_error(a->line, "thread", NULL);
        return;
    }
    /* Nobody joins these threads; the two counters stand in for a join. */
    pthread_detach(t);
}

void zt_run_latepost(const zt_action* a, const zt_call* c) { start_late(a, c, late_thread); }

void zt_run_stallpost(const zt_action* a, const zt_call* c) { start_late(a, c, stall_thread); }

int zt_latepost_finish(long ms) {
    /* Must be set before waiting, as a late thread may otherwise poll for as long as the core
       pointer is set. */
    atomic_store(&g_lateExit, 1);
    int64_t end = zt_now_us() + (int64_t)ms * 1000;
    while (atomic_load(&g_lateDone) < atomic_load(&g_lateStarted) && zt_now_us() < end) {
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, NULL);
    }
    /* 0 means that all late threads have journaled; a positive number is how many were still
       running when ms ran out. */
    return atomic_load(&g_lateStarted) - atomic_load(&g_lateDone);
}

void zt_forget_kept(void) {
    pthread_mutex_lock(&g_keptLock);
    /* Drops the records without posting any release. Zeroing the capacity too lets the next keep
       start a new array of 16. */
    free(g_kept);
    g_kept = NULL;
    g_keptCount = g_keptCap = 0;
    pthread_mutex_unlock(&g_keptLock);
}
