// The capture reader of zovtar-monitor (tools/monitor/capture.c) over any
// bytes: it never reads past what it was given or into more room than it
// has, every fault names the file and an offset, and what it reads from a
// file is what the writer writes again, read back the same.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include "capture.h"
}

namespace {

struct Read {
    MonitorRecord record;
    bool hasParams;
    std::string params, data;
};

constexpr const char* kName = "fuzz.cap";
constexpr int kMost = 4096;  // records read at most from one input

// Every record of `file` up to its end or its first fault; false on a
// fault. *opened: the file header was good.
bool ReadAll(FILE* file, CaptureReader* reader, std::vector<Read>* records, bool* opened) {
    char error[512];
    *opened = false;
    if (CaptureOpen(reader, file, kName, error, sizeof error) != 0) {
        if (!strstr(error, kName) || !strstr(error, "offset")) abort();
        return false;
    }
    *opened = true;
    static uint8_t data[CAPTURE_DATA_MAX];
    uint8_t params[ZOVTAR_CAPTURE_PARAMS];
    for (int i = 0; i < kMost; ++i) {
        const uint64_t before = reader->offset;
        Read r{};
        int hasParams = 0;
        const int got =
            CaptureNext(reader, &r.record, params, &hasParams, data, error, sizeof error);
        if (got == 0) return true;
        if (got < 0) {
            if (!strstr(error, kName) || !strstr(error, "offset")) abort();
            return false;
        }
        if (reader->offset <= before || r.record.dataLength > CAPTURE_DATA_MAX ||
            r.record.dataLength > r.record.payloadLength ||
            r.record.dataLength > reader->snapLength)
            abort();
        r.hasParams = hasParams != 0;
        if (hasParams) r.params.assign(reinterpret_cast<char*>(params), sizeof params);
        r.data.assign(reinterpret_cast<char*>(data), r.record.dataLength);
        records->push_back(r);
    }
    return true;
}

bool Same(const Read& a, const Read& b) {
    const MonitorRecord &x = a.record, &y = b.record;
    return x.kind == y.kind && x.via == y.via && x.timeNs == y.timeNs && x.source == y.source &&
           x.requestId == y.requestId && x.categories == y.categories && x.code == y.code &&
           x.payloadLength == y.payloadLength && x.dataLength == y.dataLength &&
           x.count == y.count && x.bytes == y.bytes && x.starts == y.starts &&
           x.spanMs == y.spanMs && a.hasParams == b.hasParams && a.params == b.params &&
           a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // A copy of its own, so that a read past the end is one past this block.
    std::vector<uint8_t> input(bytes, bytes + size);
    FILE* file = fmemopen(size ? input.data() : nullptr, size, "rb");
    if (!file) return 0;
    CaptureReader reader;
    std::vector<Read> records;
    bool opened = false;
    ReadAll(file, &reader, &records, &opened);
    fclose(file);
    if (!opened) return 0;  // no header to write again

    // What was read, written again and read back: the same records.
    char* written = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&written, &length);
    if (!out) return 0;
    CaptureWriter writer;
    char error[512];
    if (CaptureBegin(&writer, out, kName, reader.snapLength, reader.monitorId, reader.startNs,
                     error, sizeof error) != 0)
        abort();
    for (const Read& r : records) {
        MonitorRecord record = r.record;
        if (CaptureWrite(&writer, &record,
                         r.hasParams ? reinterpret_cast<const uint8_t*>(r.params.data()) : nullptr,
                         reinterpret_cast<const uint8_t*>(r.data.data()), error, sizeof error) != 0)
            abort();
    }
    if (CaptureClose(&writer, error, sizeof error) != 0) abort();
    FILE* again = fmemopen(written, length, "rb");
    if (!again) abort();
    CaptureReader second;
    std::vector<Read> back;
    bool reopened = false;
    if (!ReadAll(again, &second, &back, &reopened) || back.size() != records.size()) abort();
    for (size_t i = 0; i < back.size(); ++i)
        if (!Same(back[i], records[i])) abort();
    if (second.snapLength != reader.snapLength || second.monitorId != reader.monitorId ||
        second.startNs != reader.startNs)
        abort();
    fclose(again);
    free(written);
    return 0;
}
