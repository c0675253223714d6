/* Capture files for zovtar-monitor: monitor records written to and read from
 * the file format of capture/zovtar_capture.h. */
#ifndef ZOVTAR_MONITOR_CAPTURE_H
#define ZOVTAR_MONITOR_CAPTURE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "capture/zovtar_capture.h"
#include "monitor_protocol.h"

/* Payload bytes a record of a capture holds at most for this reader: what
 * the monitor sends at most. */
#define CAPTURE_DATA_MAX MONITOR_DATA_MAX

typedef struct CaptureWriter {
    FILE* file;
    const char* path;
    uint32_t snapLength;
    uint64_t offset; /* bytes written so far */
} CaptureWriter;

/* Creates `path` (replacing a file there) and writes the file header. 0 on
 * success; -1 with the reason in `error`, naming the file. */
int CaptureCreate(CaptureWriter* w, const char* path, uint32_t snapLength, uint32_t monitorId,
                  uint64_t startNs, char* error, size_t errorSize);

/* The same on a file already open (named `path` in errors), which it then
 * owns: CaptureClose closes it. */
int CaptureBegin(CaptureWriter* w, FILE* file, const char* path, uint32_t snapLength,
                 uint32_t monitorId, uint64_t startNs, char* error, size_t errorSize);

/* One record: `r` as the monitor sent it, `params` its params or null, and
 * `data` its payload bytes (r->dataLength of them, params not counted), cut
 * at the snap length. 0 on success; -1 with the reason in `error`. */
int CaptureWrite(CaptureWriter* w, const MonitorRecord* r, const uint8_t* params,
                 const uint8_t* data, char* error, size_t errorSize);

/* Hands what was written to the system; 0 on success, -1 with the reason. */
int CaptureFlush(CaptureWriter* w, char* error, size_t errorSize);

/* Flushes and closes the file; 0 on success, -1 with the reason. */
int CaptureClose(CaptureWriter* w, char* error, size_t errorSize);

typedef struct CaptureReader {
    FILE* file;
    const char* name;
    uint64_t offset; /* of the next record */
    uint32_t headerLength, recordHeaderLength, snapLength, monitorId;
    uint64_t startNs;
} CaptureReader;

/* Reads the file header of `file` (named `name` in errors). 0 on success;
 * -1 with the reason in `error`, naming the file and the offset. */
int CaptureOpen(CaptureReader* r, FILE* file, const char* name, char* error, size_t errorSize);

/* The next record as a monitor record: its fields into `record` (via with
 * MONITOR_VIA_EARLIER for an earlier event, never MONITOR_VIA_PARAMS;
 * dataLength: the payload bytes alone), its params into `params` when
 * *hasParams is set, its payload bytes into `data` (CAPTURE_DATA_MAX bytes
 * of room). Records of kinds this reader does not know are skipped.
 * 1: a record; 0: the end of the file after a whole record; -1: a damaged or
 * cut file, the reason in `error`, naming the file and the offset. */
int CaptureNext(CaptureReader* r, MonitorRecord* record, uint8_t params[ZOVTAR_CAPTURE_PARAMS],
                int* hasParams, uint8_t* data, char* error, size_t errorSize);

#endif /* ZOVTAR_MONITOR_CAPTURE_H */
