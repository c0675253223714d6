/* zovtar-monitor --top: the monitor's TOP records, two at a time, as a table.
 *
 * Each record holds counts that only grow (the sampler's looks, the calls,
 * events and bytes); a table shows what moved between two records, about a
 * second apart, as shares of a thread's time and rates per second, beside
 * what holds now (payloads kept, workers busy, the queue, the heap).
 */
#define _GNU_SOURCE
#include "top.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "monitor_protocol.h"
#include "plugin/zovtar_plugin.h"
#include "text_escape.h"
#include "top_figures.h"
#include "top_reading.h"

static const char kProgram[] = "zovtar-monitor";

/* ---- What one plugin did between two readings ------------------------------ */

typedef struct PluginRow {
    double write, ioctl, load, open, close; /* shares of their thread's time; -1: unknown */
    double readWorkers;                     /* busy on average */
    double writeCalls, ioctlCalls;          /* per second */
} PluginRow;

static PluginRow RowOf(const Reading* a, const Reading* b, const ZovtarPluginFigures* now,
                       double seconds) {
    static const ZovtarPluginFigures kNone;
    const ZovtarPluginFigures* was = PluginIn(a, now->id);
    if (!was) was = &kNone;
    const uint64_t la = a->haveFigures ? a->core.looks : 0, lb = b->core.looks;
    PluginRow row;
    row.write = TopShare(was->deliveryLooks[ZOVTAR_ENTRY_INDEX_WRITE],
                         now->deliveryLooks[ZOVTAR_ENTRY_INDEX_WRITE], la, lb);
    row.ioctl = TopShare(was->deliveryLooks[ZOVTAR_ENTRY_INDEX_IOCTL],
                         now->deliveryLooks[ZOVTAR_ENTRY_INDEX_IOCTL], la, lb);
    row.load = TopShare(was->mainLooks[ZOVTAR_ENTRY_INDEX_LOAD],
                        now->mainLooks[ZOVTAR_ENTRY_INDEX_LOAD], la, lb);
    row.open = TopShare(was->mainLooks[ZOVTAR_ENTRY_INDEX_OPEN],
                        now->mainLooks[ZOVTAR_ENTRY_INDEX_OPEN], la, lb);
    row.close = TopShare(was->mainLooks[ZOVTAR_ENTRY_INDEX_CLOSE],
                         now->mainLooks[ZOVTAR_ENTRY_INDEX_CLOSE], la, lb);
    row.readWorkers = TopShare(was->workerLooks[ZOVTAR_ENTRY_INDEX_READ],
                               now->workerLooks[ZOVTAR_ENTRY_INDEX_READ], la, lb);
    static const MonitorTopPlugin kNoCalls;
    const MonitorTopPlugin* ca = CallsIn(a, now->id);
    const MonitorTopPlugin* cb = CallsIn(b, now->id);
    if (!ca) ca = &kNoCalls;
    if (!cb) cb = &kNoCalls;
    row.writeCalls = TopRate(ca->writeCalls, cb->writeCalls, seconds);
    row.ioctlCalls = TopRate(ca->ioctlCalls, cb->ioctlCalls, seconds);
    return row;
}

/* ---- Output ---------------------------------------------------------------- */

static void Put(void* context, const char* bytes, size_t length) {
    (void)context;
    fwrite(bytes, 1, length, stdout);
}

static void PrintName(const char* name, int json) {
    const size_t length = strnlen(name, sizeof(((ZovtarPluginFigures*)0)->file));
    if (json) putchar('"');
    TextEscape((const uint8_t*)name, length, json, Put, NULL);
    if (json) putchar('"');
}

static const char* ViaName(uint32_t via) {
    return via == MONITOR_VIA_BROADCAST_OTHERS ? "broadcast-others"
           : via == MONITOR_VIA_BROADCAST_ALL  ? "broadcast-all"
                                               : "write";
}

/* A share for JSON: a number, or null when it cannot be told. */
static void JsonShare(const char* name, double share) {
    if (share < 0)
        printf(",\"%s\":null", name);
    else
        printf(",\"%s\":%.6g", name, share);
}

static double Seconds(const Reading* a, const Reading* b) {
    if (a->haveFigures && b->haveFigures && b->core.timeNs > a->core.timeNs)
        return (double)(b->core.timeNs - a->core.timeNs) / 1e9;
    return b->wallNs > a->wallNs ? (double)(b->wallNs - a->wallNs) / 1e9 : 0.0;
}

