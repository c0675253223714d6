/* Zovtar plugin binary interface: the blocks, events and entry points shared
 * between the core and every plugin. This header is all a plugin needs.
 *
 * A plugin is a shared object in the "plugins" directory beside the core's
 * executable. It exports up to eight entry points with plain C names, all of
 * the shape PluginEntry (request block in, reply block out):
 *
 *   Load    [starting thread]  HostDescriptor     -> PluginDescriptor
 *   Unload  [stopping thread]  UnloadRequest      -> UnloadReply
 *   Open    [starting thread]  OpenRequest        -> OpenReply
 *   Close   [stopping thread]  CloseRequest       -> CloseReply
 *   Read    [worker thread]    ReadRequest        -> ReadReply
 *   Write   [delivery thread]  WriteRequest       -> WriteReply
 *   Seek    [never called]
 *   IOCTL   [worker thread] code 1, [delivery thread] codes 2 and 3
 *                              IoctlRequest       -> IoctlReply
 *
 * The calls come in this order: Load; IOCTL code 1 if asked for; Open; then,
 * while the core runs, Write and IOCTL codes 2 and 3 on the delivery thread
 * and Read on worker threads; Close; Unload. "Entry points" below says, for
 * each, which thread calls it, what its result means and what may be done
 * inside it. The example plugins in plugins/examples/ show each of them.
 *
 * Every block begins with `size` and `version`; the core fills both in every
 * block it hands over, reply blocks included, and never checks what a plugin
 * leaves there. Words marked "reserved" are zero; do not rely on them.
 *
 * The interface is defined for a 32-bit little-endian target with 32-bit
 * pointers; the offsets in the comments are those. On a host with 64-bit
 * pointers the field order is the same with natural alignment, and the
 * `size` words give the actual sizes. Both layouts are checked below when
 * this header is compiled.
 *
 * Blocks live on the caller's stack or in a worker's storage and are valid
 * only during the call: do not keep their addresses.
 */
#ifndef ZOVTAR_PLUGIN_H
#define ZOVTAR_PLUGIN_H

#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

/* The offsets stand in aligned columns: formatting tools leave them alone. */
/* clang-format off */

