/* zovtar-monitor: prints what moves on the bus of a running daemon, as the
 * monitor plugin (monitor.so) sends it, one line per event.
 *
 * Stream data arrives already summed per source and code, once a second.
 * Broadcasts reach plugins through IOCTL with their payload alone, so their
 * source, code and request id are unknown here and shown as "?". Requests,
 * cancels and releases, which reach no Write, come from the core's bus
 * watcher through the plugin.
 *
 * --record FILE writes what arrives into a capture file (capture.c) instead
 * of printing it, every stream-data event in full among it; --read FILE
 * prints a capture as the live monitor would have.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "Version.h"
#include "capture.h"
#include "monitor_protocol.h"
#include "plugin/zovtar_plugin.h"
#include "text_escape.h"
#include "top.h"

/* Connects to the monitor's Unix socket, reads its stream of records and prints those that pass
   the filters as text or JSON lines. main parses the options, connects, and then loops: a
   fixed-size MonitorRecord header is read first, then as many further bytes as its length field
   announces. The first record must be a hello with the expected magic and version; later ones go
   by kind to the Print functions, events and streams only after Wanted agrees. Exit status is 2
   for bad arguments, 1 when connecting or reading fails, and 0 when the daemon closes the
   connection. */
static const char kProgram[] = "zovtar-monitor";

typedef struct Options {
    const char* socketPath;
    int json;
    int top, once;
    uint32_t categoryMask; /* 0: any */
    int haveCode, haveSource;
    uint32_t code, source;
    const char* recordPath; /* --record */
    const char* readPath;   /* --read */
    uint32_t snapLength;    /* --snaplen */
} Options;

/* Serves both ways: ParseCategories looks names up here and PrintCategoryNames prints from it, so
   a name seen in the output can be given to --category. The order of entries is the order in which
   names are printed. */
static const struct {
    const char* name;
    uint32_t bit;
} kCategoryNames[] = {
    {"cat0", EVENT_CATEGORY_0},
    {"cat1", EVENT_CATEGORY_1},
    {"cat2", EVENT_CATEGORY_2},
    {"cat3", EVENT_CATEGORY_3},
    {"cat4", EVENT_CATEGORY_4},
    {"cat5", EVENT_CATEGORY_5},
    {"cat6", EVENT_CATEGORY_6},
    {"cat7", EVENT_CATEGORY_7},
    {"broadcast-others", EVENT_BROADCAST_OTHERS},
    {"release", EVENT_RELEASE},
    {"cat8", EVENT_CATEGORY_8},
    {"broadcast-all", EVENT_BROADCAST_ALL},
    {"cancel", EVENT_CANCEL},
};
enum { kCategoryCount = sizeof kCategoryNames / sizeof kCategoryNames[0] };

static void Usage(FILE* out) {
    fprintf(out,
            "Usage: %s [OPTION]...\n"
            "Print the events on the bus of a running Zovtar daemon, one line each.\n"
            "The daemon must have monitor.so in its plugin folder.\n"
            "\n"
            "  --socket PATH       the monitor's socket (default: $%s, or\n"
            "                      %s/%s as root, $XDG_RUNTIME_DIR/%s otherwise)\n"
            "  --category LIST     only events with one of these category bits: names\n"
            "                      (cat0..cat8, broadcast-others, broadcast-all) or\n"
            "                      numbers, separated by commas\n"
            "  --code N            only events with this code\n"
            "  --source N          only events from this source (ModuleId)\n"
            "  --json              one JSON object per line\n"
            "  --record FILE       write what moves on the bus into a capture FILE\n"
            "                      (every stream-data event in full too) until the\n"
            "                      daemon stops or SIGINT/SIGTERM; print nothing else\n"
            "  --snaplen BYTES     payload bytes kept per event in a capture (%u,\n"
            "                      the most)\n"
            "  --read FILE         print a capture as the live monitor would\n"
            "  --top               a table of what each plugin costs the bus, once a\n"
            "                      second, instead of the events\n"
            "  --once              with --top: one table (after about a second), then exit\n"
            "  --help              show this help and exit\n"
            "  --version           show the version and exit\n"
            "\n"
            "Stream data is summed per source and code and shown once a second.\n"
            "Broadcasts carry no source or code; --code and --source leave them out.\n",
            kProgram, MONITOR_SOCKET_ENV, MONITOR_ROOT_RUNTIME_DIR, MONITOR_SOCKET_NAME,
            MONITOR_SOCKET_NAME, (unsigned)MONITOR_DATA_MAX);
}

