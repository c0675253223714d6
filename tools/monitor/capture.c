/* Capture files for zovtar-monitor: what moves on the bus, in the file format
 * of capture/zovtar_capture.h, written by --record and read by --read.
 *
 * Every word goes through the header's byte-by-byte functions, so a file
 * written on the 32-bit target reads on a 64-bit machine and the other way
 * round. The reader trusts nothing in the file: every length is checked
 * against what is left and against its limits before anything is read into a
 * buffer, and a fault is told with the file and the offset of the record. */
#define _GNU_SOURCE
#include "capture.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>

enum {
    kHeaderBytes = sizeof(ZovtarCaptureHeader),
    kRecordBytes = sizeof(ZovtarCaptureRecord),
    /* The most a later version may add to the headers, so that a damaged
     * length is not taken for a header to skip. */
    kHeaderMax = 4096,
};

static uint32_t Padded(uint32_t length) { return (length + 7u) & ~7u; }

static const uint8_t kZeros[8];

int CaptureCreate(CaptureWriter* w, const char* path, uint32_t snapLength, uint32_t monitorId,
                  uint64_t startNs, char* error, size_t errorSize) {
    FILE* file = fopen(path, "wbe");
    if (!file) {
        memset(w, 0, sizeof *w);
        snprintf(error, errorSize, "cannot create %s: %s", path, strerror(errno));
        return -1;
    }
    return CaptureBegin(w, file, path, snapLength, monitorId, startNs, error, errorSize);
}

int CaptureBegin(CaptureWriter* w, FILE* file, const char* path, uint32_t snapLength,
                 uint32_t monitorId, uint64_t startNs, char* error, size_t errorSize) {
    memset(w, 0, sizeof *w);
    w->path = path;
    w->snapLength = snapLength < CAPTURE_DATA_MAX ? snapLength : CAPTURE_DATA_MAX;
    w->file = file;
    uint8_t header[kHeaderBytes] = {0};
    memcpy(header, ZOVTAR_CAPTURE_MAGIC, ZOVTAR_CAPTURE_MAGIC_LENGTH);
    zovtar_capture_put32(header + offsetof(ZovtarCaptureHeader, version), ZOVTAR_CAPTURE_VERSION);
    zovtar_capture_put32(header + offsetof(ZovtarCaptureHeader, headerLength), kHeaderBytes);
    zovtar_capture_put32(header + offsetof(ZovtarCaptureHeader, recordHeaderLength), kRecordBytes);
    zovtar_capture_put32(header + offsetof(ZovtarCaptureHeader, snapLength), w->snapLength);
    zovtar_capture_put64(header + offsetof(ZovtarCaptureHeader, startNs), startNs);
    zovtar_capture_put32(header + offsetof(ZovtarCaptureHeader, monitorId), monitorId);
    if (fwrite(header, 1, sizeof header, w->file) != sizeof header) {
        snprintf(error, errorSize, "cannot write %s: %s", path, strerror(errno));
        fclose(w->file);
        w->file = NULL;
        return -1;
    }
    w->offset = sizeof header;
    return 0;
}

int CaptureWrite(CaptureWriter* w, const MonitorRecord* r, const uint8_t* params,
                 const uint8_t* data, char* error, size_t errorSize) {
    const uint32_t dataLength = r->dataLength < w->snapLength ? r->dataLength : w->snapLength;
    const uint32_t paramsLength = params ? ZOVTAR_CAPTURE_PARAMS : 0;
    const uint32_t used = kRecordBytes + paramsLength + dataLength;
    const uint32_t length = Padded(used);
    uint8_t h[kRecordBytes] = {0};
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, length), length);
    zovtar_capture_put16(h + offsetof(ZovtarCaptureRecord, kind), (uint16_t)r->kind);
    h[offsetof(ZovtarCaptureRecord, via)] = (uint8_t)(r->via & MONITOR_VIA_MASK);
    h[offsetof(ZovtarCaptureRecord, flags)] =
        (r->via & MONITOR_VIA_EARLIER) ? ZOVTAR_CAPTURE_FLAG_EARLIER : 0;
    zovtar_capture_put64(h + offsetof(ZovtarCaptureRecord, timeNs), r->timeNs);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, source), r->source);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, requestId), r->requestId);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, categories), r->categories);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, code), r->code);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, payloadLength), r->payloadLength);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, dataLength), dataLength);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, paramsLength), paramsLength);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, count), r->count);
    zovtar_capture_put64(h + offsetof(ZovtarCaptureRecord, bytes), r->bytes);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, starts), r->starts);
    zovtar_capture_put32(h + offsetof(ZovtarCaptureRecord, spanMs), r->spanMs);
    if (fwrite(h, 1, sizeof h, w->file) != sizeof h ||
        (paramsLength && fwrite(params, 1, paramsLength, w->file) != paramsLength) ||
        (dataLength && fwrite(data, 1, dataLength, w->file) != dataLength) ||
        (length > used && fwrite(kZeros, 1, length - used, w->file) != length - used)) {
        snprintf(error, errorSize, "cannot write %s at offset %" PRIu64 ": %s", w->path, w->offset,
                 strerror(errno));
        return -1;
    }
    w->offset += length;
    return 0;
}

