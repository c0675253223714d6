// Replay of a capture of the bus into the plugin: each record read by the capture format's own
// word functions and delivered as the core delivered it on the machine it came from.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "capture/zovtar_capture.h"
#include "harness/Harness.h"

namespace zh {

namespace {

// Closes the file at the end of the replay.
struct File {
    FILE* file;
    ~File() {
        if (file) fclose(file);
    }
};

// Reads exactly `length` bytes; false at the end of the file or on an error.
bool ReadAll(FILE* file, void* into, size_t length) {
    return length == 0 || fread(into, 1, length, file) == length;
}

void Say(ZhReplay& report, const std::string& text) {
    snprintf(report.error, sizeof report.error, "%s", text.c_str());
}

}  // namespace

int Harness::Replay(const char* path, ZhReplay& report) {
    memset(&report, 0, sizeof report);
    if (m_stage != Stage::kOpen) return ZH_MISUSE;
    const std::string name = path ? path : "";
    File in{fopen(name.c_str(), "rb")};
    if (!in.file) {
        Say(report, "cannot open the capture " + name + ": " + strerror(errno));
        return ZH_REFUSED;
    }
    uint8_t header[sizeof(ZovtarCaptureHeader)];
    if (!ReadAll(in.file, header, sizeof header) ||
        memcmp(header, ZOVTAR_CAPTURE_MAGIC, ZOVTAR_CAPTURE_MAGIC_LENGTH) != 0) {
        Say(report, name + " is not a capture of the bus (no capture header at offset 0)");
        return ZH_REFUSED;
    }
    const uint32_t version = zovtar_capture_get32(header + 8);
    const uint32_t headerLength = zovtar_capture_get32(header + 12);
    const uint32_t recordHeaderLength = zovtar_capture_get32(header + 16);
    if (version != ZOVTAR_CAPTURE_VERSION) {
        Say(report, name + " is a capture of version " + std::to_string(version) +
                        "; this harness reads version " + std::to_string(ZOVTAR_CAPTURE_VERSION));
        return ZH_REFUSED;
    }
    if (headerLength < sizeof(ZovtarCaptureHeader) ||
        recordHeaderLength < sizeof(ZovtarCaptureRecord)) {
        Say(report, name + ": header lengths " + std::to_string(headerLength) + " and " +
                        std::to_string(recordHeaderLength) + " are shorter than the format's");
        return ZH_REFUSED;
    }
    uint64_t offset = headerLength;
    if (fseek(in.file, static_cast<long>(headerLength), SEEK_SET) != 0) {
        Say(report,
            name + ": cannot seek to the first record at offset " + std::to_string(headerLength));
        return ZH_REFUSED;
    }
    std::vector<uint8_t> record;
    for (;;) {
        uint8_t first[4];
        const size_t got = fread(first, 1, sizeof first, in.file);
        if (got == 0) return ZH_OK;  // The end, after a whole record.
        const uint32_t length = got == sizeof first ? zovtar_capture_get32(first) : 0;
        if (got == sizeof first && length < recordHeaderLength) {
            Say(report, name + ": the record at offset " + std::to_string(offset) + " has length " +
                            std::to_string(length) + ", shorter than its header");
            return ZH_REFUSED;
        }
        record.resize(length > 4 ? length : 4);
        memcpy(record.data(), first, sizeof first);
        if (got != sizeof first || !ReadAll(in.file, record.data() + 4, length - 4)) {
            report.truncated = 1;
            Say(report, name + ": the record at offset " + std::to_string(offset) +
                            " is cut short; the records before it were replayed");
            return ZH_OK;
        }
        const uint8_t* r = record.data();
        const uint16_t kind = zovtar_capture_get16(r + 4);
        const uint8_t via = r[6];
        const uint32_t dataLength = zovtar_capture_get32(r + 36);
        const uint32_t paramsLength = zovtar_capture_get32(r + 40);
        if (static_cast<uint64_t>(recordHeaderLength) + paramsLength + dataLength > length) {
            Say(report, name + ": the record at offset " + std::to_string(offset) +
                            " holds more than its length");
            return ZH_REFUSED;
        }
        ++report.records;
        offset += length;
        PluginEvent event =
            ZOVTAR_PLUGIN_EVENT_INIT(zovtar_capture_get32(r + 16), zovtar_capture_get32(r + 24),
                                     zovtar_capture_get32(r + 28));
        event.requestId = zovtar_capture_get32(r + 20);
        const uint32_t payloadLength = zovtar_capture_get32(r + 32);
        if (paramsLength == ZOVTAR_CAPTURE_PARAMS)
            memcpy(event.params, r + recordHeaderLength, sizeof event.params);
        event.payload = dataLength ? r + recordHeaderLength + paramsLength : nullptr;
        event.payloadLength = dataLength;
        switch (kind) {
            case ZOVTAR_CAPTURE_EVENT:
            case ZOVTAR_CAPTURE_PACKET:
                if (via == ZOVTAR_CAPTURE_VIA_BROADCAST_OTHERS ||
                    via == ZOVTAR_CAPTURE_VIA_BROADCAST_ALL) {
                    // The capture does not know who broadcast it.
                    event.source = ZOVTAR_CORE_ID;
                    event.categories = via == ZOVTAR_CAPTURE_VIA_BROADCAST_ALL
                                           ? EVENT_BROADCAST_ALL
                                           : EVENT_BROADCAST_OTHERS;
                } else if (event.source == m_descriptor.id) {
                    ++report.own;
                    continue;
                }
                break;
            case ZOVTAR_CAPTURE_REQUEST:
                event.source = 0;
                break;
            case ZOVTAR_CAPTURE_CANCEL:
                event.source = 0;
                event.categories = EVENT_CANCEL;
                break;
            case ZOVTAR_CAPTURE_DROPPED:
                report.dropped += zovtar_capture_get32(r + 44);
                ++report.skipped;
                continue;
            default:
                ++report.skipped;
                continue;
        }
        if (dataLength < payloadLength) ++report.cut;
        SetTime(zovtar_capture_get64(r + 8));
        if (Deliver(event, nullptr) == ZH_CALL_REFUSED) {
            Say(report, name + ": the harness stopped taking events at the record at offset " +
                            std::to_string(offset - length));
            return ZH_MISUSE;
        }
        ++report.delivered;
    }
}

}  // namespace zh

extern "C" int zh_replay(ZovtarHarness* h, const char* path, ZhReplay* report) {
    ZhReplay ignored;
    return zh::HarnessOf(h)->Replay(path, report ? *report : ignored);
}