/* Base 0 lets strtoull accept decimal, 0x hexadecimal and 0 octal, so "0x10" is 16 and "010" is 8.
   On failure *value is left alone. */
static int ParseNumber(const char* text, uint32_t* value) {
    char* end;
    errno = 0;
    const unsigned long long n = strtoull(text, &end, 0);
    /* end == text catches input without digits and *end catches trailing characters. The minus
       sign needs its own test because strtoull accepts it and wraps the result:
       "-18446744073709551615" would come out as 1. */
    if (errno || end == text || *end || n > 0xFFFFFFFFull || *text == '-') return 0;
    *value = (uint32_t)n;
    return 1;
}

/* Adds bits to *mask without clearing it, so several --category options combine. For "cat1,0x4"
   the first word is found in the table and the second goes through ParseNumber. The mask may have
   been changed even when 0 is returned. */
static int ParseCategories(const char* text, uint32_t* mask) {
    /* strtok_r writes terminators into the text it splits, so it works on a copy and the caller
       can still print the argument whole. */
    char* copy = strdup(text);
    if (!copy) return 0;
    int ok = 1;
    char* save = NULL;
    for (char* word = strtok_r(copy, ",", &save); word && ok; word = strtok_r(NULL, ",", &save)) {
        uint32_t bits = 0;
        for (int i = 0; i < kCategoryCount; ++i)
            if (strcmp(word, kCategoryNames[i].name) == 0) bits = kCategoryNames[i].bit;
        if (!bits && !ParseNumber(word, &bits)) ok = 0;
        *mask |= bits;
    }
    free(copy);
    /* An empty mask is refused because a mask of 0 would mean "any" to Wanted, the opposite of a
       filter that names no bit. */
    return ok && *mask;
}

/* The result is either the environment's own string or buffer, so buffer must live as long as the
   result is used. NULL means that no runtime directory is known. */
static const char* DefaultSocket(char* buffer, size_t size) {
    const char* given = getenv(MONITOR_SOCKET_ENV);
    if (given && *given) return given;
    const char* dir = geteuid() == 0 ? MONITOR_ROOT_RUNTIME_DIR : getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return NULL;
    snprintf(buffer, size, "%s/%s", dir, MONITOR_SOCKET_NAME);
    return buffer;
}

/* ---- Formatting ----------------------------------------------------------- */

static void PrintTime(uint64_t ns) {
    /* Splits nanoseconds into whole seconds and microseconds: 1500000000 gives second 1 and the
       fraction .500000. The time of day is in the local time zone, while the JSON output keeps the
       raw nanoseconds. */
    const time_t seconds = (time_t)(ns / 1000000000u);
    struct tm local;
    localtime_r(&seconds, &local);
    printf("%02d:%02d:%02d.%06u", local.tm_hour, local.tm_min, local.tm_sec,
           (unsigned)(ns % 1000000000u / 1000u));
}

/* The names of the bits in `categories`, separated by commas (text) or as the
 * strings of a JSON array; a bit without a name as its hex number. */
static void PrintCategoryNames(uint32_t categories, int json) {
    const char* quote = json ? "\"" : "";
    int first = 1;
    if (json) putchar('[');
    for (int i = 0; i < kCategoryCount; ++i) {
        if (!(categories & kCategoryNames[i].bit)) continue;
        printf("%s%s%s%s", first ? "" : ",", quote, kCategoryNames[i].name, quote);
        first = 0;
        categories &= ~kCategoryNames[i].bit;
    }
    if (categories) printf("%s%s0x%X%s", first ? "" : ",", quote, categories, quote);
    if (json) putchar(']');
}

static void PutStdout(void* context, const char* bytes, size_t length) {
    (void)context;
    fwrite(bytes, 1, length, stdout);
}

/* Text in quotes, escaped as text_escape.h says: valid UTF-8 with no control
 * left, in JSON and text alike. */
static void PrintQuoted(const uint8_t* data, uint32_t length, int json) {
    putchar('"');
    TextEscape(data, length, json, PutStdout, NULL);
    putchar('"');
}

