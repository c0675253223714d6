/* monitor.so: shows what moves on the bus to clients of a Unix socket.
 *
 * The plugin subscribes to every event (all masks all ones, writeEvents) and
 * receives the broadcasts through IOCTL codes 2 and 3. While no client is
 * connected, Write and IOCTL return after one relaxed load.
 *
 * A thread of the plugin's own (started in Open, ended in Close) serves the
 * socket: it accepts clients and sends each one what the delivery thread
 * left in that client's ring. The delivery thread never waits for a client:
 * it copies an event into each client's ring, and when a ring is full the
 * record is dropped and counted; the client is told how many once there is
 * room again. Stream data (category 0x001 with code bit 0x01000000) is only
 * counted per source and code, and the serving thread sends each client a
 * summary once a second, so a stream costs the delivery thread a few stores
 * per packet and its clients nothing per packet.
 *
 * The plugin keeps no payload (keep words stay 0): it copies what it sends
 * inside the call.
 *
 * Requests, cancels and releases reach no Write: while a client is
 * connected the plugin is the core's bus watcher (zovtar_bus_watch, looked up
 * in the executable), which hands it each of them on the posting thread. The
 * serving thread tells when a stream carried nothing for over a second. The
 * last status document and memory document are kept (the status document
 * comes once, at the start), and a client that connects later gets them
 * first. A client may ask for every stream-data event in full, with the
 * params (MONITOR_RECORD_WANT): zovtar-monitor --record does.
 *
 * Open returns a nonzero open code (kNoPath and the others below) when the
 * plugin serves nothing, and says why in the core's log (monitor_log.h),
 * which it never waits for.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "monitor_log.h"
#include "monitor_protocol.h"
#include "monitor_top.h"
#include "plugin/zovtar_plugin.h"

#define EXPORT __attribute__((visibility("default")))

enum {
    kMaxClients = 8,
    kRingBytes = 256 * 1024, /* a power of two */
    kStreamSlots = 64,       /* the last one counts every source beyond the others */
    kReleaseSlots = 16,      /* the last one counts every holder beyond the others */
    /* A summary and a stop per stream slot, a summary per release slot, the
     * hello, the answer to WANT, a drop notice. */
    kSideRecordBytes = (2 * kStreamSlots + kReleaseSlots + 4) * (int)sizeof(MonitorRecord),
    /* A TOP record (monitor_top.h), the hello and a notice. */
    kSideTopBytes = 2 * (int)sizeof(MonitorRecord) + 27 * 1024,
    /* The side buffer holds the one or the other: a top client gets no
     * stream summaries or stops. */
    kSideBytes = kSideRecordBytes > kSideTopBytes ? kSideRecordBytes : kSideTopBytes,
    kTickMs = 1000,
    kStopMs = 1000,     /* a stream without data for longer is told as stopped */
    kStopLookMs = 200,  /* how often the serving thread looks while a stream flows */
    kBriefTries = 1000, /* trylocks of a producer before it sleeps on a client's lock */
};

/* Stream data of one source and code. Written by the delivery thread only;
 * read by the serving thread. A slot is claimed once and keeps its key. */
typedef struct StreamSlot {
    atomic_int used; /* set with release after source and code */
    uint32_t source;
    uint32_t code;
    _Atomic uint64_t packets;
    _Atomic uint64_t bytes;
    _Atomic uint64_t starts;
} StreamSlot;

/* Releases of one holder. Any posting thread may claim a slot (the key goes
 * from 0 to 2^32 + holder once) and count in it. */
typedef struct ReleaseSlot {
    _Atomic uint64_t key;
    _Atomic uint64_t count;
} ReleaseSlot;

typedef struct Client {
    /* A producer appends only while it holds `life` (TakeLife); the serving
     * thread holds it to attach and detach the client and to apply what it
     * asks for. Nobody holds it across a wait. */
    pthread_mutex_t life;
    int active;    /* guarded by life */
    uint8_t* ring; /* guarded by life; the bytes between tail and head are the consumer's */
    /* The ring: head is written by the delivery thread, tail by the serving
     * thread; both count bytes modulo 2^32. */
    _Atomic uint32_t head;
    _Atomic uint32_t tail;
    atomic_uint dropped; /* records lost since the last dropped record */
    atomic_int sleeping; /* the serving thread waits for a wake-up */
    /* What the client asked for (MONITOR_RECORD_WANT): written under `life`
     * by the serving thread, read by the producers under `life`. */
    uint32_t want;     /* MONITOR_WANT_* */
    uint32_t wantSnap; /* payload bytes per record at most, when `want` is not 0 */
    /* The serving thread's own. */
    int fd;
    int sendsNothing;   /* the client shut its sending side; it is still served */
    int top;            /* the client asked for the top's figures instead of events */
    uint32_t recordEnd; /* end of the record that `tail` is inside; tail itself between records */
    uint8_t side[kSideBytes];
    size_t sideLength, sideSent;
    uint64_t streamBase[kStreamSlots][3];
    uint64_t releaseBase[kReleaseSlots];
    uint64_t lastTickNs;
    /* Stream stops: the packets seen per slot, when they last moved, and
     * whether the slot flows (moved since it was last told as stopped). */
    uint64_t stopSeen[kStreamSlots];
    uint64_t stopMovedNs[kStreamSlots];
    uint8_t flowing[kStreamSlots];
    uint8_t in[sizeof(MonitorRecord)]; /* a record the client is sending */
    size_t inLength;
} Client;

static atomic_int g_clients;       /* clients the delivery thread serves */
static atomic_int g_packetClients; /* clients that asked for every stream-data event */
static Client g_client[kMaxClients];
static StreamSlot g_stream[kStreamSlots];
static ReleaseSlot g_release[kReleaseSlots];