#ifdef __cplusplus
extern "C" {
#endif

/* Who posted an event, and who holds a payload: a plugin's id, or the core's.
 *
 * A plugin chooses its id in Load (PluginDescriptor.id). The rules, which
 * zovtar_id_check below states as code:
 * - unique among the loaded plugins: a second plugin with an id already
 *   taken is refused at load (with a warning naming its file);
 * - not ZOVTAR_CORE_ID: refused at load, since the core holds payloads
 *   under that id;
 * - best not 0: an event with source 0 is a request or cancel record, so a
 *   plugin with id 0 could post nothing of its own. It is loaded all the
 *   same, with a warning (a plugin that only receives events works, and one
 *   that never sets its id has 0, the cleared descriptor's value).
 * The ids of the plugins shipped with the core are 0x0001xxxx. */
typedef uint32_t ModuleId;

/* ModuleId of the core itself; no plugin may use it as its id. */
#define ZOVTAR_CORE_ID 0x80000000u
/* A plugin with this id is placed first in the plugin list (loaded, opened
 * and served first). */
#define ZOVTAR_FIRST_PLUGIN_ID 0x00060000u

/* One shape for all entry points: request block in, reply block out. */
typedef int32_t (*PluginEntry)(const void* request, void* reply);

/* The eight entry points, in the order the core looks them up (the entry's
 * index). ZOVTAR_FOR_EACH_ENTRY(X) expands X(name, NAME) once for each, the
 * symbol and the upper-case word of its index constant, so that a table over
 * the entries follows this list and cannot miss one:
 *
 *     #define MY_NAME(name, NAME) #name,
 *     static const char* const names[] = {ZOVTAR_FOR_EACH_ENTRY(MY_NAME)};
 *
 * The core's lookup, its records and the checker's tables are made so. */
#define ZOVTAR_FOR_EACH_ENTRY(X)                                                            \
    X(Load, LOAD) X(Unload, UNLOAD) X(Open, OPEN) X(Close, CLOSE) X(Read, READ) X(Write, WRITE) \
    X(Seek, SEEK) X(IOCTL, IOCTL)

/* Index of each entry point: ZOVTAR_ENTRY_INDEX_LOAD (0) up to
 * ZOVTAR_ENTRY_INDEX_IOCTL (7); ZOVTAR_ENTRY_INDEX_COUNT is 8. */
#define ZOVTAR_ENTRY_INDEX_ITEM(name, NAME) ZOVTAR_ENTRY_INDEX_##NAME,
typedef enum ZovtarEntryIndex {
    ZOVTAR_FOR_EACH_ENTRY(ZOVTAR_ENTRY_INDEX_ITEM)
    ZOVTAR_ENTRY_INDEX_COUNT
} ZovtarEntryIndex;

/* The symbol of entry `index` as a plugin exports it ("Load" ... "IOCTL"),
 * or null for an index out of range. */
static inline const char* zovtar_entry_name(int index) {
#define ZOVTAR_ENTRY_STRING_ITEM(name, NAME) #name,
    static const char* const kNames[ZOVTAR_ENTRY_INDEX_COUNT] = {ZOVTAR_FOR_EACH_ENTRY(ZOVTAR_ENTRY_STRING_ITEM)};
#undef ZOVTAR_ENTRY_STRING_ITEM
    return index >= 0 && index < ZOVTAR_ENTRY_INDEX_COUNT ? kNames[index] : 0;
}

/* What the core makes of an id that Load left in PluginDescriptor.id (see
 * ModuleId above); zovtar_id_check returns one of these. Whether another
 * loaded plugin holds the id already is not part of it. */
#define ZOVTAR_ID_FITS 0    /* accepted */
#define ZOVTAR_ID_WARNED 1  /* 0: accepted, and the core logs a warning naming the file */
#define ZOVTAR_ID_REFUSED 2 /* ZOVTAR_CORE_ID: the plugin is refused (no Unload) */

static inline int zovtar_id_check(ModuleId id) {
    if (id == ZOVTAR_CORE_ID) return ZOVTAR_ID_REFUSED;
    if (id == 0) return ZOVTAR_ID_WARNED;
    return ZOVTAR_ID_FITS;
}

/* ---- Events ------------------------------------------------------------ */

/* Category bits of PluginEvent.categories. */
#define EVENT_CATEGORY_0 0x001u        /* selects categoryMasks[0]; stream data with EVENT_CODE_STREAM */
#define EVENT_CATEGORY_1 0x002u        /* categoryMasks[1] */
#define EVENT_CATEGORY_2 0x004u        /* categoryMasks[2]; the core's memory document */
#define EVENT_CATEGORY_3 0x008u        /* categoryMasks[3] */
#define EVENT_CATEGORY_4 0x010u        /* categoryMasks[4] */
#define EVENT_CATEGORY_5 0x020u        /* categoryMasks[5] */
#define EVENT_CATEGORY_6 0x040u        /* categoryMasks[6]; the core's texts */
#define EVENT_CATEGORY_7 0x080u        /* categoryMasks[7] */
#define EVENT_CATEGORY_8 0x400u        /* categoryMasks[8] */
#define EVENT_BROADCAST_OTHERS 0x100u  /* IOCTL code 2 to every plugin but the source */
#define EVENT_BROADCAST_ALL 0x800u     /* IOCTL code 3 to every plugin, the source too */
#define EVENT_RELEASE 0x200u           /* as the whole word: release a kept payload */
#define EVENT_CANCEL 0x1000u           /* as the whole word, with source 0: cancel a request */

/* Bit of PluginEvent.code that, with EVENT_CATEGORY_0, marks stream data. */
#define EVENT_CODE_STREAM 0x01000000u
/* Codes of the core's own notifications. */
#define EVENT_CODE_CORE_TEXT 0x01000002u
#define EVENT_CODE_CORE_DOCUMENT 0x01000010u

/* EventResult.status values. */
#define EVENT_STATUS_ACCEPTED 0          /* queued, or control record carried out */
#define EVENT_STATUS_REPLY_REFUSED 1     /* request cancelled, or thread without a waiting entry */
#define EVENT_STATUS_NOT_RUNNING 2       /* not running: before start, or the stop has begun */
#define EVENT_STATUS_STREAM_NOT_STARTED 3 /* stream data before a stream start */
#define EVENT_STATUS_STREAM_ENDED 4      /* more than 766 events since the last start */
#define EVENT_STATUS_THROTTLED 5         /* memory throttling is on, or the copy would take the heap
                                            past the limit; the stream is ended */
#define EVENT_STATUS_NO_MEMORY (-1)      /* no memory for the payload copy; a request: for a Read
                                            worker */
#define EVENT_STATUS_BAD_ARGUMENT (-2)   /* null event pointer (result block still written if given) */

#define PLUGIN_EVENT_VERSION 1
#define PLUGIN_EVENT_PARAMS 152
/* Offset of the stream-start byte inside PluginEvent.params. */
#define PLUGIN_EVENT_STREAM_START 18

/* One event on the bus. Filled by the poster; the core never writes it. */
typedef struct PluginEvent {
    uint32_t size;          /*   0: 184, set by the poster, not read */
    uint32_t version;       /*   4: PLUGIN_EVENT_VERSION, not read */
    uint32_t payloadLength; /*   8: payload length in bytes */
    const void* payload;    /*  12: payload in the poster's memory (release: the core's copy) */
    ModuleId source;        /*  16: poster's ModuleId; 0 marks a cancel or request event */
    uint32_t requestId;     /*  20: request answered, opened or cancelled; 0 for none */
    uint32_t categories;    /*  24: category and control bits (EVENT_*) */
    uint32_t code;          /*  28: event code, matched against categoryMasks */
    uint8_t params[PLUGIN_EVENT_PARAMS]; /* 32: carried unchanged; params[18] (offset 50) is streamStart */
} PluginEvent;

#define EVENT_RESULT_VERSION 1

/* Outcome of one post. The core writes only `status`, once. */
typedef struct EventResult {
    uint32_t size;    /* 0: 12, set by the poster, not read */
    uint32_t version; /* 4: EVENT_RESULT_VERSION, not read */
    int32_t status;   /* 8: EVENT_STATUS_* */
} EventResult;

/* Post an event. [any thread, also from inside any entry point]
 * Always returns 0; the outcome is result->status. Exported by the core and
 * handed over as HostDescriptor.postEvent. */
typedef int32_t (*PostEventFunction)(const PluginEvent* event, EventResult* result);

/* ---- Load -------------------------------------------------------------- */

#define HOST_DESCRIPTOR_VERSION 3

/* Request block of Load, filled entirely by the core. */
typedef struct HostDescriptor {
    uint32_t size;               /*  0: 16 */
    uint32_t version;            /*  4: HOST_DESCRIPTOR_VERSION */
    void* core;                  /*  8: opaque core handle, equal to g_pDVRCore */
    PostEventFunction postEvent; /* 12: FlatPluginEvent */
} HostDescriptor;

#define PLUGIN_DESCRIPTOR_VERSION 1
#define PLUGIN_CATEGORY_MASKS 9

/* Reply block of Load. The core clears it and sets size and version first;
 * the plugin fills in the rest. After an accepted Load the core keeps a copy
 * and never looks at the plugin's block again, so the descriptor cannot be
 * changed later.
 *
 * categoryMasks[5] has two roles: it is the subscription mask of category
 * 0x020, and it is the shutdown key. Close and Unload go through the plugins
 * in descending order of this word (plugins with equal keys in no defined
 * order). A plugin that must be closed before another sets a larger value;
 * since the word is also a mask, it then takes the category 0x020 events
 * whose pattern (see "Subscription") that value covers. */
typedef struct PluginDescriptor {
    uint32_t size;          /*  0: 64, filled by the core */
    uint32_t version;       /*  4: PLUGIN_DESCRIPTOR_VERSION, filled by the core */
    ModuleId id;            /*  8: the plugin's ModuleId: unique, not ZOVTAR_CORE_ID, best not 0 */
    uint32_t categoryMasks[PLUGIN_CATEGORY_MASKS]; /* 12: patterns wanted per category 0x001..0x080,
                                                      0x400 (see "Subscription");
                                                      [5] (offset 32) is also the shutdown key */
    uint32_t reserved48;    /* 48: 0 */
    uint8_t startupIoctl;   /* 52: nonzero: IOCTL code 1 once after Load, on a worker */
    uint8_t reserved53;     /* 53: 0 */
    uint8_t readEvents;     /* 54: nonzero: Read on workers (start-up and request events) */
    uint8_t writeEvents;    /* 55: nonzero: Write for every matching event */
    uint32_t reserved56;    /* 56: 0 */
    int32_t errorCode;      /* 60: nonzero refuses the load even when Load returned 0;
                                   the core logs it with Load's result */
} PluginDescriptor;

/* Which entries the descriptor asks for, as the core reads it after Load.
 *
 * A byte of the descriptor asks for Read (readEvents), Write (writeEvents)
 * and IOCTL (startupIoctl); zovtar_entry_setting names it, or gives null for
 * an entry no byte asks for. A plugin that sets the byte must export the
 * entry: the core loads it without (and logs a warning), but never makes
 * the calls the byte asks for. */
static inline const char* zovtar_entry_setting(int index) {
    switch (index) {
    case ZOVTAR_ENTRY_INDEX_READ: return "readEvents";
    case ZOVTAR_ENTRY_INDEX_WRITE: return "writeEvents";
    case ZOVTAR_ENTRY_INDEX_IOCTL: return "startupIoctl";
    default: return 0;
    }
}

/* Nonzero when `descriptor` sets the byte that asks for entry `index`. */
static inline int zovtar_entry_asked(const PluginDescriptor* descriptor, int index) {
    switch (index) {
    case ZOVTAR_ENTRY_INDEX_READ: return descriptor->readEvents != 0;
    case ZOVTAR_ENTRY_INDEX_WRITE: return descriptor->writeEvents != 0;
    case ZOVTAR_ENTRY_INDEX_IOCTL: return descriptor->startupIoctl != 0;
    default: return 0;
    }
}

/* Nonzero when the core may call entry `index` (if exported) of a plugin
 * loaded with `descriptor`: Load, Unload, Open and Close always, IOCTL
 * always (broadcasts reach every plugin; code 1 only with startupIoctl),
 * Read only with readEvents, Write only with writeEvents, Seek never. */
static inline int zovtar_entry_called(const PluginDescriptor* descriptor, int index) {
    switch (index) {
    case ZOVTAR_ENTRY_INDEX_READ:
    case ZOVTAR_ENTRY_INDEX_WRITE: return zovtar_entry_asked(descriptor, index);
    case ZOVTAR_ENTRY_INDEX_SEEK: return 0;
    default: return index >= 0 && index < ZOVTAR_ENTRY_INDEX_COUNT;
    }
}

/* ---- Subscription ------------------------------------------------------ */

/* A plugin says which events it wants in PluginDescriptor.categoryMasks: one
 * mask per category bit (EVENT_CATEGORY_0 .. _7 select masks 0 .. 7,
 * EVENT_CATEGORY_8 selects mask 8). An event is offered when, for at least one
 * of its category bits, the selected mask holds every bit of the event code's
 * pattern. The pattern keeps the code's low 24 bits and moves its high byte:
 *
 *   Write (writeEvents): up one bit, the delivery pattern (bit 31 is lost);
 *   Read (readEvents), for request events: down one bit, the request pattern.
 *
 * So a plugin that wants Write for code C under category k sets
 * categoryMasks[k] |= zovtar_delivery_pattern(C). The core decides with these
 * same functions. Broadcasts (EVENT_BROADCAST_OTHERS, EVENT_BROADCAST_ALL)
 * reach every plugin through IOCTL whatever its masks. */

/* The pattern of `code` that masks are compared with for Write. */
static inline uint32_t zovtar_delivery_pattern(uint32_t code) {
    return (code & 0x00FFFFFFu) | ((code & 0xFF000000u) << 1);
}

/* The pattern of `code` that masks are compared with for request events. */
static inline uint32_t zovtar_request_pattern(uint32_t code) {
    return (code & 0x00FFFFFFu) | ((code & 0xFF000000u) >> 1);
}

/* Nonzero when one mask selected by a category bit of `categories` holds
 * every bit of `pattern`. */
static inline int zovtar_masks_take(uint32_t categories, uint32_t pattern,
                                    const uint32_t masks[PLUGIN_CATEGORY_MASKS]) {
    static const uint32_t kBits[PLUGIN_CATEGORY_MASKS] = {0x001u, 0x002u, 0x004u, 0x008u, 0x010u,
                                                          0x020u, 0x040u, 0x080u, 0x400u};
    int i;
    for (i = 0; i < PLUGIN_CATEGORY_MASKS; ++i)
        if ((categories & kBits[i]) && (pattern & masks[i]) == pattern) return 1;
    return 0;
}

/* ---- Open, Close, Unload ---------------------------------------------- */

#define OPEN_REQUEST_VERSION 1
typedef struct OpenRequest {
    uint32_t size;       /*  0: 20 */
    uint32_t version;    /*  4: OPEN_REQUEST_VERSION */
    uint32_t reserved8;  /*  8: 0 */
    uint32_t reserved12; /* 12: 0 */
    uint32_t reserved16; /* 16: 0 */
} OpenRequest;

#define OPEN_REPLY_VERSION 1
typedef struct OpenReply {
    uint32_t size;    /*  0: 16 */
    uint32_t version; /*  4: OPEN_REPLY_VERSION */
    uint32_t word8;   /*  8: 0, the plugin may fill it; not read back */
    uint32_t word12;  /* 12: 0, the plugin may fill it; not read back */
} OpenReply;

#define CLOSE_REQUEST_VERSION 1
typedef struct CloseRequest {
    uint32_t size;      /* 0: 12 */
    uint32_t version;   /* 4: CLOSE_REQUEST_VERSION */
    uint32_t reserved8; /* 8: 0 */
} CloseRequest;

#define CLOSE_REPLY_VERSION 1
typedef struct CloseReply {
    uint32_t size;    /* 0: 12 */
    uint32_t version; /* 4: CLOSE_REPLY_VERSION */
    uint32_t word8;   /* 8: 0; not read back */
} CloseReply;

#define UNLOAD_REQUEST_VERSION 1
typedef struct UnloadRequest {
    uint32_t size;    /* 0: 8 */
    uint32_t version; /* 4: UNLOAD_REQUEST_VERSION */
} UnloadRequest;

#define UNLOAD_REPLY_VERSION 1
typedef struct UnloadReply {
    uint32_t size;    /* 0: 12 */
    uint32_t version; /* 4: UNLOAD_REPLY_VERSION */
    uint32_t word8;   /* 8: 0; not read back */
} UnloadReply;

/* ---- Read -------------------------------------------------------------- */

#define READ_REQUEST_VERSION 1
typedef struct ReadRequest {
    uint32_t size;          /*  0: 28 */
    uint32_t version;       /*  4: READ_REQUEST_VERSION */
    uint32_t reserved8;     /*  8: 0 */
    uint8_t onWorker;       /* 12: 1, the call runs on a worker thread of its own */
    uint8_t reserved13[3];  /* 13: 0 */
    uint32_t payloadLength; /* 16: request payload length; 0 for the start-up call */
    const void* payload;    /* 20: the worker's private payload copy, or null */
    uint32_t requestId;     /* 24: the request's id; 0 for the start-up call */
} ReadRequest;

#define READ_REPLY_VERSION 1
typedef struct ReadReply {
    uint32_t size;    /*  0: 20 */
    uint32_t version; /*  4: READ_REPLY_VERSION */
    uint32_t word8;   /*  8: 0; not read back */
    uint32_t word12;  /* 12: 0; not read back */
    uint32_t word16;  /* 16: 0; not read back */
} ReadReply;

/* ---- Write ------------------------------------------------------------- */

#define WRITE_REQUEST_VERSION 1
/* From `payloadLength` on, the fields of the PluginEvent from its offset 8 on. */
typedef struct WriteRequest {
    uint32_t size;          /*   0: 192 */
    uint32_t version;       /*   4: WRITE_REQUEST_VERSION */
    uint32_t reserved8;     /*   8: 0 */
    uint8_t onWorker;       /*  12: 0, the call runs on the delivery thread */
    uint8_t reserved13[3];  /*  13: undefined */
    uint32_t payloadLength; /*  16: the core's payload copy length, 0 without payload */
    const void* payload;    /*  20: the core's payload copy, or null */
    ModuleId source;        /*  24: event source */
    uint32_t requestId;     /*  28: event requestId */
    uint32_t categories;    /*  32: event categories */
    uint32_t code;          /*  36: event code */
    uint8_t params[PLUGIN_EVENT_PARAMS]; /* 40: event params, unchanged */
} WriteRequest;

#define WRITE_REPLY_VERSION 1
typedef struct WriteReply {
    uint32_t size;    /*  0: 24 */
    uint32_t version; /*  4: WRITE_REPLY_VERSION */
    uint32_t word8;   /*  8: 0; not read back */
    uint32_t word12;  /* 12: 0; not read back */
    uint32_t word16;  /* 16: 0; not read back */
    uint32_t keep;    /* 20: nonzero: the plugin keeps the payload and will post EVENT_RELEASE */
} WriteReply;

/* ---- IOCTL ------------------------------------------------------------- */

#define IOCTL_CODE_STARTUP 1          /* once after Load, on a worker, if startupIoctl */
#define IOCTL_CODE_BROADCAST_OTHERS 2 /* event with EVENT_BROADCAST_OTHERS */
#define IOCTL_CODE_BROADCAST_ALL 3    /* event with EVENT_BROADCAST_ALL */

#define IOCTL_REQUEST_VERSION 1
#define IOCTL_ARG_VERSION 1
typedef struct IoctlRequest {
    uint32_t size;          /*  0: 28 */
    uint32_t version;       /*  4: IOCTL_REQUEST_VERSION */
    uint32_t code;          /*  8: IOCTL_CODE_* */
    uint32_t argSize;       /* 12: argument block size from here: 8 for code 1, 16 for codes 2, 3 */
    uint32_t argVersion;    /* 16: IOCTL_ARG_VERSION */
    uint32_t payloadLength; /* 20: codes 2, 3: payload length; code 1: 0 */
    const void* payload;    /* 24: codes 2, 3: the core's payload copy or null; code 1: null */
} IoctlRequest;

#define IOCTL_REPLY_VERSION 1
#define IOCTL_NESTED_VERSION 1
typedef struct IoctlReply {
    uint32_t size;          /*  0: 28 */
    uint32_t version;       /*  4: IOCTL_REPLY_VERSION */
    uint32_t code;          /*  8: the request's code */
    uint32_t result12;      /* 12: 0; not read back */
    uint32_t keep;          /* 16: codes 2, 3: nonzero keeps the payload, as WriteReply.keep */
    uint32_t nestedSize;    /* 20: 8 */
    uint32_t nestedVersion; /* 24: IOCTL_NESTED_VERSION */
} IoctlReply;

/* ---- Block initialisers ------------------------------------------------- */

/* Each of these is the initialiser of one block, with `size` and `version`
 * filled as the core fills them, the fields named in the arguments set and
 * every other byte 0:
 *
 *     PluginEvent event = ZOVTAR_PLUGIN_EVENT_INIT(MY_ID, EVENT_CATEGORY_0, code);
 *     EventResult result = ZOVTAR_EVENT_RESULT_INIT;
 *
 * They are designated initialisers in field order, so they serve C (C99 on)
 * and C++ (C++20 on) alike; in C++ `Type ZOVTAR_..._INIT` is also a value of
 * the type. A plugin needs the two above for the events it posts; the rest
 * describe what the core hands over, and let a test host call a plugin's
 * entry points with the blocks the core would pass. */

/* An event from `src` (a ModuleId) with the category word `cats` and the
 * event code `event_code`: no payload, no requestId, params 0. */
#define ZOVTAR_PLUGIN_EVENT_INIT(src, cats, event_code)                                         \
    {.size = sizeof(PluginEvent), .version = PLUGIN_EVENT_VERSION, .payloadLength = 0,          \
     .payload = 0, .source = (ModuleId)(src), .requestId = 0, .categories = (uint32_t)(cats),   \
     .code = (uint32_t)(event_code), .params = {0}}
/* The result block of a post; status 0 until the core writes it. */
#define ZOVTAR_EVENT_RESULT_INIT                                                                \
    {.size = sizeof(EventResult), .version = EVENT_RESULT_VERSION, .status = 0}

/* Load's request: the core handle and the post function. */
#define ZOVTAR_HOST_DESCRIPTOR_INIT(core_handle, post_function)                                 \
    {.size = sizeof(HostDescriptor), .version = HOST_DESCRIPTOR_VERSION, .core = (core_handle), \
     .postEvent = (post_function)}
/* Load's reply, cleared, as the core hands it over. */
#define ZOVTAR_PLUGIN_DESCRIPTOR_INIT                                                           \
    {.size = sizeof(PluginDescriptor), .version = PLUGIN_DESCRIPTOR_VERSION, .id = 0,           \
     .categoryMasks = {0}, .reserved48 = 0, .startupIoctl = 0, .reserved53 = 0,                 \
     .readEvents = 0, .writeEvents = 0, .reserved56 = 0, .errorCode = 0}

/* The blocks of Open, Close and Unload. */
#define ZOVTAR_OPEN_REQUEST_INIT                                                                \
    {.size = sizeof(OpenRequest), .version = OPEN_REQUEST_VERSION, .reserved8 = 0,              \
     .reserved12 = 0, .reserved16 = 0}
#define ZOVTAR_OPEN_REPLY_INIT                                                                  \
    {.size = sizeof(OpenReply), .version = OPEN_REPLY_VERSION, .word8 = 0, .word12 = 0}
#define ZOVTAR_CLOSE_REQUEST_INIT                                                               \
    {.size = sizeof(CloseRequest), .version = CLOSE_REQUEST_VERSION, .reserved8 = 0}
#define ZOVTAR_CLOSE_REPLY_INIT                                                                 \
    {.size = sizeof(CloseReply), .version = CLOSE_REPLY_VERSION, .word8 = 0}
#define ZOVTAR_UNLOAD_REQUEST_INIT {.size = sizeof(UnloadRequest), .version = UNLOAD_REQUEST_VERSION}
#define ZOVTAR_UNLOAD_REPLY_INIT                                                                \
    {.size = sizeof(UnloadReply), .version = UNLOAD_REPLY_VERSION, .word8 = 0}

/* Read's request on a worker: the payload copy of `length` bytes at
 * `copy` (0 and null for the start-up call) and the request's id. */
#define ZOVTAR_READ_REQUEST_INIT(length, copy, request_id)                                      \
    {.size = sizeof(ReadRequest), .version = READ_REQUEST_VERSION, .reserved8 = 0,              \
     .onWorker = 1, .reserved13 = {0}, .payloadLength = (uint32_t)(length), .payload = (copy),  \
     .requestId = (uint32_t)(request_id)}
#define ZOVTAR_READ_REPLY_INIT                                                                  \
    {.size = sizeof(ReadReply), .version = READ_REPLY_VERSION, .word8 = 0, .word12 = 0,         \
     .word16 = 0}

/* Write's request on the delivery thread (onWorker 0), before the event's
 * fields are copied in from payloadLength on; its reply, keep word 0. */
#define ZOVTAR_WRITE_REQUEST_INIT                                                               \
    {.size = sizeof(WriteRequest), .version = WRITE_REQUEST_VERSION, .reserved8 = 0,            \
     .onWorker = 0, .reserved13 = {0}, .payloadLength = 0, .payload = 0, .source = 0,           \
     .requestId = 0, .categories = 0, .code = 0, .params = {0}}
#define ZOVTAR_WRITE_REPLY_INIT                                                                 \
    {.size = sizeof(WriteReply), .version = WRITE_REPLY_VERSION, .word8 = 0, .word12 = 0,       \
     .word16 = 0, .keep = 0}

/* IOCTL's request for code 1: the argument block is only its own argSize
 * (8) and argVersion. */
#define ZOVTAR_IOCTL_STARTUP_REQUEST_INIT                                                       \
    {.size = sizeof(IoctlRequest), .version = IOCTL_REQUEST_VERSION,                            \
     .code = IOCTL_CODE_STARTUP,                                                                \
     .argSize = (uint32_t)(offsetof(IoctlRequest, payloadLength) -                              \
                           offsetof(IoctlRequest, argSize)),                                    \
     .argVersion = IOCTL_ARG_VERSION, .payloadLength = 0, .payload = 0}
/* IOCTL's request for a broadcast, `ioctl_code` 2 or 3, with the payload
 * copy of `length` bytes at `copy`: the argument block runs to the end. */
#define ZOVTAR_IOCTL_BROADCAST_REQUEST_INIT(ioctl_code, length, copy)                           \
    {.size = sizeof(IoctlRequest), .version = IOCTL_REQUEST_VERSION,                            \
     .code = (uint32_t)(ioctl_code),                                                            \
     .argSize = (uint32_t)(sizeof(IoctlRequest) - offsetof(IoctlRequest, argSize)),             \
     .argVersion = IOCTL_ARG_VERSION, .payloadLength = (uint32_t)(length), .payload = (copy)}
/* IOCTL's reply for `ioctl_code`: keep word 0, the nested header 8 and
 * IOCTL_NESTED_VERSION. */
#define ZOVTAR_IOCTL_REPLY_INIT(ioctl_code)                                                     \
    {.size = sizeof(IoctlReply), .version = IOCTL_REPLY_VERSION,                                \
     .code = (uint32_t)(ioctl_code), .result12 = 0, .keep = 0, .nestedSize = 8,                 \
     .nestedVersion = IOCTL_NESTED_VERSION}

/* ---- Symbols the core exports ------------------------------------------ */

/* Post an event [any thread]. Same as HostDescriptor.postEvent. */
int32_t FlatPluginEvent(const PluginEvent* event, EventResult* result);

/* One record in the core's log [any thread, also before Load returns and
 * from the plugin's own threads]: `text` (UTF-8, one line) at `priority`, a
 * priority of <syslog.h> (LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO,
 * LOG_DEBUG; a facility in it is ignored). The core puts the plugin's file
 * name before the text ("my_plugin.so: text"), which it knows from where the
 * call comes from; the record goes where the core's own go: the system log
 * in daemon mode, at that priority, or standard error in the foreground. It
 * never waits: a system log that does not read loses records, counted, and
 * does not hold the caller up.
 *
 * Optional: a core that does not export it is found out by zovtar_log below,
 * which then writes to standard error. Call zovtar_log rather than this. */
void zovtar_plugin_log(int priority, const char* text);
#define ZOVTAR_LOG_FUNCTION "zovtar_plugin_log"

/* The watcher of the control records: a function of a plugin that the core
 * calls [on the posting thread] for every request event (source 0), cancel
 * event (EVENT_CANCEL) and release event (EVENT_RELEASE) as it was posted,
 * before the core carries it out; none of them ever reaches a Write. A
 * request refused because the core is stopping is not shown. The event and
 * its payload are the poster's, valid during the call only; a release's
 * payload is an address to compare, never to read (it may be freed by this
 * very release). The core holds no lock during the call. The watcher must
 * not block or post, and returns at once: it runs inside a plugin's post. */
typedef void (*ZovtarBusWatcher)(const PluginEvent* event);

/* Sets the watcher [any thread but the watcher's own calls]: one at a time,
 * for the whole process. It becomes `watcher` when it is `previous` now
 * (set: watcher, NULL; clear: NULL, watcher); a clear returns once no call
 * of the old watcher runs any more, so its library may then be unloaded.
 * Returns 0 when done, -1 when the watcher was not `previous` or the caller
 * is inside the watcher. Without a watcher a control record costs the core
 * one load.
 *
 * Optional: look it up with dlsym on the executable under
 * ZOVTAR_BUS_WATCH_FUNCTION (as zovtar_log_function does); a core that does
 * not export it shows its plugins no control records. The bus monitor
 * (monitor.so) uses it while a client is connected. */
int32_t zovtar_bus_watch(ZovtarBusWatcher watcher, ZovtarBusWatcher previous);
#define ZOVTAR_BUS_WATCH_FUNCTION "zovtar_bus_watch"
/* The core's figures [any thread]: what a "top" of the bus shows (the bus
 * monitor, monitor.so, hands them to `zovtar-monitor --top`). The call
 * writes into `buffer` one ZovtarCoreFigures block, then `pluginCount`
 * ZovtarPluginFigures blocks (one per loaded plugin, in list order), then
 * `sourceCount` ZovtarSourceFigures blocks, each `pluginSize` and
 * `sourceSize` bytes long (read those rather than sizeof: a later core may
 * make them longer). Only whole blocks are written and counted; the result
 * is the number of bytes the whole of it would take (0: the core is not
 * running, nothing written), so a caller whose buffer was short may call
 * again with a larger one. It takes the core's locks briefly and waits for
 * nothing, but it is not free: call it about once a second, not per event.
 *
 * The time a plugin's calls take is not measured per call: while somebody
 * calls this function (and for ZOVTAR_FIGURES_SAMPLE_SECONDS after each
 * call) a thread of the core looks about ZOVTAR_FIGURES_SAMPLE_HZ times a
 * second at the call each core thread is in, and counts. A statistical
 * profile: the share of a thread's time that a plugin's entry takes is its
 * looks over all `looks`, between two calls of this function; a call much
 * shorter than a millisecond shows only through how often it runs.
 *
 * Optional: look it up with dlsym on the executable under
 * ZOVTAR_FIGURES_FUNCTION, as zovtar_log_function does for the log; a core
 * that does not export it has no figures to give, and a plugin works
 * without them. */
#define ZOVTAR_FIGURES_FUNCTION "zovtar_core_figures"
#define ZOVTAR_FIGURES_VERSION 1
#define ZOVTAR_FIGURES_SAMPLE_HZ 1000
#define ZOVTAR_FIGURES_SAMPLE_SECONDS 3
/* queueDepth when it was not read: the queue is counted only when the
 * function is called on the delivery thread (from a Write or an IOCTL). */
#define ZOVTAR_FIGURES_NOT_READ 0xFFFFFFFFu
/* Bits of ZovtarPluginFigures.entries: 1 << index of the entry
 * (ZOVTAR_ENTRY_INDEX_LOAD ... _IOCTL, with the entry list above). */
#define ZOVTAR_ENTRY_BIT(index) (1u << (index))

/* The core as a whole, at the moment of the call. */
typedef struct ZovtarCoreFigures {
    uint32_t size;          /*  0: 88, bytes of this block */
    uint32_t version;       /*  4: ZOVTAR_FIGURES_VERSION */
    uint32_t pluginCount;   /*  8: ZovtarPluginFigures blocks after this one */
    uint32_t pluginSize;    /* 12: bytes of each */
    uint32_t sourceCount;   /* 16: ZovtarSourceFigures blocks after those */
    uint32_t sourceSize;    /* 20: bytes of each */
    uint64_t timeNs;        /* 24: CLOCK_MONOTONIC of the call, nanoseconds */
    uint64_t looks;         /* 32: looks of the call sampler since the core started */
    uint64_t heapBytes;     /* 40: heap in use at the last once-a-second reading; 0: none yet
                                   (throttling disabled reads no heap) */
    uint64_t heapLimit;     /* 48: the limit above which stream data is refused */
    uint64_t cacheBytes;    /* 56: bytes of unused blocks kept by the payload caches */
    uint32_t queueDepth;    /* 64: events waiting for delivery, or ZOVTAR_FIGURES_NOT_READ */
    uint32_t throttling;    /* 68: 1 while stream data is refused for memory, else 0 */
    uint32_t episodes;      /* 72: low-memory episodes begun since the core started */
    uint32_t reserved76;    /* 76: 0 */
    uint64_t episodeSinceNs; /* 80: CLOCK_MONOTONIC when the episode under way began; 0: none */
} ZovtarCoreFigures;

/* One loaded plugin. The looks count, per entry (ZOVTAR_ENTRY_INDEX_*),
 * how many of the sampler's looks found the thread in that entry of this
 * plugin; for the workers, summed over every worker thread. */
typedef struct ZovtarPluginFigures {
    ModuleId id;            /*   0: the plugin's id */
    int32_t openCode;       /*   4: Open's result */
    char file[48];          /*   8: the file name, NUL-terminated (cut at 47 bytes) */
    uint32_t categoryMasks[PLUGIN_CATEGORY_MASKS]; /* 56: as the plugin's descriptor */
    uint8_t writeEvents;    /*  92: as the plugin's descriptor */
    uint8_t entries;        /*  93: ZOVTAR_ENTRY_BIT of each entry point the plugin has */
    uint16_t reserved94;    /*  94: 0 */
    uint32_t loadMs;        /*  96: milliseconds inside Load */
    uint32_t openMs;        /* 100: milliseconds inside Open */
    uint32_t heldPayloads;  /* 104: payload copies the plugin keeps now (kept, not released) */
    uint32_t readBusy;      /* 108: worker threads inside its Read now */
    uint64_t heldBytes;     /* 112: heap bytes of those copies */
    uint32_t ioctlBusy;     /* 120: worker threads inside its IOCTL (code 1) now */
    uint32_t reserved124;   /* 124: 0 */
    uint64_t deliveryLooks[ZOVTAR_ENTRY_INDEX_COUNT]; /* 128: the delivery thread (Write, IOCTL) */
    uint64_t mainLooks[ZOVTAR_ENTRY_INDEX_COUNT];     /* 192: the main thread (Load, Open, Close,
                                                         Unload) */
    uint64_t workerLooks[ZOVTAR_ENTRY_INDEX_COUNT];   /* 256: the workers (Read, IOCTL code 1) */
} ZovtarPluginFigures;

/* Stream data of one source that the core refused, since it started: by
 * status, EVENT_STATUS_STREAM_NOT_STARTED, _STREAM_ENDED, _THROTTLED and
 * _NO_MEMORY. Only sources with a refusal have a block (at most 64). */
typedef struct ZovtarSourceFigures {
    ModuleId source;        /*  0: the poster's id */
    uint32_t reserved4;     /*  4: 0 */
    uint64_t refused[4];    /*  8: statuses 3, 4, 5 and -1, in that order */
} ZovtarSourceFigures;

typedef uint32_t (*ZovtarFiguresFunction)(void* buffer, uint32_t size);
uint32_t zovtar_core_figures(void* buffer, uint32_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Entry points ------------------------------------------------------ */

/* ZOVTAR_EXPORT makes a function an entry point the core can find: a plain C
 * name (extern "C" in C++) with default visibility, so a plugin built with
 * -fvisibility=hidden exports its entry points and nothing else. */
#if defined(__GNUC__)
#define ZOVTAR_VISIBLE __attribute__((visibility("default")))
#else
#define ZOVTAR_VISIBLE
#endif
#ifdef __cplusplus
#define ZOVTAR_EXPORT extern "C" ZOVTAR_VISIBLE
#else
#define ZOVTAR_EXPORT ZOVTAR_VISIBLE
#endif

/* ---- Log records ------------------------------------------------------- */

/* zovtar_log(priority, format, ...): a printf-style record in the core's
 * log, as zovtar_plugin_log above describes; for example
 *
 *     zovtar_log(LOG_WARNING, "card %d: %s", card, strerror(errno));
 *
 * The core's function is looked up at the first call (dlsym on the
 * executable) and kept; where it is missing (an older core, a test
 * program), the text goes to standard error as "text\n". Texts longer than
 * ZOVTAR_LOG_MAX - 1 bytes are cut there. Do not call it from a signal
 * handler (it formats with vsnprintf). */
#define ZOVTAR_LOG_MAX 1024

typedef void (*ZovtarLogFunction)(int priority, const char* text);

/* The core's log function, or null; looked up once per file that uses it. */
static inline ZovtarLogFunction zovtar_log_function(void) {
    /* 0: not looked up; 1: found; 2: missing. Threads that race here look it
     * up alike and store the same. */
    static int state;
    static ZovtarLogFunction found;
    if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) == 0) {
        ZovtarLogFunction function = 0;
        void* self = dlopen(NULL, RTLD_LAZY | RTLD_NOLOAD);
        void* symbol = self ? dlsym(self, ZOVTAR_LOG_FUNCTION) : NULL;
        if (self) dlclose(self);
        memcpy(&function, &symbol, sizeof function);
        __atomic_store_n(&found, function, __ATOMIC_RELAXED);
        __atomic_store_n(&state, function ? 1 : 2, __ATOMIC_RELEASE);
    }
    return __atomic_load_n(&found, __ATOMIC_RELAXED);
}

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
static inline void zovtar_log(int priority, const char* format, ...) {
    char text[ZOVTAR_LOG_MAX];
    va_list arguments;
    ZovtarLogFunction function;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    function = zovtar_log_function();
    if (function)
        function(priority, text);
    else
        fprintf(stderr, "%s\n", text);
}