/* A time in nanoseconds for JSON: as a decimal string (exact, as no double
 * holds it), and as whole seconds and nanoseconds, numbers a double holds
 * exactly. */
static void PrintJsonTime(uint64_t ns) {
    printf("\"time_ns\":\"%llu\",\"time_s\":%llu,\"time_nsec\":%u", (unsigned long long)ns,
           (unsigned long long)(ns / 1000000000u), (unsigned)(ns % 1000000000u));
}

static void PrintHex(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) printf("%02x", data[i]);
}

/* Whether the payload is shown as text: always for the core's texts and
 * documents, otherwise when its bytes are text. */
static int IsText(const MonitorRecord* r, const uint8_t* data) {
    if (r->kind == MONITOR_RECORD_EVENT && (r->via & MONITOR_VIA_MASK) == MONITOR_VIA_WRITE &&
        (r->code == EVENT_CODE_CORE_TEXT || r->code == EVENT_CODE_CORE_DOCUMENT))
        return 1;
    for (uint32_t i = 0; i < r->dataLength; ++i)
        if ((data[i] < 0x20 && data[i] != '\n' && data[i] != '\t' && data[i] != '\r') ||
            data[i] == 0x7F)
            return 0;
    return 1;
}

enum { kHexShown = 32 };

/* An event, a reply (an event with a request id) or a request; one kept from
 * before the client connected is marked "earlier". */
static void PrintEvent(const MonitorRecord* r, const uint8_t* data, int json) {
    const uint32_t via = r->via & MONITOR_VIA_MASK;
    const int earlier = (r->via & MONITOR_VIA_EARLIER) != 0;
    const int request = r->kind == MONITOR_RECORD_REQUEST;
    const int broadcast = !request && via != MONITOR_VIA_WRITE;
    const char* kind = request ? "request" : !broadcast && r->requestId ? "reply" : "event";
    const int text = r->dataLength && IsText(r, data);
    const uint32_t shown =
        text ? r->dataLength : (r->dataLength < kHexShown ? r->dataLength : kHexShown);
    if (json) {
        printf("{\"kind\":\"%s\",", kind);
        PrintJsonTime(r->timeNs);
        printf(",\"earlier\":%s", earlier ? "true" : "false");
        printf(",\"via\":\"%s\"", request                               ? "read"
                                  : via == MONITOR_VIA_WRITE            ? "write"
                                  : via == MONITOR_VIA_BROADCAST_OTHERS ? "broadcast-others"
                                                                        : "broadcast-all");
        if (broadcast)
            fputs(",\"source\":null,\"code\":null,\"request\":null", stdout);
        else
            printf(",\"source\":%u,\"code\":%u,\"request\":%u", r->source, r->code, r->requestId);
        printf(",\"categories\":%u,\"category_names\":", r->categories);
        PrintCategoryNames(r->categories, 1);
        printf(",\"length\":%u", r->payloadLength);
        if (text) {
            fputs(",\"text\":", stdout);
            PrintQuoted(data, shown, 1);
        } else if (shown) {
            fputs(",\"data\":\"", stdout);
            PrintHex(data, shown);
            putchar('"');
        }
        printf(",\"truncated\":%s}\n", shown < r->payloadLength ? "true" : "false");
        return;
    }
    PrintTime(r->timeNs);
    if (earlier) fputs(" earlier", stdout);
    if (broadcast)
        printf(" %s source=? categories=0x%03X(",
               via == MONITOR_VIA_BROADCAST_OTHERS ? "broadcast-others" : "broadcast-all",
               r->categories);
    else
        printf(" %s source=0x%08X categories=0x%03X(", kind, r->source, r->categories);
    PrintCategoryNames(r->categories, 0);
    if (broadcast)
        printf(") code=? request=? length=%u", r->payloadLength);
    else
        printf(") code=0x%08X request=%u length=%u", r->code, r->requestId, r->payloadLength);
    if (text) {
        fputs(" text=", stdout);
        PrintQuoted(data, shown, 0);
    } else if (shown) {
        fputs(" data=", stdout);
        PrintHex(data, shown);
    }
    if (shown < r->payloadLength && r->payloadLength) fputs(" ...", stdout);
    putchar('\n');
}

