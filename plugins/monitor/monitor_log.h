/* The monitor plugin's records in the core's log, written without ever waiting.
 *
 * Through the core's log function (zovtar_log_function of the plugin
 * header) where the core exports one: the core names the plugin's file and
 * sends without waiting. A core without it has the plugin write where the
 * core's own records go: to standard error while the core runs in the
 * foreground, and to the system log (identity, pid and facility of the
 * daemon) once standard error is discarded, as the daemon's is (/dev/null).
 * A system log that does not read is never waited for: what it cannot take
 * is counted, and the count is told with the next record that it takes, or
 * at MonitorLogClose. Records may come from any thread of the plugin. */
#ifndef ZOVTAR_MONITOR_LOG_H
#define ZOVTAR_MONITOR_LOG_H

#include <syslog.h>

/* One record at a syslog priority (LOG_ERR, LOG_WARNING, ...), "monitor.so: "
 * before the text; `format` as printf's, "%m" not understood. */
void MonitorLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Tells the count of records the system log did not take, if any and if it
 * takes this one, and lets go of the socket. */
void MonitorLogClose(void);

#endif /* ZOVTAR_MONITOR_LOG_H */
