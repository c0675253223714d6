/* The block that a fuzz target shares with the fuzz plugin it loads.
 *
 * The target exports one FuzzControl under FUZZ_CONTROL_SYMBOL; each loaded
 * copy of the plugin (F1.so, F2.so, ...) finds it with dlsym at Load and
 * takes its slot from the number in its file name. The target says through
 * it what Load leaves in the descriptor and what the copies keep; the copies
 * count their calls and list what they keep in it.
 */
#ifndef ZOVTAR_FUZZ_CONTROL_H
#define ZOVTAR_FUZZ_CONTROL_H

#include <pthread.h>
#include <stdint.h>

#include "plugin/zovtar_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FUZZ_CONTROL_SYMBOL "ZovtarFuzzControl"
#define FUZZ_PLUGINS 3
#define FUZZ_KEPT_MAX 512

/* Plugin ids in the posting target: FUZZ_PLUGIN_ID_BASE + slot. */
#define FUZZ_PLUGIN_ID_BASE 0x00071000u
/* The event that tells the target that everything posted before it was delivered. */
#define FUZZ_MARKER_CODE 0x00ABCDEFu
#define FUZZ_MARKER_SOURCE 0x7F00F000u

/* Offsets in PluginEvent.params of the instructions for the plugins (the
 * stream-start byte, 18, stays the target's). */
#define FUZZ_PARAM_KEEP 0 /* bit n: the copy in slot n keeps the payload */
#define FUZZ_PARAM_RELEASE                                                         \
    1                        /* bit n: slot n releases its oldest kept copy first; \
                                bit n+4: and posts that release twice */
#define FUZZ_PARAM_CHECK 4   /* 4 bytes: checksum of the payload, 4 bytes: its length */
#define FUZZ_PARAM_MARKER 12 /* 4 bytes: the marker's number */
#define FUZZ_PARAM_FLAGS 16  /* bit 0: the checksum is set */

/* A request's payload tells each answering copy what to reply: byte 0 the
 * number of replies (at most 3), byte 1 the keep mask of the replies, byte 2
 * the length of each reply's payload (0: none, 255: a null payload with a
 * length). Without a payload: one reply without payload. */
#define FUZZ_REPLY_MAX 3

typedef struct FuzzKept {
    const void* payload;
    uint32_t length;
    uint32_t check;
    int hasCheck;
} FuzzKept;

typedef struct FuzzSlot {
    /* Descriptor target: the 64 bytes Load leaves and the value it returns. */
    unsigned char descriptor[sizeof(PluginDescriptor)];
    int32_t loadResult;
    /* Calls seen, and the pass order (a number taken from FuzzControl.sequence). */
    int loads, opens, closes, unloads;
    int loadOrder, closeOrder, unloadOrder;
    uint32_t id; /* The id Load gave (both targets). */

    /* Posting target, under FuzzControl.lock. */
    FuzzKept kept[FUZZ_KEPT_MAX];
    int keptCount;
    int keptOverflow;    /* Keeps refused since kept[] was full. */
    uint32_t markerSeen; /* Atomic: the number of the last marker this copy took. */
} FuzzSlot;

typedef struct FuzzControl {
    int mode; /* FUZZ_MODE_* */
    pthread_mutex_t lock;
    int sequence; /* Pass order, main thread only. */
    FuzzSlot slots[FUZZ_PLUGINS];
    /* Posting target. */
    uint32_t readsDone;   /* Atomic: request Read calls that have posted their replies. */
    uint32_t badPayloads; /* Atomic: payloads whose checksum did not match. */
    PostEventFunction post;
} FuzzControl;

#define FUZZ_MODE_DESCRIPTOR 1
#define FUZZ_MODE_POSTING 2

/* The checksum of a payload (FNV-1a). */
static inline uint32_t FuzzChecksum(const void* data, uint32_t length) {
    const unsigned char* p = (const unsigned char*)data;
    uint32_t hash = 2166136261u;
    uint32_t i;
    for (i = 0; i < length; ++i) hash = (hash ^ p[i]) * 16777619u;
    return hash;
}

#ifdef __cplusplus
}
#endif

#endif /* ZOVTAR_FUZZ_CONTROL_H */