static void PrintStream(const MonitorRecord* r, int json) {
    const int other = r->source == 0 && r->code == 0;
    if (json) {
        fputs("{\"kind\":\"stream\",", stdout);
        PrintJsonTime(r->timeNs);
        printf(
            ",\"source\":%u,\"code\":%u,\"packets\":%u,\"bytes\":%llu,\"starts\":%u,"
            "\"span_ms\":%u}\n",
            r->source, r->code, r->count, (unsigned long long)r->bytes, r->starts, r->spanMs);
        return;
    }
    PrintTime(r->timeNs);
    if (other)
        fputs(" stream source=(others)", stdout);
    else
        printf(" stream source=0x%08X code=0x%08X", r->source, r->code);
    printf(" packets=%u bytes=%llu starts=%u in %u.%03us\n", r->count, (unsigned long long)r->bytes,
           r->starts, r->spanMs / 1000, r->spanMs % 1000);
}

static void PrintDropped(const MonitorRecord* r, int json) {
    if (json) {
        fputs("{\"kind\":\"dropped\",", stdout);
        PrintJsonTime(r->timeNs);
        printf(",\"count\":%u}\n", r->count);
        return;
    }
    PrintTime(r->timeNs);
    printf(" dropped %u events: this client did not read fast enough\n", r->count);
}

/* A cancel names its request; a release summary, the holder that let go. */
static void PrintControl(const MonitorRecord* r, int json) {
    const int cancel = r->kind == MONITOR_RECORD_CANCEL;
    if (json) {
        printf("{\"kind\":\"%s\",", cancel ? "cancel" : "release");
        PrintJsonTime(r->timeNs);
        if (cancel)
            printf(",\"request\":%u}\n", r->requestId);
        else
            printf(",\"source\":%u,\"releases\":%u,\"span_ms\":%u}\n", r->source, r->count,
                   r->spanMs);
        return;
    }
    PrintTime(r->timeNs);
    if (cancel)
        printf(" cancel request=%u\n", r->requestId);
    else if (r->source == 0)
        printf(" release source=(others) releases=%u in %u.%03us\n", r->count, r->spanMs / 1000,
               r->spanMs % 1000);
    else
        printf(" release source=0x%08X releases=%u in %u.%03us\n", r->source, r->count,
               r->spanMs / 1000, r->spanMs % 1000);
}

static void PrintStreamStop(const MonitorRecord* r, int json) {
    if (json) {
        fputs("{\"kind\":\"stream-stop\",", stdout);
        PrintJsonTime(r->timeNs);
        printf(",\"source\":%u,\"code\":%u,\"idle_ms\":%u}\n", r->source, r->code, r->spanMs);
        return;
    }
    PrintTime(r->timeNs);
    if (r->source == 0 && r->code == 0)
        fputs(" stream source=(others)", stdout);
    else
        printf(" stream source=0x%08X code=0x%08X", r->source, r->code);
    printf(" stopped: no data for %u.%03us\n", r->spanMs / 1000, r->spanMs % 1000);
}

static int Wanted(const Options* o, const MonitorRecord* r) {
    if (o->categoryMask && !(r->categories & o->categoryMask)) return 0;
    /* Broadcasts alone have no source and code. */
    const int known =
        r->kind != MONITOR_RECORD_EVENT || (r->via & MONITOR_VIA_MASK) == MONITOR_VIA_WRITE;
    if (o->haveCode && (!known || r->code != o->code)) return 0;
    if (o->haveSource && (!known || r->source != o->source)) return 0;
    return 1;
}

/* ---- Main ----------------------------------------------------------------- */