static pthread_t g_thread;
static int g_threadStarted;
static atomic_int g_stop;
static int g_wake = -1;   /* eventfd: the delivery thread and Close wake the serving thread */
static int g_listen = -1; /* the serving thread's, once started */
static char g_path[sizeof(((struct sockaddr_un*)0)->sun_path)];
static struct stat g_socketStat; /* to remove only our own socket file */

/* Nanoseconds of `clock`; 0 when it cannot be read. The plugin is built
 * with the 64-bit time_t (see CMakeLists.txt), so the wall clock reads
 * beyond 2038 on the 32-bit target too. */
static uint64_t Now(clockid_t clock) {
    struct timespec t;
    if (clock_gettime(clock, &t) != 0 || t.tv_sec < 0) return 0;
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static uint32_t Padded(uint32_t length) { return (length + 7u) & ~7u; }

/* Bytes of a payload that a record carries: all of it up to MONITOR_DATA_MAX. */
static uint32_t CarriedLength(const void* payload, uint32_t length) {
    if (!payload) return 0;
    return length < MONITOR_DATA_MAX ? length : MONITOR_DATA_MAX;
}

static void RingCopyIn(uint8_t* ring, uint32_t at, const void* from, uint32_t length) {
    const uint32_t offset = at & (kRingBytes - 1);
    const uint32_t first = length < kRingBytes - offset ? length : kRingBytes - offset;
    memcpy(ring + offset, from, first);
    memcpy(ring, (const uint8_t*)from + first, length - first);
}

static void RingCopyOut(const uint8_t* ring, uint32_t at, void* to, uint32_t length) {
    const uint32_t offset = at & (kRingBytes - 1);
    const uint32_t first = length < kRingBytes - offset ? length : kRingBytes - offset;
    memcpy(to, ring + offset, first);
    memcpy((uint8_t*)to + first, ring, length - first);
}

/* [a producer: the delivery thread, a posting thread in the watcher, the
 * serving thread] One record into one client's ring, `life` held: the header,
 * then `firstLength` bytes of `first` and the rest of dataLength from `data`. */
static int RingAppendParts(Client* c, const MonitorRecord* header, const void* first,
                           uint32_t firstLength, const void* data) {
    const uint32_t head = atomic_load_explicit(&c->head, memory_order_relaxed);
    const uint32_t tail = atomic_load_explicit(&c->tail, memory_order_acquire);
    const uint32_t room = kRingBytes - (head - tail);
    if (header->length > room) return 0;
    RingCopyIn(c->ring, head, header, sizeof *header);
    if (firstLength) RingCopyIn(c->ring, head + sizeof *header, first, firstLength);
    if (header->dataLength > firstLength)
        RingCopyIn(c->ring, head + sizeof *header + firstLength, data,
                   header->dataLength - firstLength);
    /* Sequentially consistent with the serving thread's `sleeping`: one of
     * the two sees the other's store. */
    atomic_store(&c->head, head + header->length);
    return 1;
}

static int RingAppend(Client* c, const MonitorRecord* header, const void* data) {
    return RingAppendParts(c, header, NULL, 0, data);
}

static void Wake(void) {
    const uint64_t one = 1;
    if (write(g_wake, &one, sizeof one) < 0) {
        /* The counter is full: the serving thread is awake anyway. */
    }
}

/* Takes `life` for a producer (the delivery thread, or a posting thread in
 * the bus watcher). Every holder only copies one record in, or attaches or
 * detaches the client, and never waits meanwhile: so a producer spins a
 * while and then sleeps on the lock for the rest of such a copy. It never
 * waits for a client, whose bytes leave the ring without the lock. */
static void TakeLife(Client* c) {
    for (int i = 0; i < kBriefTries; ++i)
        if (pthread_mutex_trylock(&c->life) == 0) return;
    pthread_mutex_lock(&c->life);
}

/* [a producer] The record as `c` asked for it: with the params when it
 * wants them and they are given, the payload cut at its snap length. */
static void ShapeFor(const Client* c, MonitorRecord* r, const uint8_t* params,
                     const void* payload) {
    uint32_t carried = payload ? r->payloadLength : 0;
    const uint32_t limit = c->want ? c->wantSnap : MONITOR_DATA_MAX;
    if (carried > limit) carried = limit;
    r->via &= ~(uint32_t)MONITOR_VIA_PARAMS;
    if (params && (c->want & MONITOR_WANT_PARAMS)) {
        r->via |= MONITOR_VIA_PARAMS;
        carried += PLUGIN_EVENT_PARAMS;
    }
    r->dataLength = carried;
    r->length = Padded((uint32_t)sizeof *r + carried);
}

/* [a producer] The record to every client, each in the form it asked for
 * (params: the event's, or null when it has none); a PACKET record only to
 * the clients that asked for packets. */
static void Publish(MonitorRecord* record, const uint8_t* params, const void* payload) {
    int woken = 0;
    for (int i = 0; i < kMaxClients; ++i) {
        Client* c = &g_client[i];
        TakeLife(c);
        if (c->active &&
            (record->kind != MONITOR_RECORD_PACKET || (c->want & MONITOR_WANT_PACKETS))) {
            ShapeFor(c, record, params, payload);
            const int withParams = (record->via & MONITOR_VIA_PARAMS) != 0;
            /* Lost records are told first, in order, when both fit. */
            const unsigned lost = atomic_load_explicit(&c->dropped, memory_order_relaxed);
            int ok = 1;
            if (lost) {
                const uint32_t head = atomic_load_explicit(&c->head, memory_order_relaxed);
                const uint32_t tail = atomic_load_explicit(&c->tail, memory_order_acquire);
                ok = kRingBytes - (head - tail) >= record->length + sizeof(MonitorRecord);
                if (ok) {
                    MonitorRecord notice = {.length = sizeof notice,
                                            .kind = MONITOR_RECORD_DROPPED,
                                            .timeNs = record->timeNs};
                    notice.count = atomic_exchange(&c->dropped, 0);
                    /* The serving thread may have told them in between. */
                    if (notice.count) RingAppend(c, &notice, NULL);
                }
            }
            if (ok)
                ok = withParams ? RingAppendParts(c, record, params, PLUGIN_EVENT_PARAMS, payload)
                                : RingAppend(c, record, payload);
            if (!ok) atomic_fetch_add_explicit(&c->dropped, 1, memory_order_relaxed);
            if (atomic_load(&c->sleeping) && atomic_exchange(&c->sleeping, 0)) woken = 1;
        }
        pthread_mutex_unlock(&c->life);
    }
    if (woken) Wake();
}

/* [delivery thread] Counts one packet of stream data. */
static void CountStream(uint32_t source, uint32_t code, uint32_t length, int start) {
    StreamSlot* slot = &g_stream[kStreamSlots - 1];
    for (int i = 0; i < kStreamSlots - 1; ++i) {
        StreamSlot* s = &g_stream[i];
        if (!atomic_load_explicit(&s->used, memory_order_relaxed)) {
            s->source = source;
            s->code = code;
            atomic_store_explicit(&s->used, 1, memory_order_release);
            slot = s;
            break;
        }
        if (s->source == source && s->code == code) {
            slot = s;
            break;
        }
    }
    /* One writer: a load and a store each, no read-modify-write. */
    atomic_store_explicit(&slot->packets,
                          atomic_load_explicit(&slot->packets, memory_order_relaxed) + 1,
                          memory_order_relaxed);
    atomic_store_explicit(&slot->bytes,
                          atomic_load_explicit(&slot->bytes, memory_order_relaxed) + length,
                          memory_order_relaxed);
    if (start)
        atomic_store_explicit(&slot->starts,
                              atomic_load_explicit(&slot->starts, memory_order_relaxed) + 1,
                              memory_order_relaxed);
}

/* [posting thread] Counts one release of `holder`: releases come as often as
 * stream data (a recorder lets go of every packet), so they are summed as it
 * is, once a second. */
static void CountRelease(uint32_t holder) {
    const uint64_t key = (1ull << 32) | holder;
    ReleaseSlot* slot = &g_release[kReleaseSlots - 1];
    for (int i = 0; i < kReleaseSlots - 1; ++i) {
        uint64_t seen = atomic_load_explicit(&g_release[i].key, memory_order_acquire);
        if (seen == 0 && atomic_compare_exchange_strong(&g_release[i].key, &seen, key)) seen = key;
        if (seen == key) {
            slot = &g_release[i];
            break;
        }
    }
    atomic_fetch_add_explicit(&slot->count, 1, memory_order_relaxed);
}

/* ---- Kept documents ------------------------------------------------------ */

/* The last status document and the last memory document, for clients that
 * connect later. The delivery thread writes them, holding g_keptLock only to
 * copy one document; the serving thread holds it to copy them into a new
 * client's ring. Neither waits for anything else meanwhile. */
enum { kKeptStatus, kKeptMemory, kKeptCount };
typedef struct Kept {
    MonitorRecord record; /* length 0: none yet */
    uint8_t data[MONITOR_DATA_MAX];
} Kept;
static pthread_mutex_t g_keptLock = PTHREAD_MUTEX_INITIALIZER;
static Kept g_kept[kKeptCount]; /* guarded by g_keptLock */

/* The status document opens so: the declaration, its root, then Modules. */
static const char kStatusStart[] = "<?xml ?><Ulvo Delta=\"0\"><Modules>";

/* [delivery thread] Which kept document this event is, or -1: cheap enough
 * to ask of every event while no client is connected. */
static int KeptSlot(uint32_t via, uint32_t source, uint32_t categories, uint32_t code,
                    const void* payload, uint32_t length) {
    if (via == MONITOR_VIA_WRITE)
        return code == EVENT_CODE_CORE_DOCUMENT && source == ZOVTAR_CORE_ID &&
                       (categories & EVENT_CATEGORY_2)
                   ? kKeptMemory
                   : -1;
    if (via == MONITOR_VIA_BROADCAST_OTHERS && payload && length >= sizeof kStatusStart - 1 &&
        memcmp(payload, kStatusStart, sizeof kStatusStart - 1) == 0)
        return kKeptStatus;
    return -1;
}

static void Keep(int slot, const MonitorRecord* record, const void* payload) {
    pthread_mutex_lock(&g_keptLock);
    Kept* k = &g_kept[slot];
    k->record = *record;
    k->record.via |= MONITOR_VIA_EARLIER;
    uint32_t carried = payload ? record->payloadLength : 0;
    if (carried > MONITOR_DATA_MAX) carried = MONITOR_DATA_MAX;
    if (carried) memcpy(k->data, payload, carried);
    k->record.dataLength = carried;
    k->record.length = Padded((uint32_t)sizeof *record + carried);
    pthread_mutex_unlock(&g_keptLock);
}

/* [serving thread] The kept documents into a new client's ring, `life` held. */
static void SendKept(Client* c) {
    pthread_mutex_lock(&g_keptLock);
    for (int i = 0; i < kKeptCount; ++i)
        if (g_kept[i].record.length) RingAppend(c, &g_kept[i].record, g_kept[i].data);
    pthread_mutex_unlock(&g_keptLock);
}

/* ---- Control records -------------------------------------------------------- */

typedef int32_t (*BusWatchFunction)(ZovtarBusWatcher watcher, ZovtarBusWatcher previous);

/* The core's zovtar_bus_watch, or null when the executable has none. */
static BusWatchFunction FindBusWatch(void) {
    void* self = dlopen(NULL, RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = self ? dlsym(self, ZOVTAR_BUS_WATCH_FUNCTION) : NULL;
    if (self) dlclose(self);
    BusWatchFunction function = NULL;
    memcpy(&function, &symbol, sizeof function);
    return function;
}

/* [posting thread] A request, cancel or release as posted: to every client. */
static void Watch(const PluginEvent* e) {
    if (atomic_load_explicit(&g_clients, memory_order_relaxed) == 0) return;
    const uint32_t kind = e->categories == EVENT_RELEASE  ? MONITOR_RECORD_RELEASE
                          : e->categories == EVENT_CANCEL ? MONITOR_RECORD_CANCEL
                                                          : MONITOR_RECORD_REQUEST;
    const int request = kind == MONITOR_RECORD_REQUEST;
    MonitorRecord r = {.kind = kind,
                       .timeNs = Now(CLOCK_REALTIME),
                       .source = e->source,
                       .requestId = e->requestId,
                       .categories = e->categories,
                       .code = e->code,
                       .payloadLength = e->payloadLength};
    if (kind == MONITOR_RECORD_RELEASE) {
        /* Its payload is an address that may be gone by now: never read. */
        CountRelease(e->source);
        return;
    }
    /* The poster may be the delivery thread (a plugin that posts from its
     * Write): Publish never waits. */
    Publish(&r, request ? e->params : NULL, request ? e->payload : NULL);
}

static BusWatchFunction g_busWatch; /* the serving thread's, found in Open */

/* [serving thread] Watches while a client is connected, so that without one
 * a control record costs the core one load. Never called with `life` held:
 * a clear waits for the watcher's calls, which take it. */
static void WatchBus(int on) {
    if (!g_busWatch) return;
    if (on)
        g_busWatch(Watch, NULL);
    else
        g_busWatch(NULL, Watch);
}

/* ---- The serving thread ------------------------------------------------- */

static int SideAdd(Client* c, const MonitorRecord* record) {
    if (c->sideLength + sizeof *record > sizeof c->side) return 0;
    memcpy(c->side + c->sideLength, record, sizeof *record);
    c->sideLength += sizeof *record;
    return 1;
}

static void StreamSnapshot(uint64_t values[kStreamSlots][3]) {
    for (int i = 0; i < kStreamSlots; ++i) {
        values[i][0] = atomic_load_explicit(&g_stream[i].packets, memory_order_relaxed);
        values[i][1] = atomic_load_explicit(&g_stream[i].bytes, memory_order_relaxed);
        values[i][2] = atomic_load_explicit(&g_stream[i].starts, memory_order_relaxed);
    }
}

/* Once a second: what each stream carried since the last summary. */
static void StreamTick(Client* c, uint64_t now) {
    const uint64_t spanMs = (now - c->lastTickNs) / 1000000u;
    c->lastTickNs = now;
    uint64_t values[kStreamSlots][3];
    StreamSnapshot(values);
    const uint64_t wall = Now(CLOCK_REALTIME);
    for (int i = 0; i < kStreamSlots; ++i) {
        if (values[i][0] == c->streamBase[i][0]) continue;
        MonitorRecord r = {.length = sizeof r, .kind = MONITOR_RECORD_STREAM, .timeNs = wall};
        if (atomic_load_explicit(&g_stream[i].used, memory_order_acquire)) {
            r.source = g_stream[i].source;
            r.code = g_stream[i].code;
        }
        r.categories = EVENT_CATEGORY_0;
        r.count = (uint32_t)(values[i][0] - c->streamBase[i][0]);
        r.bytes = values[i][1] - c->streamBase[i][1];
        r.starts = (uint32_t)(values[i][2] - c->streamBase[i][2]);
        r.spanMs = (uint32_t)spanMs;
        /* What cannot be sent now goes into the next summary. */
        if (SideAdd(c, &r)) memcpy(c->streamBase[i], values[i], sizeof values[i]);
    }
    for (int i = 0; i < kReleaseSlots; ++i) {
        const uint64_t count = atomic_load_explicit(&g_release[i].count, memory_order_relaxed);
        if (count == c->releaseBase[i]) continue;
        const uint64_t key = atomic_load_explicit(&g_release[i].key, memory_order_acquire);
        MonitorRecord r = {.length = sizeof r,
                           .kind = MONITOR_RECORD_RELEASE,
                           .timeNs = wall,
                           .source = key ? (uint32_t)key : 0,
                           .categories = EVENT_RELEASE,
                           .count = (uint32_t)(count - c->releaseBase[i]),
                           .spanMs = (uint32_t)spanMs};
        if (SideAdd(c, &r)) c->releaseBase[i] = count;
    }
}

/* Whether a slot's stream stopped: packets unchanged for over kStopMs while
 * it flowed. One STREAM_STOP record, then quiet until it moves again. */
static void StreamStops(Client* c, uint64_t now) {
    for (int i = 0; i < kStreamSlots; ++i) {
        const uint64_t packets = atomic_load_explicit(&g_stream[i].packets, memory_order_relaxed);
        if (packets != c->stopSeen[i]) {
            c->stopSeen[i] = packets;
            c->stopMovedNs[i] = now;
            c->flowing[i] = 1;
            continue;
        }
        if (!c->flowing[i] || now - c->stopMovedNs[i] <= (uint64_t)kStopMs * 1000000u) continue;
        MonitorRecord r = {.length = sizeof r,
                           .kind = MONITOR_RECORD_STREAM_STOP,
                           .timeNs = Now(CLOCK_REALTIME),
                           .categories = EVENT_CATEGORY_0,
                           .spanMs = (uint32_t)((now - c->stopMovedNs[i]) / 1000000u)};
        if (atomic_load_explicit(&g_stream[i].used, memory_order_acquire)) {
            r.source = g_stream[i].source;
            r.code = g_stream[i].code;
        }
        if (SideAdd(c, &r)) c->flowing[i] = 0;
    }
}

/* Whether a stream of `c` flows: then the serving thread looks often. */
static int AnyFlowing(const Client* c) {
    for (int i = 0; i < kStreamSlots; ++i)
        if (c->flowing[i]) return 1;
    return 0;
}

/* A WANT record from the client: applied under `life`, and answered in the
 * ring, so that every record behind the answer has the form asked for. */
static void ApplyWant(Client* c, const MonitorRecord* asked) {
    pthread_mutex_lock(&c->life);
    const uint32_t had = c->want;
    c->want = asked->via & (MONITOR_WANT_PACKETS | MONITOR_WANT_PARAMS);
    c->wantSnap = asked->count < MONITOR_DATA_MAX ? asked->count : MONITOR_DATA_MAX;
    if (!c->want) c->wantSnap = MONITOR_DATA_MAX;
    const int packets = (c->want & MONITOR_WANT_PACKETS) != 0;
    if (packets != ((had & MONITOR_WANT_PACKETS) != 0))
        atomic_fetch_add_explicit(&g_packetClients, packets ? 1 : -1, memory_order_relaxed);
    MonitorRecord answer = {.length = sizeof answer,
                            .kind = MONITOR_RECORD_WANT,
                            .timeNs = Now(CLOCK_REALTIME),
                            .source = MONITOR_PLUGIN_ID,
                            .via = c->want,
                            .count = c->wantSnap};
    if (!RingAppend(c, &answer, NULL)) SideAdd(c, &answer);
    pthread_mutex_unlock(&c->life);
}

static void TopStart(Client* c);
/* What the client sent: WANT records are applied, the rest is ignored. */
static void Received(Client* c, const uint8_t* bytes, size_t length) {
    while (length) {
        size_t take = sizeof c->in - c->inLength;
        if (take > length) take = length;
        memcpy(c->in + c->inLength, bytes, take);
        c->inLength += take;
        bytes += take;
        length -= take;
        if (c->inLength < sizeof c->in) return;
        c->inLength = 0;
        MonitorRecord asked;
        memcpy(&asked, c->in, sizeof asked);
        if (asked.kind == MONITOR_RECORD_WANT) ApplyWant(c, &asked);
        if (asked.kind == MONITOR_RECORD_TOP) TopStart(c);
    }
}

static void Attach(int fd) {
    for (int i = 0; i < kMaxClients; ++i) {
        Client* c = &g_client[i];
        if (c->fd >= 0) continue;
        uint8_t* ring = calloc(1, kRingBytes); /* padding is sent as zeros */
        if (!ring) break;
        pthread_mutex_lock(&c->life);
        c->ring = ring;
        atomic_store(&c->head, 0);
        atomic_store(&c->tail, 0);
        atomic_store(&c->dropped, 0);
        atomic_store(&c->sleeping, 0);
        c->fd = fd;
        c->sendsNothing = 0;
        c->top = 0;
        c->inLength = 0;
        c->recordEnd = 0;
        c->sideLength = c->sideSent = 0;
        c->lastTickNs = Now(CLOCK_MONOTONIC);
        StreamSnapshot(c->streamBase);
        for (int s = 0; s < kReleaseSlots; ++s)
            c->releaseBase[s] = atomic_load_explicit(&g_release[s].count, memory_order_relaxed);
        for (int s = 0; s < kStreamSlots; ++s) {
            c->stopSeen[s] = c->streamBase[s][0];
            c->flowing[s] = 0;
        }
        c->want = 0;
        c->wantSnap = MONITOR_DATA_MAX;
        c->inLength = 0;
        MonitorRecord hello = {.length = sizeof hello,
                               .kind = MONITOR_RECORD_HELLO,
                               .timeNs = Now(CLOCK_REALTIME),
                               .source = MONITOR_PLUGIN_ID,
                               .requestId = MONITOR_PROTOCOL_VERSION,
                               .code = MONITOR_PROTOCOL_MAGIC,
                               .count = kRingBytes};
        SideAdd(c, &hello);
        SendKept(c);
        c->active = 1;
        const int before = atomic_fetch_add_explicit(&g_clients, 1, memory_order_relaxed);
        pthread_mutex_unlock(&c->life);
        if (before == 0) WatchBus(1);
        return;
    }
    close(fd); /* as many clients as there are slots already, or no memory */
}

static void Detach(Client* c) {
    if (c->top) TopEnd();
    c->top = 0;
    pthread_mutex_lock(&c->life);
    c->active = 0;
    if (c->want & MONITOR_WANT_PACKETS)
        atomic_fetch_sub_explicit(&g_packetClients, 1, memory_order_relaxed);
    c->want = 0;
    const int before = atomic_fetch_sub_explicit(&g_clients, 1, memory_order_relaxed);
    free(c->ring);
    c->ring = NULL;
    pthread_mutex_unlock(&c->life);
    if (before == 1) WatchBus(0);
    close(c->fd);
    c->fd = -1;
}

/* The client asked for the top: from here its ring takes no events (the
 * delivery thread counts for it instead), and its first TOP record goes out
 * at once. */
static void TopStart(Client* c) {
    if (c->top) return;
    pthread_mutex_lock(&c->life);
    c->active = 0;
    pthread_mutex_unlock(&c->life);
    c->top = 1;
    TopBegin();
    c->lastTickNs = 0;
}

/* Once a second for a top client: one TOP record, when the last has gone. */
static void TopTick(Client* c, uint64_t now) {
    c->lastTickNs = now;
    if (c->sideLength == 0) c->sideLength = TopRecord(c->side, sizeof c->side, Now(CLOCK_REALTIME));
}

/* Moves `recordEnd` to the end of the record that holds byte `to` - 1. The
 * headers it reads lie between tail and `to`, which the serving thread still
 * owns: tail moves on only afterwards. */
static void FollowRecords(Client* c, uint32_t to) {
    while ((int32_t)(to - c->recordEnd) > 0) {
        MonitorRecord header;
        RingCopyOut(c->ring, c->recordEnd, &header, sizeof header);
        c->recordEnd += header.length;
    }
}

/* Sends what the client can take. 0 when the client went away. */
static int Flush(Client* c) {
    for (;;) {
        const uint32_t tail = atomic_load_explicit(&c->tail, memory_order_relaxed);
        const int atBoundary = c->recordEnd == tail;
        /* A record of the serving thread's own goes out between ring records;
         * once begun, it is sent before anything else. */
        if (c->sideLength && atBoundary) {
            const ssize_t n = send(c->fd, c->side + c->sideSent, c->sideLength - c->sideSent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c->sideSent += (size_t)n;
            if (c->sideSent < c->sideLength) return 1;
            c->sideSent = c->sideLength = 0;
            continue;
        }
        const uint32_t head = atomic_load_explicit(&c->head, memory_order_acquire);
        if (head == tail) {
            /* Drained: records lost while the ring was full are told now. */
            const unsigned lost = atomic_exchange(&c->dropped, 0);
            if (!lost) return 1;
            MonitorRecord notice = {.length = sizeof notice,
                                    .kind = MONITOR_RECORD_DROPPED,
                                    .timeNs = Now(CLOCK_REALTIME),
                                    .count = lost};
            SideAdd(c, &notice); /* the side buffer is empty here */
            continue;
        }
        const uint32_t offset = tail & (kRingBytes - 1);
        uint32_t length = head - tail;
        if (length > kRingBytes - offset) length = kRingBytes - offset;
        /* With a side record waiting: up to the end of the record begun. */
        if (c->sideLength && length > c->recordEnd - tail) length = c->recordEnd - tail;
        const ssize_t n = send(c->fd, c->ring + offset, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        FollowRecords(c, tail + (uint32_t)n);
        atomic_store_explicit(&c->tail, tail + (uint32_t)n, memory_order_release);
        if ((uint32_t)n < length) return 1;
    }
}

static int HasOutput(Client* c) {
    if (c->sideLength > c->sideSent) return 1;
    if (atomic_load_explicit(&c->head, memory_order_acquire) !=
        atomic_load_explicit(&c->tail, memory_order_relaxed))
        return 1;
    return atomic_load_explicit(&c->dropped, memory_order_relaxed) != 0;
}

static void* Serve(void* unused) {
    (void)unused;
    while (!atomic_load(&g_stop)) {
        struct pollfd fds[2 + kMaxClients];
        Client* owner[2 + kMaxClients];
        nfds_t n = 0;
        fds[n++] = (struct pollfd){.fd = g_wake, .events = POLLIN};
        fds[n++] = (struct pollfd){.fd = g_listen, .events = POLLIN};
        int timeout = -1;
        const uint64_t now = Now(CLOCK_MONOTONIC);
        for (int i = 0; i < kMaxClients; ++i) {
            Client* c = &g_client[i];
            if (c->fd < 0) continue;
            if (now - c->lastTickNs >= (uint64_t)kTickMs * 1000000u)
                c->top ? TopTick(c, now) : StreamTick(c, now);
            if (!c->top) StreamStops(c, now);
            int left = (int)(((uint64_t)kTickMs * 1000000u - (now - c->lastTickNs)) / 1000000u) + 1;
            if (!c->top && AnyFlowing(c) && left > kStopLookMs) left = kStopLookMs;
            if (timeout < 0 || left < timeout) timeout = left;
            short events = c->sendsNothing ? 0 : POLLIN;
            if (!HasOutput(c)) {
                /* Ask for a wake-up, then look once more (see RingAppend). */
                atomic_store(&c->sleeping, 1);
                if (HasOutput(c)) atomic_store(&c->sleeping, 0);
            }
            if (HasOutput(c)) events |= POLLOUT;
            owner[n] = c;
            fds[n++] = (struct pollfd){.fd = c->fd, .events = events};
        }
        if (poll(fds, n, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(g_wake, &count, sizeof count) < 0) {
                /* Nothing to read: another wake took it. */
            }
        }
        for (nfds_t k = 2; k < n; ++k) {
            Client* c = owner[k];
            int alive = !(fds[k].revents & (POLLERR | POLLHUP | POLLNVAL));
            if (alive && (fds[k].revents & POLLIN)) {
                uint8_t bytes[256];
                const ssize_t got = recv(c->fd, bytes, sizeof bytes, MSG_DONTWAIT);
                if (got > 0) Received(c, bytes, (size_t)got);
                /* The end of what the client sends (nc with no input, a shut
                 * down sending side) is not the end of what it reads: it is
                 * served until it hangs up or a send fails. */
                if (got == 0)
                    c->sendsNothing = 1;
                else if (got < 0 && errno != EAGAIN && errno != EINTR)
                    alive = 0;
            }
            if (alive) alive = Flush(c);
            if (!alive) Detach(c);
        }
        /* After the clients that hung up are let go: one that left just
         * before gives its place to one that arrives now. */
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(g_listen, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) Attach(fd);
        }
    }
    /* What the clients were still owed goes out as far as they take it now,
     * with the stream data and releases since the last summary: the delivery
     * thread has ended, so these totals are the last. */
    const uint64_t end = Now(CLOCK_MONOTONIC);
    for (int i = 0; i < kMaxClients; ++i) {
        if (g_client[i].fd < 0) continue;
        StreamTick(&g_client[i], end);
        Flush(&g_client[i]);
        Detach(&g_client[i]);
    }
    return NULL;
}

/* ---- The socket ----------------------------------------------------------- */

/* Open codes, as the status document shows them (OpenCode): 0 while the
 * plugin serves its socket, otherwise why it serves nothing. The reason, with
 * the path, is in the core's log. */
enum {
    kServing = 0,
    kNoPath = 1,      /* no runtime folder, or the path is too long for a socket */
    kPathTaken = 2,   /* another process serves the path, or it holds something else */
    kNoSocket = 3,    /* the socket could not be made there (no folder, no permission) */
    kNoResources = 4, /* no descriptor for wake-ups, or no thread to serve */
};

static const size_t kPathMax = sizeof(((struct sockaddr_un*)0)->sun_path) - 1;

/* The socket's path into g_path; an open code. */
static int SocketPath(void) {
    const char* given = getenv(MONITOR_SOCKET_ENV);
    const char* dir = geteuid() == 0 ? MONITOR_ROOT_RUNTIME_DIR : getenv("XDG_RUNTIME_DIR");
    int n;
    if (given && *given)
        n = snprintf(g_path, sizeof g_path, "%s", given);
    else if (dir && *dir)
        n = snprintf(g_path, sizeof g_path, "%s/%s", dir, MONITOR_SOCKET_NAME);
    else {
        MonitorLog(LOG_WARNING,
                   "no runtime folder for the socket (XDG_RUNTIME_DIR is not set and "
                   "%s names no path), not serving",
                   MONITOR_SOCKET_ENV);
        return kNoPath;
    }
    if (n < 0 || (size_t)n > kPathMax) {
        MonitorLog(LOG_ERR,
                   "socket path too long (%d bytes, a socket takes at most %zu): %s%s, "
                   "not serving",
                   n, kPathMax, given && *given ? given : dir,
                   given && *given ? "" : "/" MONITOR_SOCKET_NAME);
        return kNoPath;
    }
    return kServing;
}

/* The address of `path`; 0 when it does not fit. */
static int Address(const char* path, struct sockaddr_un* address) {
    const size_t length = strlen(path);
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (length >= sizeof address->sun_path) return 0;
    memcpy(address->sun_path, path, length + 1);
    return 1;
}

static int Bind(int fd, const char* path) {
    struct sockaddr_un address;
    if (!Address(path, &address)) return -1;
    return bind(fd, (struct sockaddr*)&address, sizeof address);
}

/* True when another process serves `path`. The probe never waits: a
 * listener whose queue is full (EAGAIN) serves it too. */
static int Served(const char* path) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return 0;
    struct sockaddr_un address;
    const int served =
        Address(path, &address) &&
        (connect(probe, (struct sockaddr*)&address, sizeof address) == 0 || errno == EAGAIN);
    close(probe);
    return served;
}

static const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a file";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a pipe";
    return "a device";
}

/* Binds the socket under a temporary name, makes it 0600 and renames it into
 * place, so that nobody else can ever connect to it; a stale socket of an
 * earlier run is replaced, a served one, or anything that is not a socket,
 * left alone. Sets g_listen; returns an open code. */
static int Listen(void) {
    char temporary[sizeof g_path + 32];
    const int n = snprintf(temporary, sizeof temporary, "%s.%ld", g_path, (long)getpid());
    if (n < 0 || (size_t)n > kPathMax) {
        MonitorLog(LOG_ERR,
                   "socket path too long: %s (its temporary name beside it needs %d bytes, "
                   "a socket takes at most %zu), not serving",
                   g_path, n, kPathMax);
        return kNoPath;
    }
    struct stat there;
    if (lstat(g_path, &there) == 0 && !S_ISSOCK(there.st_mode)) {
        MonitorLog(LOG_ERR, "%s is %s, not a socket: left as it is, not serving", g_path,
                   KindOf(there.st_mode));
        return kPathTaken;
    }
    if (Served(g_path)) {
        MonitorLog(LOG_ERR, "%s is served by another process: left to it, not serving", g_path);
        return kPathTaken;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        MonitorLog(LOG_ERR, "cannot make a socket for %s: %s, not serving", g_path,
                   strerror(errno));
        return kNoResources;
    }
    unlink(temporary);
    if (Bind(fd, temporary) != 0) {
        MonitorLog(LOG_ERR, "cannot bind %s: %s, not serving %s", temporary, strerror(errno),
                   g_path);
        close(fd);
        return kNoSocket;
    }
    const char* step = chmod(temporary, 0600) != 0    ? "chmod 0600"
                       : listen(fd, kMaxClients) != 0 ? "listen"
                       : rename(temporary, g_path) != 0
                           ? "rename into place"
                           : (stat(g_path, &g_socketStat) != 0 ? "stat" : NULL);
    if (step) {
        MonitorLog(LOG_ERR, "cannot serve %s (%s): %s", g_path, step, strerror(errno));
        unlink(temporary);
        close(fd);
        return kNoSocket;
    }
    g_listen = fd;
    return kServing;
}

/* Closes the listening socket and removes its file, if it is still ours:
 * another process may have taken the name since. */
static void StopListening(void) {
    if (g_listen < 0) return;
    struct stat now;
    if (stat(g_path, &now) == 0 && now.st_dev == g_socketStat.st_dev &&
        now.st_ino == g_socketStat.st_ino)
        unlink(g_path);
    close(g_listen);
    g_listen = -1;
}

/* ---- Entry points -------------------------------------------------------- */

/* [starting thread] */
EXPORT int32_t Load(const void* request, void* reply) {
    (void)request;
    PluginDescriptor* d = reply;
    d->id = MONITOR_PLUGIN_ID;
    for (int i = 0; i < PLUGIN_CATEGORY_MASKS; ++i) d->categoryMasks[i] = 0xFFFFFFFFu;
    d->writeEvents = 1;
    return 0;
}

/* [starting thread] Opens the socket and starts the serving thread. The
 * result is an open code above: nonzero when the plugin serves nothing. */
EXPORT int32_t Open(const void* request, void* reply) {
    (void)request;
    (void)reply;
    for (int i = 0; i < kMaxClients; ++i) {
        pthread_mutex_init(&g_client[i].life, NULL);
        g_client[i].fd = -1;
    }
    atomic_store(&g_stop, 0);
    g_busWatch = FindBusWatch();
    int code = SocketPath();
    if (code != kServing) return code;
    g_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_wake < 0) {
        MonitorLog(LOG_ERR, "no descriptor for wake-ups (eventfd): %s, not serving %s",
                   strerror(errno), g_path);
        return kNoResources;
    }
    code = Listen();
    if (code != kServing) return code;
    const int error = pthread_create(&g_thread, NULL, Serve, NULL);
    if (error != 0) {
        MonitorLog(LOG_ERR, "cannot start the thread serving %s: %s, not serving", g_path,
                   strerror(error));
        StopListening();
        return kNoResources;
    }
    g_threadStarted = 1;
    return kServing;
}

