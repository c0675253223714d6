/* Posting actions of the scripted test plugin (see zt_test_plugin.c). */
#ifndef ZT_POST_H
#define ZT_POST_H

#include "zt_actions.h"

/* post, request, cancel: fill the event, post it `repeat` times, journal. */
void zt_run_post(const zt_action* a, const zt_call* c);
/* release: the current call's payload, or every payload kept so far. */
void zt_run_release(const zt_action* a, const zt_call* c);
/* keep: set the reply's keep word; remember a kept payload for release. */
void zt_run_keep(const zt_action* a, const zt_call* c);
/* nomem: post a payload that the core cannot copy. */
void zt_run_nomem(const zt_action* a, const zt_call* c);
/* stress: threads of ours post at once; journal the statuses. */
void zt_run_stress(const zt_action* a, const zt_call* c);
/* room: leaves the process about mib MiB of address space (0: all again). */
void zt_run_room(const zt_action* a);
/* latepost: a thread of ours, which keeps the library mapped, posts once
 * the core is gone. */
void zt_run_latepost(const zt_action* a, const zt_call* c);
/* stallpost: a thread of ours posts a payload whose page is not there yet
 * (userfaultfd), so the core's copy of it stops inside the post until the
 * core pointer has read null for a while or the library's destructor runs. */
void zt_run_stallpost(const zt_action* a, const zt_call* c);
/* From the library's destructor: ends the latepost waits and waits up to ms
 * for those threads to have journaled; returns how many have not. */
int zt_latepost_finish(long ms);
/* Drops the list of kept payloads (the payloads are the core's). */
void zt_forget_kept(void);

#endif