static void PrintJson(const Reading* a, const Reading* b) {
    const double seconds = Seconds(a, b);
    const uint64_t looks =
        b->haveFigures ? b->core.looks - (a->haveFigures ? a->core.looks : 0) : 0;
    printf("{\"kind\":\"top\",\"time_ns\":\"%llu\",\"time_s\":%llu,\"time_nsec\":%u",
           (unsigned long long)b->wallNs, (unsigned long long)(b->wallNs / 1000000000u),
           (unsigned)(b->wallNs % 1000000000u));
    printf(",\"interval_s\":%.6f,\"looks\":%llu,\"look_hz\":%d,\"events\":%llu", seconds,
           (unsigned long long)looks, ZOVTAR_FIGURES_SAMPLE_HZ,
           (unsigned long long)(b->top.events - a->top.events));
    if (b->haveFigures) {
        const ZovtarCoreFigures* c = &b->core;
        fputs(",\"core\":{", stdout);
        if (b->top.queueDepth == ZOVTAR_FIGURES_NOT_READ)
            fputs("\"queue_depth\":null,\"queue_age_s\":null", stdout);
        else
            printf("\"queue_depth\":%u,\"queue_age_s\":%.3f", b->top.queueDepth,
                   c->timeNs > b->top.depthTimeNs ? (double)(c->timeNs - b->top.depthTimeNs) / 1e9
                                                  : 0.0);
        printf(
            ",\"heap_bytes\":%llu,\"heap_limit\":%llu,\"cache_bytes\":%llu,\"throttling\":%s,"
            "\"episodes\":%u",
            (unsigned long long)c->heapBytes, (unsigned long long)c->heapLimit,
            (unsigned long long)c->cacheBytes, c->throttling ? "true" : "false", c->episodes);
        if (c->episodeSinceNs)
            printf(",\"episode_s\":%.3f", (double)(c->timeNs - c->episodeSinceNs) / 1e9);
        else
            fputs(",\"episode_s\":null", stdout);
        putchar('}');
    } else {
        fputs(",\"core\":null", stdout);
    }
    fputs(",\"plugins\":[", stdout);
    for (uint32_t i = 0; b->haveFigures && i < b->core.pluginCount; ++i) {
        const ZovtarPluginFigures* p = &b->plugins[i];
        const PluginRow row = RowOf(a, b, p, seconds);
        printf("%s{\"file\":", i ? "," : "");
        PrintName(p->file, 1);
        printf(",\"id\":%u", p->id);
        JsonShare("write_share", row.write);
        JsonShare("ioctl_share", row.ioctl);
        JsonShare("load_share", row.load);
        JsonShare("open_share", row.open);
        JsonShare("close_share", row.close);
        JsonShare("read_workers", row.readWorkers);
        printf(",\"write_calls_per_s\":%.6g,\"ioctl_calls_per_s\":%.6g,\"calls_per_s\":%.6g",
               row.writeCalls, row.ioctlCalls, row.writeCalls + row.ioctlCalls);
        printf(
            ",\"held_payloads\":%u,\"held_bytes\":%llu,\"read_busy\":%u,\"ioctl_busy\":%u,"
            "\"load_ms\":%u,\"open_ms\":%u,\"open_code\":%d}",
            p->heldPayloads, (unsigned long long)p->heldBytes, p->readBusy, p->ioctlBusy, p->loadMs,
            p->openMs, p->openCode);
    }
    fputs("],\"sources\":[", stdout);
    for (uint32_t i = 0; i < b->top.sourceCount; ++i) {
        const MonitorTopSource* s = &b->seen[i];
        static const MonitorTopSource kNone;
        const MonitorTopSource* was = SeenIn(a, s->source, s->via);
        if (!was) was = &kNone;
        printf("%s{\"source\":", i ? "," : "");
        if (s->via == MONITOR_VIA_WRITE)
            printf("%u", s->source);
        else
            fputs("null", stdout);
        printf(",\"via\":\"%s\",\"events_per_s\":%.6g,\"bytes_per_s\":%.6g", ViaName(s->via),
               TopRate(was->events, s->events, seconds), TopRate(was->bytes, s->bytes, seconds));
        const ZovtarSourceFigures* r = s->via == MONITOR_VIA_WRITE ? RefusedIn(b, s->source) : NULL;
        if (r)
            printf(
                ",\"refused\":{\"not_started\":%llu,\"ended\":%llu,\"throttled\":%llu,"
                "\"no_memory\":%llu}}",
                (unsigned long long)r->refused[0], (unsigned long long)r->refused[1],
                (unsigned long long)r->refused[2], (unsigned long long)r->refused[3]);
        else
            fputs(",\"refused\":{\"not_started\":0,\"ended\":0,\"throttled\":0,\"no_memory\":0}}",
                  stdout);
    }
    /* Sources that only had stream data refused, and never got an event through. */
    for (uint32_t i = 0; b->haveFigures && i < b->core.sourceCount; ++i) {
        const ZovtarSourceFigures* r = &b->sources[i];
        if (SeenIn(b, r->source, MONITOR_VIA_WRITE)) continue;
        printf(
            "%s{\"source\":%u,\"via\":\"write\",\"events_per_s\":0,\"bytes_per_s\":0,"
            "\"refused\":{\"not_started\":%llu,\"ended\":%llu,\"throttled\":%llu,"
            "\"no_memory\":%llu}}",
            b->top.sourceCount || i ? "," : "", r->source, (unsigned long long)r->refused[0],
            (unsigned long long)r->refused[1], (unsigned long long)r->refused[2],
            (unsigned long long)r->refused[3]);
    }
    fputs("]}\n", stdout);
}