/* [delivery thread] Write past its first look: out of line, so that the
 * look stays a few instructions. */
__attribute__((noinline)) static int32_t WriteSeen(const WriteRequest* w, int clients) {
    const int tops = clients ? atomic_load_explicit(&g_topClients, memory_order_relaxed) : 0;
    if (tops) {
        TopCount(w->source, w->categories, w->code, MONITOR_VIA_WRITE, w->payloadLength);
        if (tops == clients) clients = 0; /* a top client's ring takes no events */
    }
    if ((w->categories & EVENT_CATEGORY_0) && (w->code & EVENT_CODE_STREAM)) {
        if (!clients) return 0;
        CountStream(w->source, w->code, w->payloadLength, w->params[PLUGIN_EVENT_STREAM_START]);
        if (atomic_load_explicit(&g_packetClients, memory_order_relaxed)) {
            MonitorRecord r = {.kind = MONITOR_RECORD_PACKET,
                               .timeNs = Now(CLOCK_REALTIME),
                               .source = w->source,
                               .requestId = w->requestId,
                               .categories = w->categories,
                               .code = w->code,
                               .via = MONITOR_VIA_WRITE,
                               .payloadLength = w->payloadLength};
            Publish(&r, w->params, w->payload);
        }
        return 0;
    }
    const int kept = KeptSlot(MONITOR_VIA_WRITE, w->source, w->categories, w->code, w->payload,
                              w->payloadLength);
    if (!clients && kept < 0) return 0;
    const uint32_t data = CarriedLength(w->payload, w->payloadLength);
    MonitorRecord r = {.length = Padded(sizeof r + data),
                       .kind = MONITOR_RECORD_EVENT,
                       .timeNs = Now(CLOCK_REALTIME),
                       .source = w->source,
                       .requestId = w->requestId,
                       .categories = w->categories,
                       .code = w->code,
                       .via = MONITOR_VIA_WRITE,
                       .payloadLength = w->payloadLength,
                       .dataLength = data};
    if (kept >= 0) Keep(kept, &r, w->payload);
    if (clients) Publish(&r, w->params, w->payload);
    return 0;
}