/* Connects to `path`; -1 with errno when it cannot. */
static int TryConnect(const char* path) {
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

/* Says why `path` could not be reached (errno `error`) and what to do. */
static void ConnectError(const char* path, int error) {
    fprintf(stderr, "%s: cannot connect to %s: %s", kProgram, path, strerror(error));
    struct stat st;
    if (error == ENOENT || error == ECONNREFUSED) {
        /* Nobody serves there: no daemon, or one without the monitor plugin. */
        fputs(" (is the daemon running? is monitor.so in its plugins?)\n", stderr);
    } else if ((error == EACCES || error == EPERM) && stat(path, &st) == 0 &&
               st.st_uid != geteuid()) {
        /* The plugin makes its socket for the daemon's own user alone. */
        const struct passwd* owner = getpwuid(st.st_uid);
        if (st.st_uid == 0)
            fprintf(stderr, " (the socket is root's (mode %04o): run as root)\n",
                    (unsigned)(st.st_mode & 07777));
        else if (owner)
            fprintf(stderr, " (the socket is %s's (mode %04o): run as %s)\n", owner->pw_name,
                    (unsigned)(st.st_mode & 07777), owner->pw_name);
        else
            fprintf(stderr, " (the socket is user %u's (mode %04o): run as that user)\n",
                    (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
    } else if (error == EACCES || error == EPERM) {
        fputs(" (a folder on the way may not be searched by this user)\n", stderr);
    } else if (error == ENAMETOOLONG) {
        fprintf(stderr, " (a socket's path holds at most %zu bytes)\n",
                sizeof(((struct sockaddr_un*)0)->sun_path) - 1);
    } else {
        fputc('\n', stderr);
    }
}

/* Set by SIGINT and SIGTERM while recording: the capture is closed whole. */
static volatile sig_atomic_t g_stopRecording;

/* While recording, SIGINT and SIGTERM stay blocked except inside the wait for
 * the socket (ppoll with this mask): a stop that comes while a record is
 * written waits until it is whole in the capture (a write to a pipe is not
 * cut short), and a stop at any moment, the flag checked or not, ends the
 * next wait. Null when not recording: reads then block as they are. */
static const sigset_t* g_waitMask;

static void StopRecording(int signal) {
    (void)signal;
    g_stopRecording = 1;
}

/* Waits until the socket has bytes (or its end): 1, -1 on error, -2 when a
 * signal asked the recording to stop. */
static int WaitReadable(int fd) {
    if (!g_waitMask) return 1;
    struct pollfd p = {.fd = fd, .events = POLLIN};
    for (;;) {
        /* A ppoll that finds bytes at once leaves a stop blocked and pending:
         * with records always waiting it would never be delivered. */
        sigset_t pending;
        if (g_stopRecording || (sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 ||
                                                              sigismember(&pending, SIGTERM) == 1)))
            return -2;
        const int n = ppoll(&p, 1, NULL, g_waitMask);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return -1;
    }
}

/* Reads exactly `length` bytes; 0 at the end of the stream, -1 on error, -2
 * when a signal asked the recording to stop. */
static int ReadFull(int fd, void* to, size_t length) {
    size_t got = 0;
    while (got < length) {
        const int ready = WaitReadable(fd);
        if (ready != 1) return ready;
        const ssize_t n = read(fd, (uint8_t*)to + got, length - got);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR && g_stopRecording) return -2;
            if (errno == EINTR) continue;
            return -1;
        }
        got += (size_t)n;
    }
    return 1;
}

/* The params of a record that carries them (MONITOR_VIA_PARAMS), split off
 * the front of *data; null when it has none. */
static const uint8_t* SplitParams(MonitorRecord* r, uint8_t** data) {
    const int has = (r->via & MONITOR_VIA_PARAMS) && r->dataLength >= PLUGIN_EVENT_PARAMS;
    r->via &= ~(uint32_t)MONITOR_VIA_PARAMS;
    if (!has) return NULL;
    const uint8_t* params = *data;
    *data += PLUGIN_EVENT_PARAMS;
    r->dataLength -= PLUGIN_EVENT_PARAMS;
    return params;
}

/* One record as the live monitor shows it, if the filters let it through;
 * packets and the plugin's answers show nothing. */
static void Show(const Options* o, const MonitorRecord* r, const uint8_t* data) {
    switch (r->kind) {
        case MONITOR_RECORD_EVENT:
        case MONITOR_RECORD_REQUEST:
            if (Wanted(o, r)) PrintEvent(r, data, o->json);
            break;
        case MONITOR_RECORD_STREAM:
            if (Wanted(o, r)) PrintStream(r, o->json);
            break;
        case MONITOR_RECORD_STREAM_STOP:
            if (Wanted(o, r)) PrintStreamStop(r, o->json);
            break;
        case MONITOR_RECORD_CANCEL:
        case MONITOR_RECORD_RELEASE:
            if (Wanted(o, r)) PrintControl(r, o->json);
            break;
        case MONITOR_RECORD_DROPPED:
            PrintDropped(r, o->json);
            break;
        default:
            break; /* a packet, an answer, a later kind */
    }
}

