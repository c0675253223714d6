/* The monitor's top: event counts per source, code and categories, kept by
 * the delivery thread with a few stores per event while a top client is
 * connected; the serving thread folds them once a second into calls per
 * plugin (by the plugins' masks, from the core's figures) and per source.
 *
 * The core's figures come through the function the executable exports
 * (ZOVTAR_FIGURES_FUNCTION), looked up once; a core without it gives the
 * counts alone.
 */
#define _GNU_SOURCE
#include "monitor_top.h"

#include <dlfcn.h>
#include <string.h>

#include "monitor_protocol.h"
#include "plugin/zovtar_plugin.h"

enum {
    kTopSlots = 256,  /* a power of two; the last one counts what finds no slot */
    kTopPlugins = 64, /* plugins and sources a record lists at most */
    kTopSources = 64,
};

/* Events of one key. Written by the delivery thread only; read by the
 * serving thread. A slot is claimed once and keeps its key. */
typedef struct TopSlot {
    atomic_int used; /* set with release after the key */
    uint32_t source, categories, code, via;
    _Atomic uint64_t events;
    _Atomic uint64_t bytes;
} TopSlot;

atomic_int g_topClients;
static TopSlot g_slots[kTopSlots];
static _Atomic uint64_t g_events;
/* The queue, counted by the delivery thread when asked. */
static atomic_int g_depthWanted;
static _Atomic uint32_t g_depth = ZOVTAR_FIGURES_NOT_READ;
static _Atomic uint64_t g_depthTimeNs;

/* The serving thread's own: what was folded, and the sums. */
static uint64_t g_folded[kTopSlots];
static uint64_t g_foldedBytes[kTopSlots];
static MonitorTopPlugin g_plugins[kTopPlugins];
static int g_pluginCount;
static MonitorTopSource g_sources[kTopSources];
static int g_sourceCount;
static uint8_t g_figures[sizeof(ZovtarCoreFigures) + kTopPlugins * sizeof(ZovtarPluginFigures) +
                         kTopSources * sizeof(ZovtarSourceFigures)];

/* The core's function, or null; looked up once. The delivery thread and the
 * serving thread may race here: both look it up alike and store the same. */
static ZovtarFiguresFunction FiguresFunction(void) {
    static int state; /* 0: not looked up; 1: looked up */
    static ZovtarFiguresFunction found;
    if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) == 0) {
        ZovtarFiguresFunction function = NULL;
        void* self = dlopen(NULL, RTLD_LAZY | RTLD_NOLOAD);
        void* symbol = self ? dlsym(self, ZOVTAR_FIGURES_FUNCTION) : NULL;
        if (self) dlclose(self);
        memcpy(&function, &symbol, sizeof function);
        __atomic_store_n(&found, function, __ATOMIC_RELAXED);
        __atomic_store_n(&state, 1, __ATOMIC_RELEASE);
    }
    return __atomic_load_n(&found, __ATOMIC_RELAXED);
}

static void Add(_Atomic uint64_t* counter, uint64_t n) {
    /* One writer: a load and a store, no read-modify-write. */
    atomic_store_explicit(counter, atomic_load_explicit(counter, memory_order_relaxed) + n,
                          memory_order_relaxed);
}

void TopCount(uint32_t source, uint32_t categories, uint32_t code, uint32_t via, uint32_t length) {
    uint32_t at = ((source * 0x9E3779B1u ^ code * 0x85EBCA77u ^ categories * 0xC2B2AE3Du ^ via) %
                   (kTopSlots - 1));
    TopSlot* slot = &g_slots[kTopSlots - 1];
    for (int probe = 0; probe < kTopSlots - 1; ++probe, at = (at + 1) % (kTopSlots - 1)) {
        TopSlot* s = &g_slots[at];
        if (!atomic_load_explicit(&s->used, memory_order_relaxed)) {
            s->source = source;
            s->categories = categories;
            s->code = code;
            s->via = via;
            atomic_store_explicit(&s->used, 1, memory_order_release);
            slot = s;
            break;
        }
        if (s->source == source && s->categories == categories && s->code == code &&
            s->via == via) {
            slot = s;
            break;
        }
    }
    Add(&slot->events, 1);
    Add(&slot->bytes, length);
    Add(&g_events, 1);
    if (atomic_load_explicit(&g_depthWanted, memory_order_relaxed) &&
        atomic_exchange(&g_depthWanted, 0)) {
        /* On this thread the core counts its queue. */
        ZovtarFiguresFunction figures = FiguresFunction();
        ZovtarCoreFigures core;
        if (figures && figures(&core, sizeof core) && core.queueDepth != ZOVTAR_FIGURES_NOT_READ) {
            atomic_store_explicit(&g_depth, core.queueDepth, memory_order_relaxed);
            atomic_store_explicit(&g_depthTimeNs, core.timeNs, memory_order_relaxed);
        }
    }
}

void TopBegin(void) { atomic_fetch_add(&g_topClients, 1); }
void TopEnd(void) { atomic_fetch_sub(&g_topClients, 1); }

/* Whether the core calls `p` for an event of slot `s`, and through which
 * entry (1: Write, 2: IOCTL), as its delivery decides. */
