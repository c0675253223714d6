/* Zovtar plugin test harness: one plugin library run in the test's own
 * process, as the core runs it, without the daemon or other plugins.
 *
 *     ZovtarHarness* h = zh_create();
 *     zh_load(h, "build/my_plugin.so");    the core's file checks and Load
 *     zh_open(h);                          Open, then the bus starts
 *     zh_deliver(h, &event, &kept);        Write / IOCTL / Read, as the core
 *     zh_post_at(h, 0)->status ...         what the plugin posted
 *     zh_close(h); zh_unload(h);           the core's stop
 *     zh_finding_count(h) == 0             nothing held, no late post...
 *     zh_destroy(h);
 *
 * The rules are the core's own code, built into the harness: the
 * subscription match of the plugin header, the stream gate (766 events after
 * a start), the reply gate (one reply payload in flight per Read worker,
 * replies to cancelled requests refused), the trust checks of the plugin file
 * and the checks of what Load gives back. Nothing in the rules depends on
 * time: every call of the harness returns when what it started is done, and
 * the time it stamps posts with is the test's (zh_set_time).
 *
 * Threads, as the core has them: Load, Open, Close and Unload run on the
 * thread that calls zh_load, zh_open, zh_close and zh_unload; Write and the
 * broadcasts (IOCTL codes 2 and 3) on the harness's one delivery thread; Read
 * and IOCTL code 1 each on a worker of its own with the core's 256 KiB stack.
 *
 * One harness at a time per process: the plugin posts through a function
 * without a context (HostDescriptor.postEvent), so the harness is the
 * process's. Its functions may be called from one test thread at a time.
 * Plain C; usable from C and C++. Link the static library zovtar-harness
 * (CMake: Zovtar::harness; pkg-config: zovtar-harness), which also makes the
 * test program export zovtar_plugin_log, so that the plugin's zovtar_log
 * records come to the harness. */
#ifndef ZOVTAR_HARNESS_H
#define ZOVTAR_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include "zovtar_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZovtarHarness ZovtarHarness;

/* Results of the harness's own functions. */
#define ZH_OK 0
#define ZH_REFUSED 1 /* zh_load: the core would refuse the plugin (zh_load_record says why) */
#define ZH_MISUSE 2  /* a call out of order: zh_open before zh_load, a second zh_load... */

/* A new harness; null while another one exists in the process. */
ZovtarHarness* zh_create(void);
/* Stops what is still running as zh_close and zh_unload would, then frees
 * everything. The library is released unless a thread of it still runs. */
void zh_destroy(ZovtarHarness* h);

/* ---- Loading ----------------------------------------------------------- */

/* Loads the plugin at `path` by the core's rules: its folder and the file
 * trusted as the core trusts the plugin folder (owned by root or this user,
 * written by no one else, all the way from "/"), the library opened with
 * every symbol bound, its entry points looked up, Load called with a
 * HostDescriptor whose postEvent is the harness's, and the result judged:
 * nonzero result or errorCode, no Load entry, the core's id all refuse the
 * plugin (ZH_REFUSED). When the descriptor asks for IOCTL code 1 it runs now,
 * on a worker, as in the core. */
int zh_load(ZovtarHarness* h, const char* path);
/* The core's records of the load, one line each, "plugin NAME ..." as the
 * core words them: the refusal, or the warnings (an id of 0, a setting that
 * asks for an entry the library does not export). "" when there are none. */
const char* zh_load_record(ZovtarHarness* h);
/* What Load returned; 0 before zh_load. */
int32_t zh_load_result(ZovtarHarness* h);
/* The descriptor as Load left it; null before zh_load. */
const PluginDescriptor* zh_descriptor(ZovtarHarness* h);
/* Nonzero when the library exports the entry `name` ("Write", "IOCTL"...). */
int zh_has_entry(ZovtarHarness* h, const char* name);

/* Calls Open and returns its result (the core's open code; -1 when Open
 * threw); then starts the bus: the delivery thread, which delivers what the
 * plugin posted so far, and the start-up Read (requestId 0) when readEvents
 * is set. ZH_MISUSE (and no call) when not loaded or already open. */
int32_t zh_open(ZovtarHarness* h);