/* The core looks the eight names up when it opens the library and calls only
 * those it finds; of the results it reads only Load's and Open's. The request
 * block is for reading, the reply block for writing; both are valid only
 * during the call. No lock of the core is held during any call, so every
 * entry point may post events (FlatPluginEvent).
 *
 * Provide Load, Unload, Open, Close and IOCTL (every plugin receives the
 * broadcasts), Read when readEvents is set and Write when writeEvents is set.
 * An entry point that is absent is not called. */

/* Load [the starting thread] Once, right after the library is opened.
 * Request: HostDescriptor. Reply: PluginDescriptor (cleared; size, version).
 * Result: 0 accepts the load; anything else, or a nonzero errorCode, refuses
 * it. A refused plugin gets no other call (no Unload): its library is
 * released at once. The core may also refuse the plugin after Load returned
 * 0 (an id already taken, the core's id), so start no thread and open
 * nothing here that Close would have to end: do that in Open. Keep it short:
 * the core loads one plugin after another and reports the time (LoadTime in
 * the status document). */
ZOVTAR_EXPORT int32_t Load(const void* request, void* reply);

/* Unload [the stopping thread] Once, after every plugin has been closed, in
 * the shutdown order; the last call. Request: UnloadRequest. Reply:
 * UnloadReply. Result: ignored. Right after it returns the library is
 * released (the core first waits for its own workers still inside the
 * plugin): nothing of the plugin may run any more, so every thread of the
 * plugin's own must have ended in Close. */