static int CallOf(const ZovtarPluginFigures* p, const TopSlot* s) {
    if (s->via != MONITOR_VIA_WRITE)
        return (p->entries & ZOVTAR_ENTRY_BIT(ZOVTAR_ENTRY_INDEX_IOCTL)) ? 2 : 0;
    if (!p->writeEvents || !(p->entries & ZOVTAR_ENTRY_BIT(ZOVTAR_ENTRY_INDEX_WRITE))) return 0;
    return zovtar_masks_take(s->categories, zovtar_delivery_pattern(s->code), p->categoryMasks) ? 1
                                                                                                : 0;
}

static MonitorTopPlugin* PluginSum(uint32_t id) {
    for (int i = 0; i < g_pluginCount; ++i)
        if (g_plugins[i].id == id) return &g_plugins[i];
    if (g_pluginCount == kTopPlugins) return NULL;
    MonitorTopPlugin* p = &g_plugins[g_pluginCount++];
    memset(p, 0, sizeof *p);
    p->id = id;
    return p;
}

static MonitorTopSource* SourceSum(uint32_t source, uint32_t via) {
    for (int i = 0; i < g_sourceCount; ++i)
        if (g_sources[i].source == source && g_sources[i].via == via) return &g_sources[i];
    if (g_sourceCount == kTopSources) return NULL;
    MonitorTopSource* s = &g_sources[g_sourceCount++];
    memset(s, 0, sizeof *s);
    s->source = source;
    s->via = via;
    return s;
}

/* Adds the events counted since the last fold to the sums. */
static void Fold(const ZovtarCoreFigures* core) {
    const uint8_t* blocks = (const uint8_t*)core + (core ? core->size : 0);
    for (int i = 0; i < kTopSlots; ++i) {
        TopSlot* s = &g_slots[i];
        const int keyed = atomic_load_explicit(&s->used, memory_order_acquire);
        const uint64_t events = atomic_load_explicit(&s->events, memory_order_relaxed);
        const uint64_t bytes = atomic_load_explicit(&s->bytes, memory_order_relaxed);
        const uint64_t fresh = events - g_folded[i];
        const uint64_t freshBytes = bytes - g_foldedBytes[i];
        if (!fresh) continue;
        g_folded[i] = events;
        g_foldedBytes[i] = bytes;
        if (!keyed || i == kTopSlots - 1) continue; /* no key: no source, no plugin */
        MonitorTopSource* sum = SourceSum(s->via == MONITOR_VIA_WRITE ? s->source : 0, s->via);
        if (sum) {
            sum->events += fresh;
            sum->bytes += freshBytes;
        }
        for (uint32_t k = 0; core && k < core->pluginCount; ++k) {
            ZovtarPluginFigures p;
            memcpy(&p, blocks + (size_t)k * core->pluginSize, sizeof p);
            const int call = CallOf(&p, s);
            MonitorTopPlugin* plugin = call ? PluginSum(p.id) : NULL;
            if (plugin && call == 1) plugin->writeCalls += fresh;
            if (plugin && call == 2) plugin->ioctlCalls += fresh;
        }
    }
}

size_t TopRecord(uint8_t* to, size_t room, uint64_t wallNs) {
    ZovtarFiguresFunction figures = FiguresFunction();
    uint32_t figuresBytes = 0;
    if (figures) {
        const uint32_t whole = figures(g_figures, sizeof g_figures);
        const ZovtarCoreFigures* core = (const ZovtarCoreFigures*)g_figures;
        if (whole >= sizeof(ZovtarCoreFigures))
            figuresBytes = core->size + core->pluginCount * core->pluginSize +
                           core->sourceCount * core->sourceSize;
    }
    Fold(figuresBytes ? (const ZovtarCoreFigures*)g_figures : NULL);
    atomic_store(&g_depthWanted, 1);

    MonitorTop top = {.figuresBytes = figuresBytes,
                      .pluginCount = (uint32_t)g_pluginCount,
                      .sourceCount = (uint32_t)g_sourceCount,
                      .queueDepth = atomic_load_explicit(&g_depth, memory_order_relaxed),
                      .depthTimeNs = atomic_load_explicit(&g_depthTimeNs, memory_order_relaxed),
                      .events = atomic_load_explicit(&g_events, memory_order_relaxed)};
    const size_t data = sizeof top + figuresBytes + (size_t)g_pluginCount * sizeof g_plugins[0] +
                        (size_t)g_sourceCount * sizeof g_sources[0];
    const size_t length = (sizeof(MonitorRecord) + data + 7u) & ~(size_t)7u;
    if (length > room) return 0;
    MonitorRecord r = {.length = (uint32_t)length,
                       .kind = MONITOR_RECORD_TOP,
                       .timeNs = wallNs,
                       .source = 0,
                       .dataLength = (uint32_t)data};
    uint8_t* at = to;
    memcpy(at, &r, sizeof r);
    at += sizeof r;
    memcpy(at, &top, sizeof top);
    at += sizeof top;
    memcpy(at, g_figures, figuresBytes);
    at += figuresBytes;
    memcpy(at, g_plugins, (size_t)g_pluginCount * sizeof g_plugins[0]);
    at += (size_t)g_pluginCount * sizeof g_plugins[0];
    memcpy(at, g_sources, (size_t)g_sourceCount * sizeof g_sources[0]);
    at += (size_t)g_sourceCount * sizeof g_sources[0];
    memset(at, 0, length - (size_t)(at - to));
    return length;
}
