/* What monitor.so sends to its clients over its Unix stream socket.
 *
 * The stream is a sequence of records, each a MonitorRecord header followed
 * by `dataLength` bytes of payload, then padding to a multiple of 8 bytes
 * (`length` counts all of it). Both ends run on the same machine, so the
 * words are in its own byte order. The first record is a hello
 * (MONITOR_RECORD_HELLO) whose `code` is MONITOR_PROTOCOL_MAGIC and whose
 * `requestId` is MONITOR_PROTOCOL_VERSION.
 *
 * A client may send records too: MONITOR_RECORD_WANT asks for more than the
 * lines of the live monitor (every stream-data event, the params, a limit on
 * the payload bytes); the plugin answers with a WANT record of what it
 * applied, and every record after that answer is in the form asked for.
 * Other records from a client are ignored.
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
/* Records that reach no Write, which the core shows the monitor through its
 * bus watcher (zovtar_bus_watch); the numbers are those of the capture file's
 * kinds (capture/zovtar_capture.h). */
#define MONITOR_RECORD_REQUEST 8 /* a request event as posted: source 0, requestId, code */
#define MONITOR_RECORD_CANCEL 9  /* a cancel event as posted: requestId */
/* release events of one holder (source), summed: count releases over spanMs,
 * sent once a second as stream data is (the last holder slot: source 0, all others) */
#define MONITOR_RECORD_RELEASE 10
/* spanMs: the stream of source and code carried nothing for that long (over a second) */
#define MONITOR_RECORD_STREAM_STOP 11
/* one stream-data event in full, only to a client that asked (MONITOR_WANT_PACKETS) */
#define MONITOR_RECORD_PACKET 12
/* client to plugin: count = payload bytes per record at most (up to MONITOR_DATA_MAX),
 * via = MONITOR_WANT_* bits; plugin to client: what it applied, the same fields */
#define MONITOR_RECORD_WANT 13

/* MonitorRecord.via of a WANT record */
#define MONITOR_WANT_PACKETS 0x1u /* every stream-data event as a PACKET record */
#define MONITOR_WANT_PARAMS 0x2u  /* events, requests and packets carry their params */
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
#define MONITOR_VIA_MASK 0xFFu         /* the value above; the bits below are flags */
/* The record's data begins with the event's PLUGIN_EVENT_PARAMS bytes of
 * params, then its payload bytes; dataLength counts both. */
#define MONITOR_VIA_PARAMS 0x100u
/* An event from before this client connected, kept by the plugin: the last
 * status document and the last memory document, sent first. */
#define MONITOR_VIA_EARLIER 0x200u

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
    uint32_t via;           /* 32: MONITOR_VIA_* value and flags; WANT: MONITOR_WANT_* */
    uint32_t payloadLength; /* 36: event payloadLength */
    uint32_t dataLength;    /* 40: payload bytes that follow, at most MONITOR_DATA_MAX */
    uint32_t count;         /* 44: dropped: records; stream: packets; release: releases;
                                   hello: ring bytes;
                                   want: payload bytes per record at most */
    uint64_t bytes;         /* 48: stream: payload bytes */
    uint32_t starts;        /* 56: stream: packets with the stream-start byte set */
    uint32_t spanMs;        /* 60: stream, release: milliseconds the summary covers; stream stop:
                                   milliseconds without data */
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