ZOVTAR_EXPORT int32_t Unload(const void* request, void* reply);

/* Open [the starting thread] Once, after every plugin has been loaded, in
 * plugin-list order. Request: OpenRequest. Reply: OpenReply. Result: stored
 * as the plugin's open code and shown in the status document (OpenCode);
 * a nonzero code changes nothing else: the plugin stays, receives events and
 * is closed and unloaded like the others. Start the plugin's own threads
 * here. (A fatal signal on one of them is recorded as taken on a thread the
 * core did not start, with the plugin whose code faulted. The core's threads
 * have an alternate signal stack, so that an overflow of their stacks is
 * recorded too; a thread of the plugin's own needs one of its own for that:
 * sigaltstack at its start.) Events posted now are delivered once every plugin is open. A Read
 * for a request that another plugin posted from its Open, and IOCTL code 1,
 * may come before this plugin's Open. */
ZOVTAR_EXPORT int32_t Open(const void* request, void* reply);

/* Close [the stopping thread] Once, after the delivery and scheduler threads
 * have ended, in the shutdown order (descending categoryMasks[5]). Request:
 * CloseRequest. Reply: CloseReply. Result: ignored. End the plugin's own
 * threads here (and wait for them), flush and close its files, and release
 * the payloads it still keeps (EVENT_RELEASE works here). When the stop
 * begins the core stops admitting: every later post, and every new request,
 * gets EVENT_STATUS_NOT_RUNNING, while every event that got
 * EVENT_STATUS_ACCEPTED before is delivered, in order, to every subscriber
 * before the first Close. So a source that counts its accepted posts counts
 * what its recorder got. */
