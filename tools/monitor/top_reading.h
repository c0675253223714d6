/* One TOP record of the monitor as zovtar-monitor --top reads it: its blocks
 * copied out of the record's data, and looked up by id. */
#ifndef ZOVTAR_TOOLS_TOP_READING_H
#define ZOVTAR_TOOLS_TOP_READING_H

#include <stdint.h>

#include "monitor_protocol.h"
#include "plugin/zovtar_plugin.h"

typedef struct Reading {
    uint64_t wallNs;
    MonitorTop top;
    int haveFigures; /* the core's figures came with it */
    ZovtarCoreFigures core;
    ZovtarPluginFigures* plugins;
    ZovtarSourceFigures* sources;
    MonitorTopPlugin* calls;
    MonitorTopSource* seen;
} Reading;

/* Reads the TOP record `record` with its data into `r`; 0 when its blocks do
 * not hold together (what was read is still to be cleared). */
int ReadingParse(const MonitorRecord* record, const uint8_t* data, Reading* r);
/* Frees what the reading holds and empties it. */
void ReadingClear(Reading* r);

/* A block of the reading by its key; null when it has none. */
const ZovtarPluginFigures* PluginIn(const Reading* r, uint32_t id);
const MonitorTopPlugin* CallsIn(const Reading* r, uint32_t id);
const MonitorTopSource* SeenIn(const Reading* r, uint32_t source, uint32_t via);
const ZovtarSourceFigures* RefusedIn(const Reading* r, uint32_t source);

#endif /* ZOVTAR_TOOLS_TOP_READING_H */
