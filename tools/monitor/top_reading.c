/* A TOP record of the monitor read into its blocks, and their look-ups. */
#include "top_reading.h"

#include <stdlib.h>
#include <string.h>

void ReadingClear(Reading* r) {
    free(r->plugins);
    free(r->sources);
    free(r->calls);
    free(r->seen);
    /* Zeroing the pointers and counts together makes a second clear harmless, as free takes null. */
    memset(r, 0, sizeof *r);
}

/* Copies `count` blocks of `size` bytes at `*at` into an array of `want`-byte
 * items (the shorter of the two is copied, the rest zero). 0 when the data
 * ends first. */
static int Blocks(const uint8_t** at, const uint8_t* end, uint32_t count, uint32_t size,
                  size_t want, void** out) {
    *out = NULL;
    /* No blocks is a success with a null array; the look-ups never touch it, as their loops are
       bounded by the same count. */
    if (!count) return 1;
    /* The product is taken in 64 bits: 65536 blocks of 65536 bytes would wrap to 0 in 32 and pass
       the check. */
    if (size == 0 || (uint64_t)count * size > (uint64_t)(end - *at)) return 0;
    uint8_t* items = calloc(count, want);
    if (!items) return 0;
    /* Source and target have their own strides: with size 24 and want 32, item 2 is read at byte
       48 and written at byte 64, its last 8 bytes left zero by calloc. */
    for (uint32_t i = 0; i < count; ++i)
        memcpy(items + i * want, *at + (size_t)i * size, size < want ? size : want);
    *at += (size_t)count * size;
    *out = items;
    return 1;
}

/* Overwrites `r` without freeing it, so a reading in use must go through ReadingClear first. */
int ReadingParse(const MonitorRecord* record, const uint8_t* data, Reading* r) {
    const uint8_t* at = data;
    const uint8_t* end = data + record->dataLength;
    memset(r, 0, sizeof *r);
    r->wallNs = record->timeNs;
    if (record->dataLength < sizeof r->top) return 0;
    memcpy(&r->top, at, sizeof r->top);
    at += sizeof r->top;
    if (r->top.figuresBytes) {
        const uint8_t* figuresEnd = at + r->top.figuresBytes;
        if (r->top.figuresBytes < sizeof(uint32_t) || figuresEnd > end) return 0;
        uint32_t size;
        memcpy(&size, at, sizeof size);
        /* The figures start with their own size, which may exceed the struct known here; the
           surplus is stepped over. The upper bound keeps `at` from passing figuresEnd, which
           Blocks relies on when it subtracts. */
        if (size < sizeof r->core || size > r->top.figuresBytes) return 0;
        memcpy(&r->core, at, sizeof r->core);
        at += size;
        void* plugins;
        void* sources;
        if (!Blocks(&at, figuresEnd, r->core.pluginCount, r->core.pluginSize,
                    sizeof(ZovtarPluginFigures), &plugins) ||
            !Blocks(&at, figuresEnd, r->core.sourceCount, r->core.sourceSize,
                    sizeof(ZovtarSourceFigures), &sources))
            return 0;
        r->plugins = plugins;
        r->sources = sources;
        r->haveFigures = 1;
        /* Skips whatever follows the source blocks inside figuresBytes. */
        at = figuresEnd;
    }
    void* calls;
    void* seen;
    if (!Blocks(&at, end, r->top.pluginCount, sizeof(MonitorTopPlugin), sizeof(MonitorTopPlugin),
                &calls))
        return 0;
    r->calls = calls;
    if (!Blocks(&at, end, r->top.sourceCount, sizeof(MonitorTopSource), sizeof(MonitorTopSource),
                &seen))
        return 0;
    r->seen = seen;
    return 1;
}

const ZovtarPluginFigures* PluginIn(const Reading* r, uint32_t id) {
    /* haveFigures is set only once both arrays are in place, while core's counts are filled
       earlier. */
    for (uint32_t i = 0; r->haveFigures && i < r->core.pluginCount; ++i)
        if (r->plugins[i].id == id) return &r->plugins[i];
    return NULL;
}

const MonitorTopPlugin* CallsIn(const Reading* r, uint32_t id) {
    /* Needs a reading that ReadingParse accepted: the count is copied before `calls` is set. */
    for (uint32_t i = 0; i < r->top.pluginCount; ++i)
        if (r->calls[i].id == id) return &r->calls[i];
    return NULL;
}

const MonitorTopSource* SeenIn(const Reading* r, uint32_t source, uint32_t via) {
    for (uint32_t i = 0; i < r->top.sourceCount; ++i)
        if (r->seen[i].source == source && r->seen[i].via == via) return &r->seen[i];
    return NULL;
}

const ZovtarSourceFigures* RefusedIn(const Reading* r, uint32_t source) {
    for (uint32_t i = 0; r->haveFigures && i < r->core.sourceCount; ++i)
        if (r->sources[i].source == source) return &r->sources[i];
    return NULL;
}