ZOVTAR_EXPORT int32_t Close(const void* request, void* reply);

/* Read [a worker thread of its own for each call] Only when readEvents is
 * set: once when the scheduler starts (requestId 0, no payload), then once
 * for each request event whose request pattern the masks take. Request:
 * ReadRequest (payload: the worker's private copy). Reply: ReadReply.
 * Result: ignored. Several Reads of one plugin may run at once, and at the
 * same time as its Write. Since the thread is its own, Read may wait: it
 * answers a request by posting replies with the request's requestId, and a
 * reply with a payload waits until this worker's previous reply payload has
 * been delivered and let go by every plugin. A reply refused with
 * EVENT_STATUS_REPLY_REFUSED means the request was cancelled, or the core is
 * stopping: stop answering and return. The core waits for running Reads
 * before it releases the library, so Read must end on its own.
 *
 * Stack: every worker (Read, and IOCTL code 1) has a stack of 256 KiB, so
 * that thousands of requests can be answered at once in the appliance's
 * 32-bit address space. Of it, Read and everything it calls may use 192 KiB;
 * the rest holds the thread's static TLS (the __thread variables of every
 * library loaded), the core's frames and a margin. Put large buffers on the
 * heap, and give deep work to a thread of the plugin's own with a stack of
 * its choosing. Going past the end is a crash of the whole process.
 *
 * Order: every worker of a request has been let into its call before the
 * core calls the plugin's Close, or makes no call at all (requests posted
 * once the stop began are refused with EVENT_STATUS_NOT_RUNNING); a Read
 * let in may still be running during Close and Unload.
 *
 * When the core cannot start a worker for a request (no memory or no thread
 * to be had), that plugin gets no Read for it: the post of the request
 * event is refused with EVENT_STATUS_NO_MEMORY (other plugins that take the
 * request may still have got theirs), and the core logs an error naming the
 * plugin and the request (at most one record per plugin every 10 s, with a
 * count of those in between). */