int CaptureFlush(CaptureWriter* w, char* error, size_t errorSize) {
    if (fflush(w->file) == 0) return 0;
    snprintf(error, errorSize, "cannot write %s at offset %" PRIu64 ": %s", w->path, w->offset,
             strerror(errno));
    return -1;
}

int CaptureClose(CaptureWriter* w, char* error, size_t errorSize) {
    if (!w->file) return 0;
    const int failed = fflush(w->file) != 0 || ferror(w->file);
    const int error1 = errno;
    const int closed = fclose(w->file) == 0;
    w->file = NULL;
    if (failed || !closed) {
        snprintf(error, errorSize, "cannot write %s: %s", w->path,
                 strerror(failed ? error1 : errno));
        return -1;
    }
    return 0;
}

/* Reads `length` bytes; the count read (short at the end of the file). */
static size_t ReadSome(CaptureReader* r, void* to, size_t length) {
    return fread(to, 1, length, r->file);
}

/* Skips `length` bytes; 0 when the file ends first. */
static int Skip(CaptureReader* r, uint32_t length) {
    uint8_t scrap[256];
    while (length) {
        const size_t take = length < sizeof scrap ? length : sizeof scrap;
        if (ReadSome(r, scrap, take) != take) return 0;
        length -= (uint32_t)take;
    }
    return 1;
}

int CaptureOpen(CaptureReader* r, FILE* file, const char* name, char* error, size_t errorSize) {
    memset(r, 0, sizeof *r);
    r->file = file;
    r->name = name;
    uint8_t h[kHeaderBytes];
    const size_t got = ReadSome(r, h, sizeof h);
    if (got >= ZOVTAR_CAPTURE_MAGIC_LENGTH &&
        memcmp(h, ZOVTAR_CAPTURE_MAGIC, ZOVTAR_CAPTURE_MAGIC_LENGTH) != 0) {
        snprintf(error, errorSize, "%s: not a capture of the bus (offset 0: no capture magic)",
                 name);
        return -1;
    }
    if (got < sizeof h) {
        snprintf(error, errorSize, "%s: cut short at offset %zu: the file header takes %d bytes",
                 name, got, kHeaderBytes);
        return -1;
    }
    const uint32_t version = zovtar_capture_get32(h + offsetof(ZovtarCaptureHeader, version));
    r->headerLength = zovtar_capture_get32(h + offsetof(ZovtarCaptureHeader, headerLength));
    r->recordHeaderLength =
        zovtar_capture_get32(h + offsetof(ZovtarCaptureHeader, recordHeaderLength));
    r->snapLength = zovtar_capture_get32(h + offsetof(ZovtarCaptureHeader, snapLength));
    r->startNs = zovtar_capture_get64(h + offsetof(ZovtarCaptureHeader, startNs));
    r->monitorId = zovtar_capture_get32(h + offsetof(ZovtarCaptureHeader, monitorId));
    if (version != ZOVTAR_CAPTURE_VERSION) {
        snprintf(error, errorSize,
                 "%s: capture format version %" PRIu32 " at offset 8; this reader takes version %d",
                 name, version, ZOVTAR_CAPTURE_VERSION);
        return -1;
    }
    if (r->headerLength < kHeaderBytes || r->headerLength > kHeaderMax ||
        r->recordHeaderLength < kRecordBytes || r->recordHeaderLength > kHeaderMax ||
        r->recordHeaderLength % 8) {
        snprintf(error, errorSize,
                 "%s: damaged file header at offset 12: header length %" PRIu32
                 ", record header length %" PRIu32,
                 name, r->headerLength, r->recordHeaderLength);
        return -1;
    }
    if (r->snapLength > CAPTURE_DATA_MAX) {
        snprintf(error, errorSize,
                 "%s: snap length %" PRIu32 " at offset 20: this reader takes at most %u bytes",
                 name, r->snapLength, (unsigned)CAPTURE_DATA_MAX);
        return -1;
    }
    if (!Skip(r, r->headerLength - kHeaderBytes)) {
        snprintf(error, errorSize,
                 "%s: cut short after offset %d, inside the file header of %" PRIu32 " bytes", name,
                 kHeaderBytes, r->headerLength);
        return -1;
    }
    r->offset = r->headerLength;
    return 0;
}

