/* The monitor's top: counts of what the delivery thread hands it, folded
 * with the core's figures into one TOP record a second per top client. */
#ifndef ZOVTAR_MONITOR_TOP_H
#define ZOVTAR_MONITOR_TOP_H

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

/* Top clients attached; the delivery thread counts only while there are. */
extern atomic_int g_topClients;

/* [delivery thread] Counts one event as Write or IOCTL was handed it, and
 * counts the queue when the serving thread asked for it. */
void TopCount(uint32_t source, uint32_t categories, uint32_t code, uint32_t via, uint32_t length);

/* [serving thread] A client became a top client, or went. */
void TopBegin(void);
void TopEnd(void);

/* [serving thread] Writes one whole TOP record (header, data, padding) of
 * the counts and the core's figures now into `to`; returns its length, or 0
 * when it does not fit in `room`. `wallNs` is the record's time. */
size_t TopRecord(uint8_t* to, size_t room, uint64_t wallNs);

#endif /* ZOVTAR_MONITOR_TOP_H */