/* The core's stop: every post from now gets EVENT_STATUS_NOT_RUNNING, every
 * post accepted before is delivered, replies are refused and the Read workers
 * waiting for their reply slot let go, no new Read starts, and Close is
 * called. Then what the plugin still holds is a finding. Returns ZH_OK. */
int zh_close(ZovtarHarness* h);
/* Calls Unload, waits for every worker of the harness (Read, IOCTL code 1;
 * as in the core, a Read may still run during Close and Unload), then looks
 * for threads that started after zh_load and still run: each is a finding,
 * and the library is then not released (it would crash them).
 * Returns ZH_OK, or ZH_MISUSE before zh_close. */
int zh_unload(ZovtarHarness* h);

/* ---- Delivering events to the plugin ------------------------------------ */

/* What a delivery called in the plugin (results of zh_deliver). */
#define ZH_CALL_NONE 0         /* nothing: the masks do not take the event */
#define ZH_CALL_WRITE 1        /* Write */
#define ZH_CALL_IOCTL_OTHERS 2 /* IOCTL code 2: EVENT_BROADCAST_OTHERS */
#define ZH_CALL_IOCTL_ALL 3    /* IOCTL code 3: EVENT_BROADCAST_ALL */
#define ZH_CALL_READ 4         /* a Read worker started for the request */
#define ZH_CALL_CANCEL 5       /* a cancel record: replies to the request are refused */
#define ZH_CALL_REFUSED (-1)   /* not delivered: the harness is not open, or is stopping */

/* Delivers `event` as if another plugin (its source) had posted it and the
 * core had accepted it: the payload is copied, and the copy handed over. An
 * event with source 0 is a request (a Read worker for it when the masks take
 * its request pattern) or, with categories EVENT_CANCEL, a cancel record.
 * Other events go to the delivery thread, which calls Write or IOCTL as the
 * core chooses; the call returns once that call has returned, with the keep
 * word in *kept (when kept is not null; 0 for no call). Events the plugin
 * posted earlier are delivered first, in order. */
int zh_deliver(ZovtarHarness* h, const PluginEvent* event, uint32_t* kept);
/* An event with the given fields, size and version filled, params zero. */
PluginEvent zh_event(ModuleId source, uint32_t categories, uint32_t code, const void* payload,
                     uint32_t payloadLength);

/* Returns once every Read and IOCTL worker started so far has returned. */
void zh_wait_workers(ZovtarHarness* h);
/* Returns once the delivery thread has delivered everything queued. */
void zh_drain(ZovtarHarness* h);

/* ---- What the plugin posts ---------------------------------------------- */

/* Threads a post came from (ZhPost.thread). */
#define ZH_THREAD_OWN 0      /* a thread of the plugin's own */
#define ZH_THREAD_CALLER 1   /* the test's thread, inside Load, Open, Close or Unload */
#define ZH_THREAD_DELIVERY 2 /* the delivery thread, inside Write or IOCTL */
#define ZH_THREAD_WORKER 3   /* a worker, inside Read or IOCTL code 1 */

/* One post of the plugin, as the harness took it. */
typedef struct ZhPost {
    PluginEvent event; /* as posted; payload: the harness's copy, valid until zh_destroy
                          (null without payload) */
    int32_t status;    /* what the harness answered in EventResult.status */
    int thread;        /* ZH_THREAD_* */
    uint32_t worker;   /* posted on the Read worker of this request id (ZH_THREAD_WORKER) */
    uint64_t time;     /* the harness's time at the post (zh_set_time) */
} ZhPost;

/* Posts taken so far (releases included: categories EVENT_RELEASE). */
size_t zh_post_count(ZovtarHarness* h);
/* Post `index`, in the order taken; null past the end. The record stays. */
const ZhPost* zh_post_at(ZovtarHarness* h, size_t index);
/* Waits until at least `count` posts have been taken, however long that is
 * (the test's time limit bounds it); returns the number taken. */
size_t zh_wait_posts(ZovtarHarness* h, size_t count);

/* The status the next post gets instead of the core's decision: statuses
 * queue up, one per post (releases take none). ZH_STATUS_DECIDE leaves that
 * post to the core's rules; EVENT_STATUS_ACCEPTED queues the event as
 * accepted without the stream gate (a request is then not started);
 * STREAM_NOT_STARTED, STREAM_ENDED and THROTTLED also end the source's
 * stream, as the core does. */