/* Whether a record of this kind goes into a capture. */
static int Captured(uint32_t kind) {
    switch (kind) {
        case MONITOR_RECORD_EVENT:
        case MONITOR_RECORD_DROPPED:
        case MONITOR_RECORD_STREAM:
        case MONITOR_RECORD_REQUEST:
        case MONITOR_RECORD_CANCEL:
        case MONITOR_RECORD_RELEASE:
        case MONITOR_RECORD_STREAM_STOP:
        case MONITOR_RECORD_PACKET:
            return 1;
        default:
            return 0;
    }
}

static uint64_t WallNow(void) {
    struct timespec t;
    if (clock_gettime(CLOCK_REALTIME, &t) != 0 || t.tv_sec < 0) return 0;
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void PrintConnected(const Options* o, const char* path, uint32_t monitor) {
    if (o->json) {
        fputs("{\"kind\":\"connected\",\"socket\":", stdout);
        PrintQuoted((const uint8_t*)path, (uint32_t)strlen(path), 1);
        printf(",\"monitor\":%u", monitor);
        if (o->recordPath) {
            fputs(",\"record\":", stdout);
            PrintQuoted((const uint8_t*)o->recordPath, (uint32_t)strlen(o->recordPath), 1);
        }
        fputs("}\n", stdout);
    } else if (o->recordPath) {
        printf("# connected to %s (monitor 0x%08X), recording to %s\n", path, monitor,
               o->recordPath);
    } else {
        printf("# connected to %s (monitor 0x%08X)\n", path, monitor);
    }
}

/* The next record from the socket into `r` and `data`: 1, or 0 when the
 * stream ended (the daemon closed it, or a signal stopped the recording);
 * -1 after saying what went wrong. */
static int NextRecord(int fd, const char* path, MonitorRecord* r, uint8_t* data, size_t room) {
    const int got = ReadFull(fd, r, sizeof *r);
    if (got == -2) return 0;
    if (got == 0) {
        fprintf(stderr, "%s: the daemon closed %s\n", kProgram, path);
        return 0;
    }
    const uint32_t rest = r->length - (uint32_t)sizeof *r;
    const int body = got < 0 || r->length < sizeof *r || rest > room || r->dataLength > rest
                         ? -1
                         : ReadFull(fd, data, rest);
    if (body == -2) return 0;
    if (body != 1) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, path,
                got < 0 || body < 0 ? strerror(errno) : "not a monitor record");
        return -1;
    }
    return 1;
}

/* The hello, the first record: 1 when it is one of this protocol. */
static int Hello(int fd, const char* path, MonitorRecord* r, uint8_t* data, size_t room) {
    if (NextRecord(fd, path, r, data, room) != 1) return 0;
    if (r->kind != MONITOR_RECORD_HELLO || r->code != MONITOR_PROTOCOL_MAGIC ||
        r->requestId != MONITOR_PROTOCOL_VERSION) {
        fprintf(stderr, "%s: %s is not a monitor of protocol %d\n", kProgram, path,
                MONITOR_PROTOCOL_VERSION);
        return 0;
    }
    return 1;
}

enum { kRoom = MONITOR_DATA_MAX + PLUGIN_EVENT_PARAMS + 8 };

/* Prints what the monitor sends until the daemon closes the socket. */
static int Live(const Options* o, int fd, const char* path) {
    static uint8_t buffer[kRoom];
    MonitorRecord r;
    if (!Hello(fd, path, &r, buffer, sizeof buffer)) return 1;
    PrintConnected(o, path, r.source);
    for (;;) {
        const int got = NextRecord(fd, path, &r, buffer, sizeof buffer);
        if (got <= 0) return got < 0;
        uint8_t* data = buffer;
        SplitParams(&r, &data);
        Show(o, &r, data);
    }
}

/* Asks for every stream-data event and the params, then writes every record
 * into the capture until the daemon closes the socket or a signal comes. */
