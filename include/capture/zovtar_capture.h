/* The capture file of the bus: what `zovtar-monitor --record FILE` writes and
 * `zovtar-monitor --read FILE` prints, and what a test reads to replay what
 * moved on an appliance into a plugin on another machine.
 *
 * A capture is a file header followed by records, up to the end of the file.
 * Every word is little-endian and of the width given, at the offset given,
 * whatever machine wrote it: a capture made on the 32-bit ARM target reads on
 * x86-64 and the other way round. Read the words with zovtar_capture_get16,
 * _get32 and _get64 below (not by casting the bytes to the structs), so that
 * a reader works on any byte order and alignment; the structs give the
 * offsets and are the layout on a little-endian machine.
 *
 * File:    ZovtarCaptureHeader (headerLength bytes)
 *          records, each a ZovtarCaptureRecord (recordHeaderLength bytes),
 *          then paramsLength bytes of the event's params, then dataLength
 *          bytes of its payload, then zeros up to `length`, a multiple of 8.
 *
 * A reader takes the lengths from the file, so that a later version may make
 * the headers longer: bytes beyond those it knows are skipped. A file whose
 * version is not ZOVTAR_CAPTURE_VERSION is refused. A record whose kind the
 * reader does not know is skipped by its length. The file ends after the last
 * whole record; a record cut short means the writer did not finish (a full
 * disk, a killed process): the records before it are good.
 */
#ifndef ZOVTAR_CAPTURE_H
#define ZOVTAR_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

/* The offsets stand in aligned columns: formatting tools leave them alone. */
/* clang-format off */

#ifdef __cplusplus
extern "C" {
#endif

/* The first 8 bytes of a capture. Its byte 0 is not ASCII and bytes 5 to 7
 * are CR LF ^Z, so that a file changed by a text-mode copy is told apart. */
#define ZOVTAR_CAPTURE_MAGIC "\x89ZVC\r\n\x1a\n"
#define ZOVTAR_CAPTURE_MAGIC_LENGTH 8

#define ZOVTAR_CAPTURE_VERSION 1
typedef struct ZovtarCaptureHeader {
    uint8_t  magic[8];           /*  0: ZOVTAR_CAPTURE_MAGIC */
    uint32_t version;            /*  8: ZOVTAR_CAPTURE_VERSION */
    uint32_t headerLength;       /* 12: bytes of this header: 40 */
    uint32_t recordHeaderLength; /* 16: bytes of each record's header: 64 */
    uint32_t snapLength;         /* 20: payload bytes a record keeps at most */
    uint64_t startNs;            /* 24: CLOCK_REALTIME in ns when the capture began */
    uint32_t monitorId;          /* 32: the monitor plugin's ModuleId the capture came from */
    uint32_t reserved36;         /* 36: 0 */
} ZovtarCaptureHeader;

/* ZovtarCaptureRecord.kind: the same numbers as the monitor's socket records. */
#define ZOVTAR_CAPTURE_EVENT 1       /* an event as Write or IOCTL received it (a reply when
                                        requestId is not 0) */
#define ZOVTAR_CAPTURE_DROPPED 2     /* count: records the monitor lost before this one */
#define ZOVTAR_CAPTURE_STREAM 3      /* stream data of one source and code, summed: count packets,
                                        bytes, starts, over spanMs */
#define ZOVTAR_CAPTURE_REQUEST 8     /* a request event as posted (source 0): it reaches Read,
                                        never Write */
#define ZOVTAR_CAPTURE_CANCEL 9      /* a cancel event as posted: requestId cancelled */
#define ZOVTAR_CAPTURE_RELEASE 10    /* release events of one holder (source), summed: count
                                        releases over spanMs */
#define ZOVTAR_CAPTURE_STREAM_STOP 11 /* the stream of source and code carried nothing for
                                         spanMs milliseconds (more than a second) */
#define ZOVTAR_CAPTURE_PACKET 12     /* one stream-data event as Write received it; the STREAM
                                        summaries count these too */

/* ZovtarCaptureRecord.via, for EVENT and PACKET */
#define ZOVTAR_CAPTURE_VIA_WRITE 0
#define ZOVTAR_CAPTURE_VIA_BROADCAST_OTHERS 2 /* IOCTL code 2: source, code, requestId unknown (0) */
#define ZOVTAR_CAPTURE_VIA_BROADCAST_ALL 3    /* IOCTL code 3: source, code, requestId unknown (0) */

/* ZovtarCaptureRecord.flags */
#define ZOVTAR_CAPTURE_FLAG_EARLIER 0x01u /* an event from before the capture began, kept by the
                                             monitor: the last status or memory document */

#define ZOVTAR_CAPTURE_PARAMS 152 /* paramsLength when params are there: PLUGIN_EVENT_PARAMS */

