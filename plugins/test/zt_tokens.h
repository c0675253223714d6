/* Tokens of the scripted test plugin's script lines, and their values. */
#ifndef ZT_TOKENS_H
#define ZT_TOKENS_H

#include <stddef.h>
#include <stdint.h>

/* One token of a line: a word "key" or "key=value", or a separator ':' ';'. */
typedef struct token {
    char sep;
    char key[64];
    int hasValue;
    char* value; /* unescaped, NUL-terminated, owned */
    size_t valueLen;
} token;

typedef struct tokens {
    token* items;
    size_t count;
} tokens;

/* Splits a line into words "key" or "key=value" (values unquoted and
 * unescaped) and separators ':' ';'; stops at a '#' word. Returns an error
 * reason or NULL. */
const char* zt_tokenize(const char* line, tokens* out);
void zt_tokens_free(tokens* t);

/* A 32-bit number: decimal, 0x hex or 0 octal, -2^31 .. 2^32-1. */
int zt_parse_u32(const token* t, uint32_t* out);
/* A count or time: 0 .. 2^31-1. */
int zt_parse_long(const token* t, long* out);
/* Hex digit pairs into a new buffer. */
int zt_parse_hex(const token* t, unsigned char** bytes, size_t* n);
/* The token is the word `key` (case-insensitive). */
int zt_is(const token* t, const char* key);
/* The token's value is `v` (case-insensitive). */
int zt_value_is(const token* t, const char* v);

/* The key of the token that a line was refused for, journaled as key=. */
extern _Thread_local char zt_badKey[64];
/* Records t as the refused token and returns reason. */
const char* zt_bad_token(const token* t, const char* reason);

#endif