static void Percent(double share) {
    if (share < 0)
        printf(" %6s", "-");
    else
        printf(" %6.1f", share * 100.0);
}

static void PrintText(const Reading* a, const Reading* b, int clear) {
    const double seconds = Seconds(a, b);
    if (clear) fputs("\033[H\033[2J", stdout);
    const time_t wall = (time_t)(b->wallNs / 1000000000u);
    struct tm local;
    localtime_r(&wall, &local);
    const uint64_t looks =
        b->haveFigures ? b->core.looks - (a->haveFigures ? a->core.looks : 0) : 0;
    printf(
        "zovtar top %02d:%02d:%02d  over %.2f s: %llu looks at the core's threads "
        "(a statistical profile, about %d a second), %llu events\n",
        local.tm_hour, local.tm_min, local.tm_sec, seconds, (unsigned long long)looks,
        ZOVTAR_FIGURES_SAMPLE_HZ, (unsigned long long)(b->top.events - a->top.events));
    if (!b->haveFigures) {
        puts("the daemon exports no figures: only the events' counts are shown");
    } else {
        const ZovtarCoreFigures* c = &b->core;
        fputs("core: queue ", stdout);
        if (b->top.queueDepth == ZOVTAR_FIGURES_NOT_READ)
            fputs("-", stdout);
        else
            printf("%u", b->top.queueDepth);
        if (c->heapBytes)
            printf(", heap %.1f MiB of %.1f MiB", (double)c->heapBytes / 1048576.0,
                   (double)c->heapLimit / 1048576.0);
        else
            fputs(", heap not read", stdout);
        printf(", payload caches %.1f KiB, throttling %s", (double)c->cacheBytes / 1024.0,
               c->throttling ? "ON" : "off");
        if (c->episodeSinceNs)
            printf(" (episode %u for %.0f s)", c->episodes,
                   (double)(c->timeNs - c->episodeSinceNs) / 1e9);
        else
            printf(" (%u episodes)", c->episodes);
        putchar('\n');
    }
    printf("\n%-24s %10s %6s %6s %6s %9s %6s %9s %5s %7s %7s\n", "PLUGIN", "ID", "WRITE%", "IOCTL%",
           "MAIN%", "CALLS/s", "HELD", "HELD-KiB", "READ", "LOAD-ms", "OPEN-ms");
    for (uint32_t i = 0; b->haveFigures && i < b->core.pluginCount; ++i) {
        const ZovtarPluginFigures* p = &b->plugins[i];
        const PluginRow row = RowOf(a, b, p, seconds);
        const size_t length = strnlen(p->file, sizeof p->file);
        TextEscape((const uint8_t*)p->file, length < 24 ? length : 24, 0, Put, NULL);
        printf("%*s 0x%08X", length < 24 ? (int)(24 - length) : 0, "", p->id);
        Percent(row.write);
        Percent(row.ioctl);
        Percent(row.load < 0 ? -1.0 : row.load + row.open + row.close);
        printf(" %9.1f %6u %9.1f %5u %7u %7u\n", row.writeCalls + row.ioctlCalls, p->heldPayloads,
               (double)p->heldBytes / 1024.0, p->readBusy, p->loadMs, p->openMs);
    }
    printf("\n%-18s %10s %10s  %s\n", "SOURCE", "EVENTS/s", "KiB/s",
           "STREAM DATA REFUSED (not started/ended/throttled/no memory)");
    for (uint32_t i = 0; i < b->top.sourceCount; ++i) {
        const MonitorTopSource* s = &b->seen[i];
        static const MonitorTopSource kNone;
        const MonitorTopSource* was = SeenIn(a, s->source, s->via);
        if (!was) was = &kNone;
        if (s->via == MONITOR_VIA_WRITE)
            printf("0x%08X%8s", s->source, "");
        else
            printf("%-18s", ViaName(s->via));
        printf(" %10.1f %10.1f", TopRate(was->events, s->events, seconds),
               TopRate(was->bytes, s->bytes, seconds) / 1024.0);
        const ZovtarSourceFigures* r = s->via == MONITOR_VIA_WRITE ? RefusedIn(b, s->source) : NULL;
        if (r)
            printf("  %llu/%llu/%llu/%llu", (unsigned long long)r->refused[0],
                   (unsigned long long)r->refused[1], (unsigned long long)r->refused[2],
                   (unsigned long long)r->refused[3]);
        putchar('\n');
    }
    for (uint32_t i = 0; b->haveFigures && i < b->core.sourceCount; ++i) {
        const ZovtarSourceFigures* r = &b->sources[i];
        if (SeenIn(b, r->source, MONITOR_VIA_WRITE)) continue;
        printf("0x%08X%8s %10.1f %10.1f  %llu/%llu/%llu/%llu\n", r->source, "", 0.0, 0.0,
               (unsigned long long)r->refused[0], (unsigned long long)r->refused[1],
               (unsigned long long)r->refused[2], (unsigned long long)r->refused[3]);
    }
}

