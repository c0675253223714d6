/* zovtar-monitor --top: the live table of what each plugin costs the bus. */
#ifndef ZOVTAR_TOOLS_TOP_H
#define ZOVTAR_TOOLS_TOP_H

/* Asks the monitor on `fd` (connected, its hello not yet read) for its TOP
 * records and shows one table a second from each two of them: text, or one
 * JSON object a line; with `once`, the first table only. Returns the exit
 * status. */
int RunTop(int fd, const char* path, int json, int once);

#endif /* ZOVTAR_TOOLS_TOP_H */