/* [delivery thread] Without a client: one load, and a look at the code for
 * the memory document, which is kept for the clients to come. */
EXPORT int32_t Write(const void* request, void* reply) {
    (void)reply;
    const WriteRequest* w = request;
    const int clients = atomic_load_explicit(&g_clients, memory_order_relaxed);
    if (!clients && w->code != EVENT_CODE_CORE_DOCUMENT) return 0;
    return WriteSeen(w, clients);
}

/* [delivery thread] IOCTL past its first look, out of line as WriteSeen. */
__attribute__((noinline)) static int32_t IoctlSeen(const IoctlRequest* q, int clients) {
    if (q->code != IOCTL_CODE_BROADCAST_OTHERS && q->code != IOCTL_CODE_BROADCAST_ALL) return 0;
    const uint32_t categories =
        q->code == IOCTL_CODE_BROADCAST_OTHERS ? EVENT_BROADCAST_OTHERS : EVENT_BROADCAST_ALL;
    const int tops = clients ? atomic_load_explicit(&g_topClients, memory_order_relaxed) : 0;
    if (tops) {
        TopCount(0, categories, 0, q->code, q->payloadLength);
        if (tops == clients) clients = 0;
    }
    const int kept = KeptSlot(q->code, 0, categories, 0, q->payload, q->payloadLength);
    if (!clients && kept < 0) return 0;
    const uint32_t data = CarriedLength(q->payload, q->payloadLength);
    MonitorRecord r = {.length = Padded(sizeof r + data),
                       .kind = MONITOR_RECORD_EVENT,
                       .timeNs = Now(CLOCK_REALTIME),
                       .categories = categories,
                       .via = q->code,
                       .payloadLength = q->payloadLength,
                       .dataLength = data};
    if (kept >= 0) Keep(kept, &r, q->payload);
    if (clients) Publish(&r, NULL, q->payload);
    return 0;
}

/* [worker thread] code 1 (not asked for); [delivery thread] codes 2 and 3:
 * a broadcast, of which only the payload is handed over. */
EXPORT int32_t IOCTL(const void* request, void* reply) {
    (void)reply;
    const IoctlRequest* q = request;
    const int clients = atomic_load_explicit(&g_clients, memory_order_relaxed);
    /* Without a client only a status document is of interest: it is kept. */
    if (!clients && q->code != IOCTL_CODE_BROADCAST_OTHERS) return 0;
    return IoctlSeen(q, clients);
}

/* [stopping thread] Ends the serving thread and removes the socket. */
EXPORT int32_t Close(const void* request, void* reply) {
    (void)request;
    (void)reply;
    if (g_threadStarted) {
        atomic_store(&g_stop, 1);
        Wake();
        pthread_join(g_thread, NULL);
        g_threadStarted = 0;
    }
    StopListening();
    if (g_wake >= 0) {
        close(g_wake);
        g_wake = -1;
    }
    MonitorLogClose();
    return 0;
}

/* [stopping thread] */
EXPORT int32_t Unload(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}
