/* Scripted test plugin: every entry point journals what the core handed it
 * and then does what the copy's script says.
 *
 * Tests copy the built library under any name into <tree>/plugins/ beside a
 * copy of the core, e.g. <tree>/plugins/P1.so. The copy finds its own path
 * (dladdr), takes its name from the file name without ".so" (P1) and the
 * tree from the directory above "plugins". At Load it reads its script
 * <tree>/scripts/P1.conf; it appends its journal lines to <tree>/journal;
 * flags live as files in <tree>/flags/. Without a script the copy uses the
 * defaults: id = FNV-1a of the name masked to 31 bits, no subscription, no
 * worker, every entry returns 0.
 *
 * Built variants (compile-time defines of this file):
 *   zt_test_plugin.so   all eight entry points
 *   zt_test_noload.so   every entry point but Load       (ZT_WITHOUT_LOAD)
 *   zt_test_loadonly.so Load only                        (ZT_ONLY_LOAD)
 *   zt_test_noseek.so   every entry point but Seek       (ZT_WITHOUT_SEEK)
 *
 * ---- Script language ------------------------------------------------------
 *
 * One statement per line; "#" starts a comment (at the start of a word).
 * Words are separated by blanks; a value may be quoted, "like this", with
 * the escapes \n \t \r \0 \\ \" \xHH. Unquoted values cannot hold blanks,
 * ':', ';' or '"'. Numbers are decimal, 0x hex or negative decimal (as 32-bit
 * two's complement). Names of settings, triggers, actions and keys are
 * case-insensitive. A bad line is skipped and journaled as
 * "<name> Error line=N reason=R [key=K]".
 *
 * Settings (the PluginDescriptor that Load returns, and journal options):
 *   id N                  the plugin's id
 *   mask0 N .. mask8 N    categoryMasks[0..8]
 *   startupIoctl N        readEvents N        writeEvents N     (bytes)
 *   errorCode N
 *   quiet TRIGGER         no entry or Return lines for this trigger (counted)
 *   unloadWait MS         how long Unload waits for our threads (5000)
 *   callWait MS           how long it then waits for entry calls (unloadWait)
 *   pin 0                 never pin the library at Unload (to test the core's fence)
 *   dataMax N             payload bytes journaled in data= (65536)
 *
 * Rules:
 *   on TRIGGER [filter...] [thread] [after=MS] : ACTION [key=value...] [; ACTION ...]
 *
 *   TRIGGER: Load Unload Open Close Read Write Seek Ioctl1 Ioctl2 Ioctl3
 *   filters (all must hold): code=N cat=N source=N (Write: the event's fields),
 *     req=N (Read, Write: requestId), contains=TEXT (payload holds TEXT),
 *     nth=N (only the Nth call that passes the other filters, from 1),
 *     mod=N (every Nth such call: the Nth, 2Nth, ...)
 *   Every matching rule runs, in file order, after the entry line has been
 *   journaled. Inline rules run on the calling thread; "thread" rules on a
 *   new thread of the plugin's own (started in rule order), after=MS sleeps
 *   first. Unload joins these threads.
 *
 * Actions:
 *   post     [src=N|own] [req=N|request] [cat=N] [code=N]
 *            [text=T | hex=HEX | fill=N [byte=B] | echo | stamp] [ptr=null] [len=N]
 *            [start=B] [params=HEX] [size=N] [version=N]
 *            [event=null] [result=null] [via=host|symbol]
 *            [repeat=N] [every=MS] [journal=each|summary|none] [tag=T]
 *       Posts a PluginEvent. Defaults: source own id, requestId 0,
 *       categories 0, code 0, no payload, params 0, size sizeof(PluginEvent),
 *       version 1, through HostDescriptor.postEvent. req=request: the
 *       current call's requestId. fill=N: N bytes 00 01 02 ... (or all B).
 *       echo: the payload received in the current call. stamp: the time
 *       read just before the post, in the journal's microseconds, as
 *       decimal text (a Read of the request shows when it was posted).
 *       ptr=null and len=N
 *       override the pointer and payloadLength after the payload is chosen
 *       (text="" gives a non-null pointer with length 0). start=B sets
 *       params[18], the streamStart byte. Journals per post
 *         <name> Post tag=T n=I status=S ret=R payload=0xA payloadLength=L
 *                source=0x.. requestId=N categories=0x.. code=0x..
 *       or, when repeat > 10 (or journal=summary), one line
 *         <name> Posts tag=T count=N counts=0:760,4:1,3:5
 *       (journal=none: no line)
 *       status -999: the core never wrote the result; -998: nothing to post
 *       through. The default tag is L<line>.
 *   request  ...        as post, with source 0 by default (a request event)
 *   cancel   req=N      as post, with source 0 and categories 0x1000
 *   release  [which=current|kept] [ptr=null] [src=N|own] [repeat=N] [every=MS]
 *            [via=...] [tag=T]
 *       Posts a release event (categories 0x200) for the payload received
 *       in the current call (which=current, the default; from a thread rule:
 *       the address the call received), or for every payload this copy kept
 *       and has not released yet (which=kept). repeat=2 releases twice.
 *       Journals "<name> Release tag=T n=I status=S ret=R payload=0xA source=..".
 *   keep     [value=N]  inline in Write, Ioctl2, Ioctl3: set the reply's keep
 *                       word (default 1); a kept payload is remembered for
 *                       release which=kept
 *   return   value=N    inline: the entry's return value (default 0)
 *   sleep    ms=N
 *   set      flag=F     create <tree>/flags/F ("<name> Set flag=F ok=1")
 *   clear    flag=F     remove it
 *   wait     flag=F [timeout=MS]   wait until the flag exists (30000 ms);
 *                       "<name> Wait flag=F ok=1|0 waitedMs=N"
 *   alloc    mib=N      allocate and touch N MiB, keep them ("Alloc ... totalMib=")
 *   free                free every block alloc made ("Free count=N mib=M")
 *   pipe                write a byte into a pipe whose read end is closed;
 *                       "<name> Pipe tag=T ret=R errno=E" (-1 and EPIPE when
 *                       the process survives the write)
 *   crash    [kind=segv|abort|fpe|ill|bus|overflow]
 *                       "<name> Crash tag=T kind=K", then ends the process by
 *                       that signal from inside the entry (overflow: SIGSEGV
 *                       by a recursion that uses up the thread's stack)
 *   meet     flag=F [count=2] [timeout=MS]   spin until count threads (of
 *                       any copy in the tree) have come to the meeting F, a
 *                       counter in <tree>/flags/F, so that what each does
 *                       next happens at the same time; "<name> Meet flag=F
 *                       ok=0" when they did not come within the timeout (30000)
 *   nomem    [mib=256] [margin=64] [post keys]
 *       Posts an event whose payload is a PROT_READ mapping of mib MiB while
 *       RLIMIT_AS is lowered to the address space in use plus margin MiB
 *       (margin < mib), so the core cannot copy it; the limit is restored
 *       right after. Journals a Post line with nomem=1 limited=1.
 *   stress   threads=N posts=M [restart=K] [ahead=A] [until=F] [threadsMax=T]
 *            [cpus=C] [post keys]   N threads
 *       of ours post M events each (with restart=K each thread's posts 0, K,
 *       2K, ... carry streamStart 1, the others 0; with ahead=A a post waits
 *       while A accepted posts are not yet matched by our own Write calls;
 *       with until=F the posts end once flag F exists or Unload began; with
 *       threadsMax=T a post waits while the process has T threads or more;
 *       with cpus=C the threads, and the threads they cause the core to
 *       start, run on C processors); then
 *       "<name> Stress tag=T threads=N started=N posts=M count=.. counts=.."
 *   room     mib=N   leaves the process about N MiB of address space: RLIMIT_AS
 *       lowered to what is in use plus N MiB, or, where no limit holds (qemu-user)
 *       and pointers are 32 bits, the free address space mapped without access
 *       but N MiB; mib=0 undoes it. "<name> Room tag=T mib=N how=limit|reserve|
 *       all|none ok=1|0 reservedMib=R"
 *   latepost [post keys]   a thread of ours, not joined by Unload, keeps the
 *       library mapped and waits until the exported core pointer reads
 *       null (or the library's destructor runs), then posts once, through
 *       dlsym("FlatPluginEvent") unless via=host; journals a Post line with
 *       " late=1 until=core|exit exportedCore=0x.." (the pointer as read
 *       before the post). The destructor waits up to 10 s for it.
 *   stallpost [post keys but the payload]   as latepost, but posts at once a
 *       payload of one page that is not there yet (userfaultfd): the core's
 *       copy stops inside the post until a thread of ours supplies the page,
 *       once the core pointer has read null for 200 ms or the destructor
 *       runs; the Post line ends " late=1 stalled=1 released=core|exit|none".
 *
 * Sleeps, waits and "every" pauses end early once Unload has run its rules;
 * a rule whose sleep or wait was cut short that way skips its remaining
 * actions, so that Unload can join our threads at once.
 *
 * ---- Journal ---------------------------------------------------------------
 *
 * Every line: "<name> <Kind> t=<monotonic us> thread=<tid> ...". Entries
 * journal, before anything else happens in them:
 *   all:     mainThread=1|0 (the thread that called Load), then the blocks
 *            reqSize= reqVersion= req=<hex>  replySize= replyVersion= reply=<hex>
 *            (as received, lengths from their size words, at most the
 *            struct's size; reply bytes as the core filled them)
 *   Load:    script=1|0 errors=N id=0x.. core=0x.. coreIsExported=1|0
 *            exportedCore=0x.. postEvent=0x.. postEventIsExported=1|0
 *   Read:    onWorker= requestId= stackKib= (the worker's stack) payloadLength=
 *            payload=0x.. data=<hex> [fnv= dataTruncated=1]
 *   Write:   onWorker= source= requestId= categories= code= payloadLength=
 *            payload= data= params=<hex of 152 bytes>
 *   IOCTL:   code=N; code 1: opened=1|0; codes 2, 3: payloadLength= payload= data=
 *   Unload:  inFlight=N (entry calls of ours still running), then a
 *            "<name> Counts Load=.. Unload=.. ... Ioctl3=.." line
 * After the rules each entry journals "<name> Return entry=E value=V [keep=K]".
 * Other lines: Attach and Detach (library constructor and destructor),
 * Post, Posts, Release, Releases, Stress, Room, Set, Clear, Wait, Alloc, Free, Pipe,
 * Error, Pinned (entry calls were still running when Unload came, or
 * Unload could not join everything: the library stays mapped).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>

#include "plugin/zovtar_plugin.h"
#include "zt_actions.h"
#include "zt_journal.h"
#include "zt_post.h"

#define ZT_EXPORT __attribute__((visibility("default")))

#if defined(ZT_ONLY_LOAD)
#define ZT_HAS_LOAD 1
#define ZT_HAS_OTHERS 0
#define ZT_HAS_SEEK 0
#else
#define ZT_HAS_OTHERS 1
#ifdef ZT_WITHOUT_LOAD
#define ZT_HAS_LOAD 0
#else
#define ZT_HAS_LOAD 1
#endif
#ifdef ZT_WITHOUT_SEEK
#define ZT_HAS_SEEK 0
#else
#define ZT_HAS_SEEK 1
#endif
#endif

static atomic_long g_calls[ZT_TRIGGERS];

long zt_writes(void) { return atomic_load(&g_calls[ZT_WRITE]); }
static int g_pinned; /* written by Unload only: the library was kept mapped */