ZOVTAR_EXPORT int32_t Read(const void* request, void* reply);

/* Write [the delivery thread] Only when writeEvents is set: once for each
 * queued event whose delivery pattern the masks take, plugin after plugin in
 * list order. Request: WriteRequest (the event; payload: the core's copy).
 * Reply: WriteReply. Result: ignored. One delivery thread serves every
 * plugin: do not block and do not take long (no file or network I/O, no
 * waiting for a lock another thread holds for long); hand the work to a
 * thread of the plugin's own. The payload is valid until Write returns,
 * unless the plugin sets the keep word: then it stays valid until the
 * plugin posts one EVENT_RELEASE for it, from any thread. */
ZOVTAR_EXPORT int32_t Write(const void* request, void* reply);

/* Seek: looked up, never called. Optional. */
ZOVTAR_EXPORT int32_t Seek(const void* request, void* reply);

/* IOCTL. Request: IoctlRequest. Reply: IoctlReply. Result: ignored.
 * Code 1 [a worker thread of its own] Once right after the load is accepted,
 * only when startupIoctl is set; it runs at the same time as the loading
 * and opening of every plugin, this one's Open included, and must end on
 * its own. Its stack is a worker's, as Read says.
 * Codes 2 and 3 [the delivery thread] A broadcast: an event posted with
 * EVENT_BROADCAST_OTHERS (code 2, to every plugin but its source) or
 * EVENT_BROADCAST_ALL (code 3, to every plugin), whatever the masks. It
 * carries the event's payload alone (the core's copy; for the core's own
 * broadcasts an XML document such as the status and settings documents, as
 * text without a NUL): not its source, code, categories or params. The rules
 * of Write hold: do not block; the keep word (offset 16) keeps the payload
 * as WriteReply.keep does. */