typedef struct ZovtarCaptureRecord {
    uint32_t length;        /*  0: bytes of the record: header, params, data, padding (multiple of 8) */
    uint16_t kind;          /*  4: ZOVTAR_CAPTURE_* */
    uint8_t  via;           /*  6: ZOVTAR_CAPTURE_VIA_*; 0 for other kinds */
    uint8_t  flags;         /*  7: ZOVTAR_CAPTURE_FLAG_* */
    uint64_t timeNs;        /*  8: CLOCK_REALTIME in ns when the monitor saw it; 0: unknown */
    uint32_t source;        /* 16: the event's source (a release: the holder letting go) */
    uint32_t requestId;     /* 20: the event's requestId */
    uint32_t categories;    /* 24: the event's categories; broadcasts: the bit of their IOCTL code */
    uint32_t code;          /* 28: the event's code */
    uint32_t payloadLength; /* 32: the event's own payload length */
    uint32_t dataLength;    /* 36: payload bytes in the record: min(payloadLength, snapLength) */
    uint32_t paramsLength;  /* 40: 0, or ZOVTAR_CAPTURE_PARAMS: the event's params follow */
    uint32_t count;         /* 44: DROPPED: records; STREAM: packets; RELEASE: releases; else 0 */
    uint64_t bytes;         /* 48: STREAM: payload bytes; else 0 */
    uint32_t starts;        /* 56: STREAM: packets with the stream-start byte set; else 0 */
    uint32_t spanMs;        /* 60: STREAM, RELEASE: ms the summary covers; STREAM_STOP: ms
                                   without data */
} ZovtarCaptureRecord;

/* The little-endian words of a capture, from bytes at any address. */
static inline uint16_t zovtar_capture_get16(const void* at) {
    const uint8_t* b = (const uint8_t*)at;
    return (uint16_t)(b[0] | (b[1] << 8));
}
static inline uint32_t zovtar_capture_get32(const void* at) {
    const uint8_t* b = (const uint8_t*)at;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static inline uint64_t zovtar_capture_get64(const void* at) {
    return zovtar_capture_get32(at) | ((uint64_t)zovtar_capture_get32((const uint8_t*)at + 4) << 32);
}
static inline void zovtar_capture_put16(void* at, uint16_t value) {
    uint8_t* b = (uint8_t*)at;
    b[0] = (uint8_t)value;
    b[1] = (uint8_t)(value >> 8);
}
static inline void zovtar_capture_put32(void* at, uint32_t value) {
    uint8_t* b = (uint8_t*)at;
    b[0] = (uint8_t)value;
    b[1] = (uint8_t)(value >> 8);
    b[2] = (uint8_t)(value >> 16);
    b[3] = (uint8_t)(value >> 24);
}
static inline void zovtar_capture_put64(void* at, uint64_t value) {
    zovtar_capture_put32(at, (uint32_t)value);
    zovtar_capture_put32((uint8_t*)at + 4, (uint32_t)(value >> 32));
}

#ifdef __cplusplus
} /* extern "C" */
#define ZOVTAR_CAPTURE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZOVTAR_CAPTURE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

ZOVTAR_CAPTURE_STATIC_ASSERT(sizeof(ZovtarCaptureHeader) == 40, "ZovtarCaptureHeader size");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureHeader, version) == 8, "header.version");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureHeader, headerLength) == 12, "header.headerLength");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureHeader, recordHeaderLength) == 16, "header.recordHeaderLength");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureHeader, snapLength) == 20, "header.snapLength");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureHeader, startNs) == 24, "header.startNs");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureHeader, monitorId) == 32, "header.monitorId");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureHeader, reserved36) == 36, "header.reserved36");
ZOVTAR_CAPTURE_STATIC_ASSERT(sizeof(ZovtarCaptureRecord) == 64, "ZovtarCaptureRecord size");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, kind) == 4, "record.kind");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, via) == 6, "record.via");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, flags) == 7, "record.flags");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, timeNs) == 8, "record.timeNs");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, source) == 16, "record.source");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, requestId) == 20, "record.requestId");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, categories) == 24, "record.categories");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, code) == 28, "record.code");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, payloadLength) == 32, "record.payloadLength");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, dataLength) == 36, "record.dataLength");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, paramsLength) == 40, "record.paramsLength");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, count) == 44, "record.count");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, bytes) == 48, "record.bytes");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, starts) == 56, "record.starts");
ZOVTAR_CAPTURE_STATIC_ASSERT(offsetof(ZovtarCaptureRecord, spanMs) == 60, "record.spanMs");

/* clang-format on */

#endif /* ZOVTAR_CAPTURE_H */
