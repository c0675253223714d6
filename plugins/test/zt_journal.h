/* Journal of the scripted test plugin: where the plugin copy lives, and the
 * one shared file that every copy appends its lines to. */
#ifndef ZT_JOURNAL_H
#define ZT_JOURNAL_H

#include <stddef.h>
#include <stdint.h>

/* Paths of this copy, set once when the library is attached. */
extern char zt_path[4096]; /* the library's path as the core opened it */
extern char zt_name[256];  /* file name without ".so", e.g. "P1" */
extern char zt_tree[4096]; /* parent of the plugins directory */

/* Finds the copy's own path and opens <tree>/journal (O_APPEND). */
void zt_journal_attach(void);
/* Closes the journal; only when no thread of ours can still write. */
void zt_journal_detach(void);

/* A line under construction: starts on the stack, grows on the heap. */
typedef struct zt_line {
    char* buf;
    size_t len;
    size_t cap;
    int failed; /* an allocation failed; the line is cut short */
    char local[1024];
} zt_line;

/* Starts "<name> <kind> t=<us> thread=<tid>". */
void zt_line_begin(zt_line* line, const char* kind);
void zt_line_add(zt_line* line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Appends " key=<hex of n bytes>"; null data gives an empty value. */
void zt_line_hex(zt_line* line, const char* key, const void* data, size_t n);
/* Adds the newline and writes the whole line with one write(); frees it. */
void zt_line_end(zt_line* line);

/* "<name> Error line=N reason=R [key=K]": a bad script line or an action
 * that could not be carried out. */
void zt_journal_error(int line, const char* reason, const char* key);

/* Monotonic clock in microseconds, as journaled in t=. */
int64_t zt_now_us(void);
/* FNV-1a hash of n bytes. */
uint32_t zt_fnv1a(const void* data, size_t n);

#endif