ZOVTAR_EXPORT int32_t IOCTL(const void* request, void* reply);

/* What the compiler checks, and what it does not.
 *
 * With the prototypes above in view, a definition of one of the eight names
 * with another type (other parameters, another result) is a compile error,
 * in C and in C++ (when defined with ZOVTAR_EXPORT, or after these
 * prototypes in the same scope). A definition under a wrong name (Ioctl for
 * IOCTL) is not: it compiles and is never called. Two helpers close that gap:
 *
 *   ZOVTAR_ENTRY(IOCTL) { ... }   defines an entry point (parameters `request`
 *                                 and `reply`); a name that is not one of the
 *                                 eight is a compile error;
 *   ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Write, IOCTL);
 *                                 once, at file scope: a name that is not an
 *                                 entry point is a compile error, and one that
 *                                 the plugin does not define is an undefined
 *                                 symbol: a link error when the plugin is
 *                                 linked with -Wl,--no-undefined (or -z defs),
 *                                 otherwise the library fails to load.
 *
 * Not caught: a plain definition under a wrong name (in C, -Wmissing-prototypes
 * with -Werror reports it, as every non-static function without a prototype;
 * in C++, -Wmissing-declarations); in C++, a definition without ZOVTAR_EXPORT
 * whose parameters differ (a new overload with a C++ name); an int result
 * where int32_t is int; an entry point neither listed nor defined. */
#define ZOVTAR_ENTRY_NAME_Load ZOVTAR_EXPORT
#define ZOVTAR_ENTRY_NAME_Unload ZOVTAR_EXPORT
#define ZOVTAR_ENTRY_NAME_Open ZOVTAR_EXPORT
#define ZOVTAR_ENTRY_NAME_Close ZOVTAR_EXPORT
#define ZOVTAR_ENTRY_NAME_Read ZOVTAR_EXPORT
#define ZOVTAR_ENTRY_NAME_Write ZOVTAR_EXPORT
#define ZOVTAR_ENTRY_NAME_Seek ZOVTAR_EXPORT
#define ZOVTAR_ENTRY_NAME_IOCTL ZOVTAR_EXPORT
#define ZOVTAR_ENTRY(name) ZOVTAR_ENTRY_NAME_##name int32_t name(const void* request, void* reply)

#if defined(__GNUC__)
#define ZOVTAR_KEEP_TABLE __attribute__((used))
#else
#define ZOVTAR_KEEP_TABLE
#endif
#define ZOVTAR_REQUIRE_ENTRIES(...) \
    ZOVTAR_KEEP_TABLE static const PluginEntry zovtar_required_entries[] = {__VA_ARGS__}

/* ---- Layout checks ------------------------------------------------------ */

#ifdef __cplusplus
#define ZOVTAR_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZOVTAR_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The entry list: eight, in the lookup order. */
ZOVTAR_STATIC_ASSERT(ZOVTAR_ENTRY_INDEX_COUNT == 8, "eight entry points");
ZOVTAR_STATIC_ASSERT(ZOVTAR_ENTRY_INDEX_LOAD == 0 && ZOVTAR_ENTRY_INDEX_IOCTL == 7, "entry order");