static unsigned long long addr(const void* p) { return (unsigned long long)(uintptr_t)p; }

static int quiet(zt_trigger t) { return zt_current && zt_current->quiet[t]; }

/* " <prefix>Size= <prefix>Version= <prefix>=<hex>" for a block. */
static void add_block(zt_line* l, const char* prefix, const void* block, size_t maxSize) {
    if (!block) {
        zt_line_add(l, " %s=null", prefix);
        return;
    }
    uint32_t head[2];
    memcpy(head, block, sizeof head);
    zt_line_add(l, " %sSize=%u %sVersion=%u", prefix, head[0], prefix, head[1]);
    zt_line_hex(l, prefix, block, head[0] < maxSize ? head[0] : maxSize);
}

#if ZT_HAS_OTHERS
static void add_payload(zt_line* l, const void* payload, uint32_t length) {
    zt_line_add(l, " payloadLength=%u payload=0x%llx", length, addr(payload));
    size_t max = zt_current ? zt_current->dataMax : 65536;
    if (!payload || !length) {
        zt_line_add(l, " data=");
        return;
    }
    zt_line_hex(l, "data", payload, length < max ? length : max);
    zt_line_add(l, " fnv=0x%08x", zt_fnv1a(payload, length));
    if (length > max) zt_line_add(l, " dataTruncated=1");
}

