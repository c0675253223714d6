/* Script of the scripted test plugin: settings, rules and actions as parsed
 * from <tree>/scripts/<name>.conf. The language is described in
 * zt_test_plugin.c and README.md. */
#ifndef ZT_SCRIPT_H
#define ZT_SCRIPT_H

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

#include "plugin/zovtar_plugin.h"

/* Trigger points: one per entry point, IOCTL split by its code. */
typedef enum zt_trigger {
    ZT_LOAD,
    ZT_UNLOAD,
    ZT_OPEN,
    ZT_CLOSE,
    ZT_READ,
    ZT_WRITE,
    ZT_SEEK,
    ZT_IOCTL1,
    ZT_IOCTL2,
    ZT_IOCTL3,
    ZT_TRIGGERS
} zt_trigger;

extern const char* const zt_trigger_names[ZT_TRIGGERS];

typedef enum zt_action_kind {
    ZT_POST,
    ZT_RELEASE,
    ZT_NOMEM,
    ZT_STRESS,
    ZT_KEEP,
    ZT_RETURN,
    ZT_SLEEP,
    ZT_SET,
    ZT_CLEAR,
    ZT_WAIT,
    ZT_ALLOC,
    ZT_FREE,
    ZT_PIPE,
    ZT_HEAP,
    ZT_LATEPOST,
    ZT_STALLPOST,
    ZT_CRASH,
    ZT_MEET,
    ZT_HANG,
    ZT_ROOM,
    ZT_LOG
} zt_action_kind;

/* What `crash` does: the fault or call that raises each signal. */
enum {
    ZT_CRASH_SEGV,
    ZT_CRASH_ABORT,
    ZT_CRASH_FPE,
    ZT_CRASH_ILL,
    ZT_CRASH_BUS,
    ZT_CRASH_OVERFLOW,
    ZT_CRASH_KINDS
};

extern const char* const zt_crash_kinds[ZT_CRASH_KINDS];

/* How to fill one PluginEvent and post it. */
typedef struct zt_post {
    int srcOwn; /* source is the plugin's own id */
    uint32_t source;
    int reqFromCall; /* requestId of the current call */
    uint32_t requestId;
    uint32_t categories;
    uint32_t code;
    unsigned char* bytes; /* payload bytes (text, hex, fill), owned */
    size_t byteCount;
    int hasBytes;
    int echo;      /* payload: the one received in the current call */
    int stamp;     /* payload: the time of the post (zt_now_us) as decimal text */
    int ptrNull;   /* payload pointer forced to null */
    int hasLength; /* payloadLength forced to `length` */
    uint32_t length;
    int hasStart;
    uint8_t start;
    uint8_t params[PLUGIN_EVENT_PARAMS];
    uint32_t size;
    uint32_t version;
    int eventNull;  /* pass a null event pointer */
    int resultNull; /* pass a null result pointer */
    int viaSymbol;  /* post through dlsym("FlatPluginEvent") */
} zt_post;

typedef struct zt_action {
    zt_action_kind kind;
    char tag[64];
    long repeat;         /* post, release: times */
    long everyMs;        /* post, release: pause between repeats */
    int journalEach;     /* 1 each, 0 summary, 2 none, -1 by repeat count */
    zt_post post;        /* post, nomem, stress, latepost, stallpost */
    int releaseKept;     /* release: every kept payload not yet released */
    long ms;             /* sleep; wait, meet: timeout */
    char flag[128];      /* set, clear, wait, meet */
    long count;          /* meet: threads that meet */
    long mib;            /* alloc, nomem, room */
    long marginMib;      /* nomem */
    long threads, posts; /* stress */
    long restart;        /* stress: every thread's posts 0, N, 2N, ... are starts; 0: none */
    long ahead;          /* stress: at most this many posts not yet seen by our Write; 0: any */
    long threadsMax;     /* stress: a post waits while the process has this many threads; 0: any */
    long cpus;           /* stress: the threads run on this many processors; 0: any */
    char until[128];     /* stress: the posts end once this flag exists; "": no flag */
    uint32_t value;      /* keep, return; log: the priority */
    char text[256];      /* log: the record's text */
    int crashKind;       /* crash: ZT_CRASH_SEGV ... */
    int line;
} zt_action;

typedef struct zt_rule {
    zt_trigger trigger;
    int hasCode, hasCat, hasSource, hasReq;
    uint32_t code, cat, source, req;
    unsigned char* contains; /* payload substring filter, owned */
    size_t containsLen;
    int hasContains;
    long nth;            /* fire only on the nth matching call; 0: always */
    long mod;            /* fire on every Nth matching call; 0: always */
    atomic_long matched; /* matching calls so far */
    int onThread;
    long afterMs;
    zt_action* actions;
    size_t actionCount;
    int line;
} zt_rule;

typedef struct zt_script {
    int found; /* the script file existed */
    uint32_t id;
    uint32_t masks[PLUGIN_CATEGORY_MASKS];
    uint8_t startupIoctl, readEvents, writeEvents;
    int32_t errorCode;
    int quiet[ZT_TRIGGERS]; /* no entry and return lines for this trigger */
    long unloadWaitMs;      /* Unload waits this long for our threads and calls */
    long callWaitMs;        /* ... and this long for calls (-1: unloadWaitMs) */
    int noPin;              /* pin 0: never keep the library mapped at Unload */
    size_t dataMax;         /* payload bytes journaled in data= */
    zt_rule* rules;
    size_t ruleCount;
    int errors;
} zt_script;

/* Reads <tree>/scripts/<name>.conf into a fresh script; journals each bad
 * line as an Error line and skips it. Never fails: without a file the
 * script holds the defaults. */
zt_script* zt_script_load(void);
void zt_script_free(zt_script* script);

/* The default id: FNV-1a of the name, never 0, 0x80000000 or 0x00060000. */
uint32_t zt_default_id(const char* name);

#endif