#define ZH_STATUS_DECIDE INT32_MIN
void zh_push_status(ZovtarHarness* h, int32_t status);
/* While on, stream data is refused with EVENT_STATUS_THROTTLED and its
 * stream ended, as under the core's memory throttling. */
void zh_set_throttled(ZovtarHarness* h, int on);
/* The harness's time in nanoseconds, stamped on every post; 0 at the start.
 * Only the test moves it. */
void zh_set_time(ZovtarHarness* h, uint64_t nanoseconds);

/* ---- Payloads, log and findings ----------------------------------------- */

/* Payload copies the plugin keeps now (kept in Write or IOCTL, not yet
 * released), and their bytes. */
size_t zh_held_count(ZovtarHarness* h);
uint64_t zh_held_bytes(ZovtarHarness* h);

/* Records the plugin wrote through zovtar_log, in order. */
size_t zh_log_count(ZovtarHarness* h);
const char* zh_log_text(ZovtarHarness* h, size_t index);
int zh_log_priority(ZovtarHarness* h, size_t index);

/* Kinds of findings: faults of the plugin the core would not survive, or
 * would hide. */
#define ZH_FINDING_HELD 1         /* a payload still kept after Close */
#define ZH_FINDING_AFTER_CLOSE 2  /* a post after Close returned */
#define ZH_FINDING_THREAD 3       /* a thread still running after Unload */
#define ZH_FINDING_WRONG_THREAD 4 /* a reply not from the Read worker of its request */
#define ZH_FINDING_RELEASE 5      /* a release of a payload the plugin does not keep */
#define ZH_FINDING_THROW 6        /* an entry point threw an exception */
#define ZH_FINDING_NO_RESULT 7    /* a post without a result block: the core ignores it */

size_t zh_finding_count(ZovtarHarness* h);
int zh_finding_kind(ZovtarHarness* h, size_t index);
const char* zh_finding_text(ZovtarHarness* h, size_t index);
/* Every finding, one line each; "" when there is none. The texts are valid
 * until the next finding (a thread of the plugin that still runs may add
 * one) or zh_destroy. */
const char* zh_findings(ZovtarHarness* h);

/* ---- Replaying a capture of the bus ------------------------------------ */

/* What zh_replay made of a capture. */
typedef struct ZhReplay {
    uint64_t records;   /* records read */
    uint64_t delivered; /* events delivered to the plugin, each as zh_deliver does */
    uint64_t own;       /* events the plugin itself posted (its id as source), left out: the
                           harness delivers what the plugin posts now */
    uint64_t skipped;   /* records that are no event: stream and release summaries, stream
                           stops, kinds this harness does not know */
    uint64_t cut;       /* events delivered with a part of their payload only (the capture's
                           snap length was shorter) */
    uint64_t dropped;   /* events the monitor lost before they reached the capture */
    int truncated;      /* nonzero: the file ends inside a record (the writer did not finish);
                           the records before it were replayed */
    char error[256];    /* why the file was refused, or where it ends early; "" */
} ZhReplay;

/* Reads the capture at `path` (written by zovtar-monitor --record, on any
 * machine: its words are little-endian) and delivers what it holds into the
 * open plugin as its source of events, in the capture's order: events as the
 * monitor's Write and IOCTL received them (stream data among them, with their
 * params), requests (a Read worker each, when the masks take them) and
 * cancels. A broadcast's source is not in a capture: it is delivered as the
 * core's. Before each event the harness's time is set to the record's
 * (nanoseconds of CLOCK_REALTIME when the monitor saw it), so that posts
 * carry the capture's time; nothing waits for it. Returns ZH_OK when the
 * file was read to its end (or to a record cut short: `truncated`),
 * ZH_REFUSED when it is not a capture of this version or is damaged (with the
 * offset in `error`; the records before were delivered), ZH_MISUSE when the
 * plugin is not open. `report` may be null. */
int zh_replay(ZovtarHarness* h, const char* path, ZhReplay* report);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZOVTAR_HARNESS_H */