#endif

static int main_thread(void) {
    return atomic_load(&zt_loaded) && pthread_equal(pthread_self(), zt_loadThread);
}

/* Starts an entry's line; the caller adds its fields and ends it. */
static void begin_entry(zt_line* l, const char* kind, const void* request, size_t requestMax,
                        const void* reply, size_t replyMax) {
    zt_line_begin(l, kind);
    zt_line_add(l, " mainThread=%d", main_thread());
    add_block(l, "req", request, requestMax);
    add_block(l, "reply", reply, replyMax);
}

static void journal_return(zt_trigger t, const char* entry, int32_t value, const uint32_t* keep) {
    if (quiet(t)) return;
    zt_line l;
    zt_line_begin(&l, "Return");
    zt_line_add(&l, " entry=%s value=%d", entry, value);
    if (keep) zt_line_add(&l, " keep=%u", *keep);
    zt_line_end(&l);
}

/* Runs the rules of a call without event data and journals the return. */
static int32_t simple_call(zt_trigger t, const char* entry) {
    int32_t result = 0;
    zt_call c;
    memset(&c, 0, sizeof c);
    c.trigger = t;
    c.result = &result;
    zt_run_rules(&c);
    journal_return(t, entry, result, NULL);
    return result;
}

#if ZT_HAS_LOAD
ZT_EXPORT int32_t Load(const void* request, void* reply) {
    const HostDescriptor* host = request;
    PluginDescriptor* d = reply;

    /* A library kept mapped by an earlier Unload starts afresh. */
    atomic_store(&zt_stopping, 0);
    atomic_store(&zt_opened, 0);
    for (int i = 0; i < ZT_TRIGGERS; ++i) atomic_store(&g_calls[i], 0);
    zt_loadThread = pthread_self();
    if (zt_current && !g_pinned) zt_script_free(zt_current);
    zt_current = zt_script_load();
    zt_hostPost = host ? host->postEvent : NULL;
    atomic_store(&zt_loaded, 1);
    atomic_fetch_add(&g_calls[ZT_LOAD], 1);

    void** coreSym = dlsym(RTLD_DEFAULT, "g_pDVRCore");
    void* exportedCore = coreSym ? *coreSym : NULL;
    void* postSym = dlsym(RTLD_DEFAULT, "FlatPluginEvent");
    void* postEvent = NULL;
    if (host) memcpy(&postEvent, &host->postEvent, sizeof postEvent);

    if (!quiet(ZT_LOAD)) {
        zt_line l;
        begin_entry(&l, "Load", request, sizeof(HostDescriptor), reply, sizeof(PluginDescriptor));
        zt_line_add(
            &l,
            " script=%d errors=%d id=0x%08x core=0x%llx coreIsExported=%d exportedCore=0x%llx"
            " postEvent=0x%llx postEventIsExported=%d",
            zt_current ? zt_current->found : 0, zt_current ? zt_current->errors : 0, zt_own_id(),
            addr(host ? host->core : NULL), coreSym && host && exportedCore == host->core,
            addr(exportedCore), addr(postEvent), postSym && postSym == postEvent);
        zt_line_end(&l);
    }

    if (d && zt_current) {
        d->id = zt_current->id;
        memcpy(d->categoryMasks, zt_current->masks, sizeof d->categoryMasks);
        d->startupIoctl = zt_current->startupIoctl;
        d->readEvents = zt_current->readEvents;
        d->writeEvents = zt_current->writeEvents;
        d->errorCode = zt_current->errorCode;
    }
    return simple_call(ZT_LOAD, "Load");
}
#endif

