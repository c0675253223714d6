/* What monitor.so sends to its clients over its Unix stream socket.
 *
 * The stream is a sequence of records, each a MonitorRecord header followed
 * by `dataLength` bytes of payload, then padding to a multiple of 8 bytes
 * (`length` counts all of it). Both ends run on the same machine, so the
 * words are in its own byte order. The first record is a hello
 * (MONITOR_RECORD_HELLO) whose `code` is MONITOR_PROTOCOL_MAGIC and whose
 * `requestId` is MONITOR_PROTOCOL_VERSION.
 */
#ifndef ZOVTAR_MONITOR_PROTOCOL_H
#define ZOVTAR_MONITOR_PROTOCOL_H

#include <stdint.h>

/* The monitor plugin's ModuleId. */
#define MONITOR_PLUGIN_ID 0x004D4F4Eu

#define MONITOR_PROTOCOL_MAGIC 0x5A4D4F4Eu
#define MONITOR_PROTOCOL_VERSION 1

/* The socket's name inside the runtime folder (/run as root, otherwise
 * $XDG_RUNTIME_DIR); the environment variable names another path. */
#define MONITOR_SOCKET_NAME "zovtar-monitor.sock"
#define MONITOR_SOCKET_ENV "ZOVTAR_MONITOR_SOCKET"
#define MONITOR_ROOT_RUNTIME_DIR "/run"

/* MonitorRecord.kind */
#define MONITOR_RECORD_HELLO 0   /* first record; count: the ring's size in bytes */
#define MONITOR_RECORD_EVENT 1   /* one event as Write or IOCTL received it */
#define MONITOR_RECORD_DROPPED 2 /* count: records lost because this client's ring was full */
#define MONITOR_RECORD_STREAM 3  /* stream data of one source and code since the last one */
/* Client to plugin: this client wants the top's figures instead of the events
 * (no data). Plugin to client: once a second, the figures: MonitorTop, then
 * the core's figures (ZovtarCoreFigures and its blocks, as the core's
 * zovtar_core_figures writes them), then MonitorTopPlugin and MonitorTopSource
 * blocks. Every count in them runs on from the first top client; a client
 * takes the difference of two records for its rates. */
#define MONITOR_RECORD_TOP 20

/* MonitorRecord.via for events */
#define MONITOR_VIA_WRITE 0
#define MONITOR_VIA_BROADCAST_OTHERS 2 /* IOCTL code 2: source, code and requestId unknown */
#define MONITOR_VIA_BROADCAST_ALL 3    /* IOCTL code 3: source, code and requestId unknown */

/* Payload bytes an event record carries at most; payloadLength keeps the
 * event's own length. */
#define MONITOR_DATA_MAX 32768u

/* The data of a TOP record begins with this block. */
typedef struct MonitorTop {
    uint32_t figuresBytes; /*  0: bytes of the core's figures after this block; 0: the core
                                  exports none */
    uint32_t pluginCount;  /*  4: MonitorTopPlugin blocks after the figures */
    uint32_t sourceCount;  /*  8: MonitorTopSource blocks after those */
    uint32_t queueDepth;   /* 12: events queued, as the delivery thread last counted them;
                                  0xFFFFFFFF: not counted yet */
    uint64_t depthTimeNs;  /* 16: CLOCK_MONOTONIC of that count */
    uint64_t events;       /* 24: events the plugin was handed (Write and IOCTL) */
} MonitorTop;

/* The calls the core made to one plugin for the events the monitor saw, as
 * the subscription rule gives them from the plugin's masks: exact for Write
 * and for broadcasts to all; a broadcast to the others, whose source the
 * monitor is not told, counts a call to every plugin, its source too. */
typedef struct MonitorTopPlugin {
    uint32_t id;         /*  0: the plugin's id */
    uint32_t reserved4;  /*  4: 0 */
    uint64_t writeCalls; /*  8 */
    uint64_t ioctlCalls; /* 16 */
} MonitorTopPlugin;

/* Events of one source as the monitor saw them delivered; broadcasts, whose
 * source it is not told, under source 0 with their via. */
typedef struct MonitorTopSource {
    uint32_t source; /*  0 */
    uint32_t via;    /*  4: MONITOR_VIA_WRITE, or a broadcast's */
    uint64_t events; /*  8 */
    uint64_t bytes;  /* 16: payload bytes */
} MonitorTopSource;

typedef struct MonitorRecord {
    uint32_t length;        /*  0: bytes of this record, header, data and padding */
    uint32_t kind;          /*  4: MONITOR_RECORD_* */
    uint64_t timeNs;        /*  8: CLOCK_REALTIME when the plugin saw it; 0 if unreadable */
    uint32_t source;        /* 16: event source */
    uint32_t requestId;     /* 20: event requestId */
    uint32_t categories;    /* 24: event categories; broadcasts: the bit their IOCTL code implies */
    uint32_t code;          /* 28: event code */
    uint32_t via;           /* 32: MONITOR_VIA_* */
    uint32_t payloadLength; /* 36: event payloadLength */
    uint32_t dataLength;    /* 40: payload bytes that follow, at most MONITOR_DATA_MAX */
    uint32_t count;         /* 44: dropped: records; stream: packets; hello: ring bytes */
    uint64_t bytes;         /* 48: stream: payload bytes */
    uint32_t starts;        /* 56: stream: packets with the stream-start byte set */
    uint32_t spanMs;        /* 60: stream: milliseconds the summary covers */
} MonitorRecord;

#ifdef __cplusplus
static_assert(sizeof(MonitorRecord) == 64, "MonitorRecord size");
static_assert(sizeof(MonitorTop) == 32, "MonitorTop size");
static_assert(sizeof(MonitorTopPlugin) == 24, "MonitorTopPlugin size");
static_assert(sizeof(MonitorTopSource) == 24, "MonitorTopSource size");
#else
_Static_assert(sizeof(MonitorRecord) == 64, "MonitorRecord size");
_Static_assert(sizeof(MonitorTop) == 32, "MonitorTop size");
_Static_assert(sizeof(MonitorTopPlugin) == 24, "MonitorTopPlugin size");
_Static_assert(sizeof(MonitorTopSource) == 24, "MonitorTopSource size");
#endif

#endif /* ZOVTAR_MONITOR_PROTOCOL_H */
