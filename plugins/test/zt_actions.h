/* Actions of the scripted test plugin and the state they share with the
 * entry points: the script, the host's post function, kept payloads,
 * memory blocks and the plugin's own threads. */
#ifndef ZT_ACTIONS_H
#define ZT_ACTIONS_H

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>

#include "zt_script.h"

/* What a trigger point knows about the call that fired it. */
typedef struct zt_call {
    zt_trigger trigger;
    int hasEvent; /* Write: source, requestId, categories, code */
    uint32_t source, requestId, categories, code;
    int hasRequestId;    /* Read and Write */
    int hasPayload;      /* Read, Write, IOCTL 2 and 3 */
    const void* payload; /* as received */
    uint32_t payloadLength;
    const void* echoData; /* bytes for `echo`: the payload, or a copy on a thread */
    uint32_t* keep;       /* reply keep word; null on a thread or without one */
    int32_t* result;      /* the entry's return value; null on a thread */
} zt_call;

/* Set by Load, read by every entry and action. Written again only by the
 * next Load, after Unload has joined our threads. */
extern zt_script* zt_current;
extern PostEventFunction zt_hostPost;
extern pthread_t zt_loadThread;
extern atomic_int zt_loaded;   /* Load has run */
extern atomic_int zt_opened;   /* Open has been called */
extern atomic_int zt_stopping; /* Unload is under way: sleeps and waits end early */
extern atomic_int zt_inFlight; /* entry calls in progress, Unload excepted */
/* Write calls of this copy so far. */
long zt_writes(void);

uint32_t zt_own_id(void);

/* Runs, in file order, every rule of the call's trigger that matches:
 * inline rules on this thread, thread rules on a new thread of ours. */
void zt_run_rules(zt_call* call);

/* Sleeps ms milliseconds, ending early once zt_stopping is set; 1 if the
 * whole time passed. */
int zt_sleep_ms(long ms);
/* <tree>/flags/<flag>. */
void zt_flag_path(char* out, size_t n, const char* flag);

/* Ends Unload's share of the work: waits up to threadMs for our threads,
 * then up to callMs (< 0: until threadMs is up) for entry calls still running, then frees kept
 * memory blocks. Returns the number of threads and calls still running (0: all finished). */
int zt_finish(long threadMs, long callMs);

#endif