static int Record(const Options* o, int fd, const char* path) {
    static uint8_t buffer[kRoom];
    struct sigaction stop = {.sa_handler = StopRecording};
    sigaction(SIGINT, &stop, NULL);
    sigaction(SIGTERM, &stop, NULL);
    sigset_t stops, waitMask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    g_waitMask = &waitMask;
    MonitorRecord r;
    if (!Hello(fd, path, &r, buffer, sizeof buffer)) return 1;
    const uint32_t monitor = r.source;
    const MonitorRecord want = {.length = sizeof want,
                                .kind = MONITOR_RECORD_WANT,
                                .via = MONITOR_WANT_PACKETS | MONITOR_WANT_PARAMS,
                                .count = o->snapLength};
    if (write(fd, &want, sizeof want) != (ssize_t)sizeof want) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, path, strerror(errno));
        return 1;
    }
    CaptureWriter writer;
    char error[512];
    /* Opening a FIFO waits for its reader: a stop ends that wait too. */
    sigprocmask(SIG_SETMASK, &waitMask, NULL);
    const int created = CaptureCreate(&writer, o->recordPath, o->snapLength, monitor, WallNow(),
                                      error, sizeof error);
    sigprocmask(SIG_BLOCK, &stops, NULL);
    if (created != 0) {
        fprintf(stderr, "%s: %s\n", kProgram, error);
        return 1;
    }
    int status = 0;
    for (;;) {
        const int got = NextRecord(fd, path, &r, buffer, sizeof buffer);
        if (got <= 0) {
            status = got < 0;
            break;
        }
        if (r.kind == MONITOR_RECORD_WANT) {
            /* From here on every record is in the form asked for. */
            PrintConnected(o, path, monitor);
            continue;
        }
        if (!Captured(r.kind)) continue;
        uint8_t* data = buffer;
        const uint8_t* params = SplitParams(&r, &data);
        /* Each record reaches the file at once: a recorder that is killed
         * leaves a capture whole up to its last record. */
        if (CaptureWrite(&writer, &r, params, data, error, sizeof error) != 0 ||
            CaptureFlush(&writer, error, sizeof error) != 0) {
            fprintf(stderr, "%s: %s\n", kProgram, error);
            status = 1;
            break;
        }
    }
    if (CaptureClose(&writer, error, sizeof error) != 0) {
        fprintf(stderr, "%s: %s\n", kProgram, error);
        status = 1;
    }
    return status;
}