#if ZT_HAS_OTHERS
ZT_EXPORT int32_t Unload(const void* request, void* reply) {
    atomic_fetch_add(&g_calls[ZT_UNLOAD], 1);
    int quietReturn = quiet(ZT_UNLOAD);
    int inFlight = atomic_load(&zt_inFlight);
    if (!quietReturn) {
        zt_line l;
        begin_entry(&l, "Unload", request, sizeof(UnloadRequest), reply, sizeof(UnloadReply));
        zt_line_add(&l, " inFlight=%d", inFlight);
        zt_line_end(&l);
    }
    zt_line l;
    zt_line_begin(&l, "Counts");
    for (int i = 0; i < ZT_TRIGGERS; ++i)
        zt_line_add(&l, " %s=%ld", zt_trigger_names[i], atomic_load(&g_calls[i]));
    zt_line_end(&l);

    int32_t result = 0;
    zt_call c;
    memset(&c, 0, sizeof c);
    c.trigger = ZT_UNLOAD;
    c.result = &result;
    zt_run_rules(&c);

    atomic_store(&zt_stopping, 1);
    int left = zt_current ? zt_finish(zt_current->unloadWaitMs, zt_current->callWaitMs)
                          : zt_finish(5000, -1);
    if ((left || inFlight) && !(zt_current && zt_current->noPin)) {
        /* Something still runs in our code, or did until just now and may
         * not have left it yet: keep the library mapped under it. */
        dlopen(zt_path, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        g_pinned = 1;
        zt_line_begin(&l, "Pinned");
        zt_line_add(&l, " running=%d", left);
        zt_line_end(&l);
    }
    if (!left) { /* otherwise the script stays: what still runs reads it */
        zt_script_free(zt_current);
        zt_current = NULL;
    }
    atomic_store(&zt_loaded, 0);
    if (!quietReturn) {
        zt_line_begin(&l, "Return");
        zt_line_add(&l, " entry=Unload value=%d", result);
        zt_line_end(&l);
    }
    return result;
}

ZT_EXPORT int32_t Open(const void* request, void* reply) {
    atomic_fetch_add(&zt_inFlight, 1);
    atomic_store(&zt_opened, 1);
    atomic_fetch_add(&g_calls[ZT_OPEN], 1);
    if (!quiet(ZT_OPEN)) {
        zt_line l;
        begin_entry(&l, "Open", request, sizeof(OpenRequest), reply, sizeof(OpenReply));
        zt_line_end(&l);
    }
    int32_t result = simple_call(ZT_OPEN, "Open");
    atomic_fetch_sub(&zt_inFlight, 1);
    return result;
}

ZT_EXPORT int32_t Close(const void* request, void* reply) {
    atomic_fetch_add(&zt_inFlight, 1);
    atomic_fetch_add(&g_calls[ZT_CLOSE], 1);
    if (!quiet(ZT_CLOSE)) {
        zt_line l;
        begin_entry(&l, "Close", request, sizeof(CloseRequest), reply, sizeof(CloseReply));
        zt_line_end(&l);
    }
    int32_t result = simple_call(ZT_CLOSE, "Close");
    atomic_fetch_sub(&zt_inFlight, 1);
    return result;
}

/* Size of the calling thread's stack in KiB; -1 if unknown. */
static long stack_kib(void) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return -1;
    int ok = pthread_attr_getstacksize(&attr, &size) == 0;
    pthread_attr_destroy(&attr);
    return ok ? (long)(size >> 10) : -1;
}