static int KnownKind(uint32_t kind) {
    switch (kind) {
        case ZOVTAR_CAPTURE_EVENT:
        case ZOVTAR_CAPTURE_DROPPED:
        case ZOVTAR_CAPTURE_STREAM:
        case ZOVTAR_CAPTURE_REQUEST:
        case ZOVTAR_CAPTURE_CANCEL:
        case ZOVTAR_CAPTURE_RELEASE:
        case ZOVTAR_CAPTURE_STREAM_STOP:
        case ZOVTAR_CAPTURE_PACKET:
            return 1;
        default:
            return 0;
    }
}

int CaptureNext(CaptureReader* r, MonitorRecord* record, uint8_t params[ZOVTAR_CAPTURE_PARAMS],
                int* hasParams, uint8_t* data, char* error, size_t errorSize) {
    for (;;) {
        const uint64_t at = r->offset;
        uint8_t h[kRecordBytes];
        const size_t got = ReadSome(r, h, sizeof h);
        if (got == 0 && feof(r->file)) return 0;
        if (got < sizeof h) {
            snprintf(error, errorSize,
                     "%s: cut short at offset %" PRIu64 ": %zu bytes of a %" PRIu32
                     "-byte record header",
                     r->name, at, got, r->recordHeaderLength);
            return -1;
        }
        const uint32_t length = zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, length));
        const uint32_t kind = zovtar_capture_get16(h + offsetof(ZovtarCaptureRecord, kind));
        const uint32_t via = h[offsetof(ZovtarCaptureRecord, via)];
        const uint32_t flags = h[offsetof(ZovtarCaptureRecord, flags)];
        const uint32_t payloadLength =
            zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, payloadLength));
        const uint32_t dataLength =
            zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, dataLength));
        const uint32_t paramsLength =
            zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, paramsLength));
        /* Each length alone first, so that their sum cannot overflow. */
        const char* fault = length % 8 || length < r->recordHeaderLength ? "bad record length"
                            : paramsLength != 0 && paramsLength != ZOVTAR_CAPTURE_PARAMS
                                ? "bad params length"
                            : dataLength > r->snapLength ? "more payload bytes than the snap length"
                            : dataLength > payloadLength ? "more payload bytes than the event had"
                            : (uint64_t)r->recordHeaderLength + paramsLength + dataLength > length
                                ? "record length shorter than its parts"
                            : (uint64_t)length > (uint64_t)r->recordHeaderLength +
                                                     ZOVTAR_CAPTURE_PARAMS + r->snapLength + 7
                                ? "record length beyond its largest parts"
                            : KnownKind(kind) && via != ZOVTAR_CAPTURE_VIA_WRITE &&
                                    via != ZOVTAR_CAPTURE_VIA_BROADCAST_OTHERS &&
                                    via != ZOVTAR_CAPTURE_VIA_BROADCAST_ALL
                                ? "bad via"
                                : NULL;
        if (fault) {
            snprintf(error, errorSize,
                     "%s: damaged record at offset %" PRIu64 ": %s (length %" PRIu32
                     ", kind %" PRIu32 ", params %" PRIu32 ", data %" PRIu32 ")",
                     r->name, at, fault, length, kind, paramsLength, dataLength);
            return -1;
        }
        const uint32_t rest = length - (uint32_t)sizeof h;
        if (!KnownKind(kind)) {
            /* A later kind: skipped by its length. */
            if (!Skip(r, rest)) goto cut;
            r->offset += length;
            continue;
        }
        if (!Skip(r, r->recordHeaderLength - (uint32_t)sizeof h)) goto cut;
        if (paramsLength && ReadSome(r, params, paramsLength) != paramsLength) goto cut;
        if (dataLength && ReadSome(r, data, dataLength) != dataLength) goto cut;
        if (!Skip(r, length - r->recordHeaderLength - paramsLength - dataLength)) goto cut;
        memset(record, 0, sizeof *record);
        record->length = (uint32_t)sizeof *record + dataLength;
        record->kind = kind;
        record->via = via | ((flags & ZOVTAR_CAPTURE_FLAG_EARLIER) ? MONITOR_VIA_EARLIER : 0);
        record->timeNs = zovtar_capture_get64(h + offsetof(ZovtarCaptureRecord, timeNs));
        record->source = zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, source));
        record->requestId = zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, requestId));
        record->categories = zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, categories));
        record->code = zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, code));
        record->payloadLength = payloadLength;
        record->dataLength = dataLength;
        record->count = zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, count));
        record->bytes = zovtar_capture_get64(h + offsetof(ZovtarCaptureRecord, bytes));
        record->starts = zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, starts));
        record->spanMs = zovtar_capture_get32(h + offsetof(ZovtarCaptureRecord, spanMs));
        *hasParams = paramsLength != 0;
        r->offset += length;
        return 1;
    cut:
        snprintf(error, errorSize,
                 "%s: cut short at offset %" PRIu64 ": the record there takes %" PRIu32 " bytes",
                 r->name, at, length);
        return -1;
    }
}