/* ---- The connection ---------------------------------------------------------- */

static int ReadAll(int fd, void* to, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = read(fd, (uint8_t*)to + got, length - got);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += (size_t)n;
    }
    return 1;
}

int RunTop(int fd, const char* path, int json, int once) {
    const MonitorRecord want = {.length = sizeof want, .kind = MONITOR_RECORD_TOP};
    if (send(fd, &want, sizeof want, MSG_NOSIGNAL) != (ssize_t)sizeof want) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, path, strerror(errno));
        return 1;
    }
    const int clear = !json && !once && isatty(STDOUT_FILENO);
    static uint8_t data[64 * 1024];
    Reading last;
    int haveLast = 0;
    for (int first = 1;; first = 0) {
        MonitorRecord r;
        const int got = ReadAll(fd, &r, sizeof r);
        if (got == 0) {
            fprintf(stderr, "%s: the daemon closed %s\n", kProgram, path);
            if (haveLast) ReadingClear(&last);
            return once ? 1 : 0;
        }
        const uint32_t rest = r.length - (uint32_t)sizeof r;
        if (got < 0 || r.length < sizeof r || rest > sizeof data || r.dataLength > rest ||
            ReadAll(fd, data, rest) != 1) {
            fprintf(stderr, "%s: %s: %s\n", kProgram, path,
                    got < 0 ? strerror(errno) : "not a monitor record");
            return 1;
        }
        if (first) {
            if (r.kind != MONITOR_RECORD_HELLO || r.code != MONITOR_PROTOCOL_MAGIC ||
                r.requestId != MONITOR_PROTOCOL_VERSION) {
                fprintf(stderr, "%s: %s is not a monitor of protocol %d\n", kProgram, path,
                        MONITOR_PROTOCOL_VERSION);
                return 1;
            }
            if (!json && !clear) printf("# connected to %s (monitor 0x%08X)\n", path, r.source);
            if (json) {
                fputs("{\"kind\":\"connected\",\"socket\":", stdout);
                putchar('"');
                TextEscape((const uint8_t*)path, strlen(path), 1, Put, NULL);
                printf("\",\"monitor\":%u}\n", r.source);
            }
            continue;
        }
        if (r.kind != MONITOR_RECORD_TOP) continue; /* events sent before it took the request */
        Reading now;
        if (!ReadingParse(&r, data, &now)) {
            ReadingClear(&now);
            fprintf(stderr, "%s: %s: a TOP record that does not hold together\n", kProgram, path);
            return 1;
        }
        if (haveLast) {
            if (json)
                PrintJson(&last, &now);
            else
                PrintText(&last, &now, clear);
            ReadingClear(&last);
            if (once) {
                ReadingClear(&now);
                return 0;
            }
        }
        last = now;
        haveLast = 1;
    }
}