ZT_EXPORT int32_t Read(const void* request, void* reply) {
    const ReadRequest* r = request;
    atomic_fetch_add(&zt_inFlight, 1);
    atomic_fetch_add(&g_calls[ZT_READ], 1);
    if (!quiet(ZT_READ)) {
        zt_line l;
        begin_entry(&l, "Read", request, sizeof(ReadRequest), reply, sizeof(ReadReply));
        if (r) {
            zt_line_add(&l, " onWorker=%u requestId=%u stackKib=%ld", r->onWorker, r->requestId,
                        stack_kib());
            add_payload(&l, r->payload, r->payloadLength);
        }
        zt_line_end(&l);
    }
    int32_t result = 0;
    zt_call c;
    memset(&c, 0, sizeof c);
    c.trigger = ZT_READ;
    c.result = &result;
    if (r) {
        c.hasRequestId = 1;
        c.requestId = r->requestId;
        c.hasPayload = 1;
        c.payload = r->payload;
        c.payloadLength = r->payloadLength;
    }
    zt_run_rules(&c);
    journal_return(ZT_READ, "Read", result, NULL);
    atomic_fetch_sub(&zt_inFlight, 1);
    return result;
}

ZT_EXPORT int32_t Write(const void* request, void* reply) {
    const WriteRequest* w = request;
    WriteReply* wr = reply;
    atomic_fetch_add(&zt_inFlight, 1);
    atomic_fetch_add(&g_calls[ZT_WRITE], 1);
    if (!quiet(ZT_WRITE)) {
        zt_line l;
        begin_entry(&l, "Write", request, sizeof(WriteRequest), reply, sizeof(WriteReply));
        if (w) {
            zt_line_add(&l, " onWorker=%u source=0x%08x requestId=%u categories=0x%x code=0x%08x",
                        w->onWorker, w->source, w->requestId, w->categories, w->code);
            add_payload(&l, w->payload, w->payloadLength);
            zt_line_hex(&l, "params", w->params, sizeof w->params);
        }
        zt_line_end(&l);
    }
    int32_t result = 0;
    zt_call c;
    memset(&c, 0, sizeof c);
    c.trigger = ZT_WRITE;
    c.result = &result;
    c.keep = wr ? &wr->keep : NULL;
    if (w) {
        c.hasEvent = 1;
        c.source = w->source;
        c.requestId = w->requestId;
        c.categories = w->categories;
        c.code = w->code;
        c.hasRequestId = 1;
        c.hasPayload = 1;
        c.payload = w->payload;
        c.payloadLength = w->payloadLength;
    }
    zt_run_rules(&c);
    journal_return(ZT_WRITE, "Write", result, c.keep);
    atomic_fetch_sub(&zt_inFlight, 1);
    return result;
}