/* Blocks without pointers are the same everywhere. */
ZOVTAR_STATIC_ASSERT(sizeof(EventResult) == 12, "EventResult size");
ZOVTAR_STATIC_ASSERT(offsetof(EventResult, status) == 8, "EventResult.status");
ZOVTAR_STATIC_ASSERT(sizeof(PluginDescriptor) == 64, "PluginDescriptor size");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, id) == 8, "PluginDescriptor.id");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, categoryMasks) == 12, "PluginDescriptor.categoryMasks");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, categoryMasks[5]) == 32, "shutdown key");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, reserved48) == 48, "PluginDescriptor.reserved48");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, startupIoctl) == 52, "PluginDescriptor.startupIoctl");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, reserved53) == 53, "PluginDescriptor.reserved53");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, readEvents) == 54, "PluginDescriptor.readEvents");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, writeEvents) == 55, "PluginDescriptor.writeEvents");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, reserved56) == 56, "PluginDescriptor.reserved56");
ZOVTAR_STATIC_ASSERT(offsetof(PluginDescriptor, errorCode) == 60, "PluginDescriptor.errorCode");
ZOVTAR_STATIC_ASSERT(sizeof(OpenRequest) == 20, "OpenRequest size");
ZOVTAR_STATIC_ASSERT(sizeof(OpenReply) == 16, "OpenReply size");
ZOVTAR_STATIC_ASSERT(sizeof(CloseRequest) == 12, "CloseRequest size");
ZOVTAR_STATIC_ASSERT(sizeof(CloseReply) == 12, "CloseReply size");
ZOVTAR_STATIC_ASSERT(sizeof(UnloadRequest) == 8, "UnloadRequest size");
ZOVTAR_STATIC_ASSERT(sizeof(UnloadReply) == 12, "UnloadReply size");
ZOVTAR_STATIC_ASSERT(sizeof(ReadReply) == 20, "ReadReply size");
ZOVTAR_STATIC_ASSERT(sizeof(WriteReply) == 24, "WriteReply size");
ZOVTAR_STATIC_ASSERT(offsetof(WriteReply, keep) == 20, "WriteReply.keep");
ZOVTAR_STATIC_ASSERT(sizeof(IoctlReply) == 28, "IoctlReply size");
ZOVTAR_STATIC_ASSERT(offsetof(IoctlReply, keep) == 16, "IoctlReply.keep");
ZOVTAR_STATIC_ASSERT(offsetof(IoctlReply, nestedSize) == 20, "IoctlReply.nestedSize");
ZOVTAR_STATIC_ASSERT(offsetof(IoctlReply, nestedVersion) == 24, "IoctlReply.nestedVersion");
ZOVTAR_STATIC_ASSERT(sizeof(ZovtarCoreFigures) == 88, "ZovtarCoreFigures size");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarCoreFigures, timeNs) == 24, "ZovtarCoreFigures.timeNs");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarCoreFigures, cacheBytes) == 56, "ZovtarCoreFigures.cacheBytes");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarCoreFigures, queueDepth) == 64, "ZovtarCoreFigures.queueDepth");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarCoreFigures, episodeSinceNs) == 80, "ZovtarCoreFigures.episodeSinceNs");
ZOVTAR_STATIC_ASSERT(sizeof(ZovtarPluginFigures) == 320, "ZovtarPluginFigures size");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarPluginFigures, categoryMasks) == 56, "ZovtarPluginFigures.categoryMasks");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarPluginFigures, writeEvents) == 92, "ZovtarPluginFigures.writeEvents");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarPluginFigures, loadMs) == 96, "ZovtarPluginFigures.loadMs");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarPluginFigures, heldBytes) == 112, "ZovtarPluginFigures.heldBytes");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarPluginFigures, deliveryLooks) == 128, "ZovtarPluginFigures.deliveryLooks");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarPluginFigures, mainLooks) == 192, "ZovtarPluginFigures.mainLooks");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarPluginFigures, workerLooks) == 256, "ZovtarPluginFigures.workerLooks");
ZOVTAR_STATIC_ASSERT(sizeof(ZovtarSourceFigures) == 40, "ZovtarSourceFigures size");
ZOVTAR_STATIC_ASSERT(offsetof(ZovtarSourceFigures, refused) == 8, "ZovtarSourceFigures.refused");
/* Fields before the first pointer are the same everywhere. */
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, payloadLength) == 8, "PluginEvent.payloadLength");
ZOVTAR_STATIC_ASSERT(offsetof(ReadRequest, onWorker) == 12, "ReadRequest.onWorker");
ZOVTAR_STATIC_ASSERT(offsetof(ReadRequest, payloadLength) == 16, "ReadRequest.payloadLength");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, onWorker) == 12, "WriteRequest.onWorker");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, payloadLength) == 16, "WriteRequest.payloadLength");
ZOVTAR_STATIC_ASSERT(offsetof(IoctlRequest, argSize) == 12, "IoctlRequest.argSize");
ZOVTAR_STATIC_ASSERT(offsetof(IoctlRequest, payloadLength) == 20, "IoctlRequest.payloadLength");

#if UINTPTR_MAX == 0xFFFFFFFFu
/* The target: 32-bit pointers, every offset as documented above. */
ZOVTAR_STATIC_ASSERT(sizeof(HostDescriptor) == 16, "HostDescriptor size");
ZOVTAR_STATIC_ASSERT(offsetof(HostDescriptor, core) == 8, "HostDescriptor.core");
ZOVTAR_STATIC_ASSERT(offsetof(HostDescriptor, postEvent) == 12, "HostDescriptor.postEvent");
ZOVTAR_STATIC_ASSERT(sizeof(PluginEvent) == 184, "PluginEvent size");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, payload) == 12, "PluginEvent.payload");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, source) == 16, "PluginEvent.source");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, requestId) == 20, "PluginEvent.requestId");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, categories) == 24, "PluginEvent.categories");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, code) == 28, "PluginEvent.code");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, params) == 32, "PluginEvent.params");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, params[PLUGIN_EVENT_STREAM_START]) == 50, "streamStart");
ZOVTAR_STATIC_ASSERT(sizeof(ReadRequest) == 28, "ReadRequest size");
ZOVTAR_STATIC_ASSERT(offsetof(ReadRequest, payload) == 20, "ReadRequest.payload");
ZOVTAR_STATIC_ASSERT(offsetof(ReadRequest, requestId) == 24, "ReadRequest.requestId");
ZOVTAR_STATIC_ASSERT(sizeof(WriteRequest) == 192, "WriteRequest size");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, payload) == 20, "WriteRequest.payload");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, source) == 24, "WriteRequest.source");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, requestId) == 28, "WriteRequest.requestId");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, categories) == 32, "WriteRequest.categories");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, code) == 36, "WriteRequest.code");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, params) == 40, "WriteRequest.params");
ZOVTAR_STATIC_ASSERT(sizeof(IoctlRequest) == 28, "IoctlRequest size");
ZOVTAR_STATIC_ASSERT(offsetof(IoctlRequest, payload) == 24, "IoctlRequest.payload");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* A 64-bit host: same order, natural alignment; `size` gives these sizes. */
ZOVTAR_STATIC_ASSERT(sizeof(HostDescriptor) == 24, "HostDescriptor size");
ZOVTAR_STATIC_ASSERT(offsetof(HostDescriptor, core) == 8, "HostDescriptor.core");
ZOVTAR_STATIC_ASSERT(offsetof(HostDescriptor, postEvent) == 16, "HostDescriptor.postEvent");
ZOVTAR_STATIC_ASSERT(sizeof(PluginEvent) == 192, "PluginEvent size");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, payload) == 16, "PluginEvent.payload");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, source) == 24, "PluginEvent.source");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, requestId) == 28, "PluginEvent.requestId");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, categories) == 32, "PluginEvent.categories");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, code) == 36, "PluginEvent.code");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, params) == 40, "PluginEvent.params");
ZOVTAR_STATIC_ASSERT(offsetof(PluginEvent, params[PLUGIN_EVENT_STREAM_START]) == 58, "streamStart");
ZOVTAR_STATIC_ASSERT(sizeof(ReadRequest) == 40, "ReadRequest size");
ZOVTAR_STATIC_ASSERT(offsetof(ReadRequest, payload) == 24, "ReadRequest.payload");
ZOVTAR_STATIC_ASSERT(offsetof(ReadRequest, requestId) == 32, "ReadRequest.requestId");
ZOVTAR_STATIC_ASSERT(sizeof(WriteRequest) == 200, "WriteRequest size");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, payload) == 24, "WriteRequest.payload");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, source) == 32, "WriteRequest.source");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, requestId) == 36, "WriteRequest.requestId");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, categories) == 40, "WriteRequest.categories");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, code) == 44, "WriteRequest.code");
ZOVTAR_STATIC_ASSERT(offsetof(WriteRequest, params) == 48, "WriteRequest.params");
ZOVTAR_STATIC_ASSERT(sizeof(IoctlRequest) == 32, "IoctlRequest size");
ZOVTAR_STATIC_ASSERT(offsetof(IoctlRequest, payload) == 24, "IoctlRequest.payload");
#endif

/* clang-format on */

#endif /* ZOVTAR_PLUGIN_H */