/* Prints a capture as the live monitor would have shown it. */
static int ReadCapture(const Options* o) {
    FILE* file = strcmp(o->readPath, "-") == 0 ? stdin : fopen(o->readPath, "rbe");
    if (!file) {
        fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, o->readPath, strerror(errno));
        return 1;
    }
    CaptureReader reader;
    char error[512];
    if (CaptureOpen(&reader, file, o->readPath, error, sizeof error) != 0) {
        fprintf(stderr, "%s: %s\n", kProgram, error);
        return 1;
    }
    if (o->json) {
        fputs("{\"kind\":\"capture\",\"file\":", stdout);
        PrintQuoted((const uint8_t*)o->readPath, (uint32_t)strlen(o->readPath), 1);
        printf(",\"monitor\":%u,\"snap_length\":%u,", reader.monitorId, reader.snapLength);
        PrintJsonTime(reader.startNs);
        fputs("}\n", stdout);
    } else {
        printf("# capture %s (monitor 0x%08X, snap length %u) begun ", o->readPath,
               reader.monitorId, reader.snapLength);
        PrintTime(reader.startNs);
        putchar('\n');
    }
    static uint8_t data[CAPTURE_DATA_MAX];
    uint8_t params[ZOVTAR_CAPTURE_PARAMS];
    for (;;) {
        MonitorRecord r;
        int hasParams = 0;
        const int got = CaptureNext(&reader, &r, params, &hasParams, data, error, sizeof error);
        if (got == 0) break;
        if (got < 0) {
            fflush(stdout);
            fprintf(stderr, "%s: %s\n", kProgram, error);
            return 1;
        }
        Show(o, &r, data);
    }
    if (ferror(file)) {
        fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, o->readPath, strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    Options o = {.snapLength = MONITOR_DATA_MAX};
    enum {
        kSocket = 256,
        kCategory,
        kCode,
        kSource,
        kJson,
        kHelp,
        kVersion,
        kRecord,
        kRead,
        kSnap,
        kTop,
        kOnce
    };
    static const struct option kLong[] = {{"socket", required_argument, NULL, kSocket},
                                          {"category", required_argument, NULL, kCategory},
                                          {"code", required_argument, NULL, kCode},
                                          {"source", required_argument, NULL, kSource},
                                          {"json", no_argument, NULL, kJson},
                                          {"record", required_argument, NULL, kRecord},
                                          {"read", required_argument, NULL, kRead},
                                          {"snaplen", required_argument, NULL, kSnap},
                                          {"top", no_argument, NULL, kTop},
                                          {"once", no_argument, NULL, kOnce},
                                          {"help", no_argument, NULL, kHelp},
                                          {"version", no_argument, NULL, kVersion},
                                          {NULL, 0, NULL, 0}};
    for (int c; (c = getopt_long(argc, argv, "", kLong, NULL)) != -1;) {
        switch (c) {
            case kSocket:
                o.socketPath = optarg;
                break;
            case kJson:
                o.json = 1;
                break;
            case kRecord:
                o.recordPath = optarg;
                break;
            case kRead:
                o.readPath = optarg;
                break;
            case kSnap:
                if (!ParseNumber(optarg, &o.snapLength) || o.snapLength > MONITOR_DATA_MAX) {
                    fprintf(stderr, "%s: bad --snaplen: %s (0 to %u bytes)\n", kProgram, optarg,
                            (unsigned)MONITOR_DATA_MAX);
                    return 2;
                }
                break;
            case kTop:
                o.top = 1;
                break;
            case kOnce:
                o.once = 1;
                break;
            case kCategory:
                if (!ParseCategories(optarg, &o.categoryMask)) {
                    fprintf(stderr, "%s: bad --category: %s\n", kProgram, optarg);
                    return 2;
                }
                break;
            case kCode:
            case kSource:
                if (!ParseNumber(optarg, c == kCode ? &o.code : &o.source)) {
                    fprintf(stderr, "%s: bad --%s: %s\n", kProgram, c == kCode ? "code" : "source",
                            optarg);
                    return 2;
                }
                *(c == kCode ? &o.haveCode : &o.haveSource) = 1;
                break;
            case kHelp:
                Usage(stdout);
                return 0;
            case kVersion:
                printf("%s %s\n", kProgram, ZOVTAR_VERSION);
                return 0;
            default:
                Usage(stderr);
                return 2;
        }
    }
    if (o.once && !o.top) {
        fprintf(stderr, "%s: --once goes with --top\n", kProgram);
        return 2;
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument: %s\n", kProgram, argv[optind]);
        Usage(stderr);
        return 2;
    }
    if (o.recordPath && o.readPath) {
        fprintf(stderr, "%s: --record and --read exclude each other\n", kProgram);
        return 2;
    }
    if (o.top && (o.recordPath || o.readPath)) {
        fprintf(stderr, "%s: --top excludes --record and --read\n", kProgram);
        return 2;
    }
    if (o.recordPath && (o.categoryMask || o.haveCode || o.haveSource)) {
        fprintf(stderr, "%s: --record writes everything; filter when reading (--read)\n", kProgram);
        return 2;
    }
    if (o.readPath) {
        setvbuf(stdout, NULL, _IOLBF, 0);
        return ReadCapture(&o);
    }
    char buffer[sizeof(((struct sockaddr_un*)0)->sun_path) + 64];
    const char* given = getenv(MONITOR_SOCKET_ENV);
    const int chosen = o.socketPath || (given && *given);
    const char* path = o.socketPath ? o.socketPath : DefaultSocket(buffer, sizeof buffer);
    /* A user's own socket when it is there; otherwise the system daemon's,
     * which runs as root: a user who asked for no socket in particular most
     * likely means that one. */
    static const char kSystemSocket[] = MONITOR_ROOT_RUNTIME_DIR "/" MONITOR_SOCKET_NAME;
    int fd = -1;
    int error = ENOENT;
    if (path) {
        fd = TryConnect(path);
        error = errno;
    }
    if (fd < 0 && !chosen && geteuid() != 0 && (!path || error == ENOENT)) {
        const int systemFd = TryConnect(kSystemSocket);
        const int systemError = errno;
        if (systemFd >= 0 || systemError != ENOENT || !path) {
            fd = systemFd;
            error = systemError;
            path = kSystemSocket;
        }
    }
    if (fd < 0) {
        ConnectError(path, error);
        return 1;
    }
    /* Each line reaches a pipe as soon as it is printed. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (o.top) return RunTop(fd, path, o.json, o.once);
    return o.recordPath ? Record(&o, fd, path) : Live(&o, fd, path);
}