ZT_EXPORT int32_t IOCTL(const void* request, void* reply) {
    const IoctlRequest* r = request;
    IoctlReply* rr = reply;
    uint32_t code = r ? r->code : 0;
    zt_trigger t = code == IOCTL_CODE_STARTUP            ? ZT_IOCTL1
                   : code == IOCTL_CODE_BROADCAST_OTHERS ? ZT_IOCTL2
                   : code == IOCTL_CODE_BROADCAST_ALL    ? ZT_IOCTL3
                                                         : ZT_TRIGGERS;
    atomic_fetch_add(&zt_inFlight, 1);
    if (t != ZT_TRIGGERS) atomic_fetch_add(&g_calls[t], 1);
    if (t == ZT_TRIGGERS || !quiet(t)) {
        zt_line l;
        begin_entry(&l, "IOCTL", request, sizeof(IoctlRequest), reply, sizeof(IoctlReply));
        if (r) {
            zt_line_add(&l, " code=%u", code);
            if (t == ZT_IOCTL1)
                zt_line_add(&l, " opened=%d", atomic_load(&zt_opened));
            else if (t != ZT_TRIGGERS)
                add_payload(&l, r->payload, r->payloadLength);
        }
        zt_line_end(&l);
    }
    int32_t result = 0;
    uint32_t* keep = rr && t != ZT_IOCTL1 ? &rr->keep : NULL;
    if (t != ZT_TRIGGERS) {
        zt_call c;
        memset(&c, 0, sizeof c);
        c.trigger = t;
        c.result = &result;
        c.keep = keep;
        if (t != ZT_IOCTL1) {
            c.hasPayload = 1;
            c.payload = r->payload;
            c.payloadLength = r->payloadLength;
        }
        zt_run_rules(&c);
        journal_return(t, "IOCTL", result, keep);
    }
    atomic_fetch_sub(&zt_inFlight, 1);
    return result;
}
#endif

#if ZT_HAS_SEEK
ZT_EXPORT int32_t Seek(const void* request, void* reply) {
    atomic_fetch_add(&zt_inFlight, 1);
    atomic_fetch_add(&g_calls[ZT_SEEK], 1);
    zt_line l;
    zt_line_begin(&l, "Seek");
    zt_line_add(&l, " mainThread=%d request=0x%llx reply=0x%llx", main_thread(), addr(request),
                addr(reply));
    zt_line_end(&l);
    int32_t result = simple_call(ZT_SEEK, "Seek");
    atomic_fetch_sub(&zt_inFlight, 1);
    return result;
}
#endif

__attribute__((constructor)) static void zt_attach(void) {
    zt_journal_attach();
    zt_line l;
    zt_line_begin(&l, "Attach");
    zt_line_add(&l, " path=%s", zt_path);
    zt_line_end(&l);
}

/* Runs at dlclose, also for a copy that was refused at Load and so never
 * gets Unload, and at exit. A copy with latepost threads is never closed:
 * this runs at exit, after main has returned and the core is gone, and
 * waits (10 s at most) for them to post and journal first. */
__attribute__((destructor)) static void zt_detach(void) {
    int late = zt_latepost_finish(10000);
    int left = 0;
    if (atomic_load(&zt_loaded)) {
        atomic_store(&zt_stopping, 1);
        left = zt_finish(zt_current ? zt_current->unloadWaitMs : 5000, -1);
        if (!left) {
            zt_script_free(zt_current);
            zt_current = NULL;
        }
        atomic_store(&zt_loaded, 0);
    } else if (!g_pinned) {
        /* Unload left the script to calls still running (pin 0); they have
         * all returned by the time the library goes, unless it is released
         * under one of them: that one counts as running. */
        left = zt_finish(0, 0);
        if (!left && zt_current) {
            zt_script_free(zt_current);
            zt_current = NULL;
        }
    }
    zt_line l;
    zt_line_begin(&l, "Detach");
    zt_line_add(&l, " running=%d", left + late);
    zt_line_end(&l);
    if (!left && !late && !g_pinned) zt_journal_detach();
}
