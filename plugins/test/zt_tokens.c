/* Tokens of the scripted test plugin's script lines, and their values. */
#define _GNU_SOURCE
#include "zt_tokens.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Turns one script line into an array of tokens, then lets callers test and convert the tokens one
   by one. zt_tokenize fills the array and returns a reason string on failure, leaving the tokens
   built so far in it, so zt_tokens_free is due after a failed call as well as a successful one.
   The parsers return 1 on success and 0 on refusal, and write their outputs only on success. A
   refused token's key goes into a per-thread buffer that the next refusal on that thread
   overwrites. */
void zt_tokens_free(tokens* t) {
    for (size_t i = 0; i < t->count; ++i) free(t->items[i].value);
    free(t->items);
    t->items = NULL;
    t->count = 0;
}

static int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Splits a line into tokens; returns an error reason or NULL. */
const char* zt_tokenize(const char* s, tokens* out) {
    size_t cap = 0;
    out->items = NULL;
    out->count = 0;
    for (;;) {
        while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
        /* '#' starts a comment only where a token would begin; in "a#b" it stays part of the key. */
        if (!*s || *s == '#') return NULL;
        if (out->count == cap) {
            cap = cap ? cap * 2 : 8;
            token* grown = realloc(out->items, cap * sizeof *grown);
            if (!grown) return "no-memory";
            out->items = grown;
        }
        /* Counted and zeroed before its value is allocated, so a failure further down leaves an
           entry that zt_tokens_free can release. */
        token* t = &out->items[out->count++];
        memset(t, 0, sizeof *t);
        if (*s == ':' || *s == ';') {
            t->sep = *s++;
            continue;
        }
        /* The value can be no longer than the rest of the line. */
        t->value = malloc(strlen(s) + 1);
        if (!t->value) return "no-memory";
        size_t keyLen = 0;
        while (*s && *s != ' ' && *s != '\t' && *s != '\r' && *s != '\n' && *s != ':' &&
               *s != ';') {
            if (!t->hasValue) {
                if (*s == '=') {
                    t->hasValue = 1;
                    ++s;
                    continue;
                }
                /* Keys hold at most 63 characters plus the NUL, and quotes are allowed only after
                   the '='. */
                if (*s == '"' || keyLen + 1 >= sizeof t->key) return "bad-key";
                t->key[keyLen++] = *s++;
                continue;
            }
            if (*s != '"') {
                t->value[t->valueLen++] = *s++;
                continue;
            }
            /* Quoted and bare parts join into one value: a="x y"z gives "x yz". Blanks, ':', ';'
               and '#' inside the quotes are plain data. */
            ++s; /* quoted part of a value */
            while (*s != '"') {
                if (!*s) return "unterminated-quote";
                if (*s != '\\') {
                    t->value[t->valueLen++] = *s++;
                    continue;
                }
                ++s;
                /* A backslash at the end of the line yields NUL without moving s past the
                   terminator, and the default case then refuses it. */
                char c = *s ? *s++ : '\0';
                switch (c) {
                    case 'n':
                        t->value[t->valueLen++] = '\n';
                        break;
                    case 't':
                        t->value[t->valueLen++] = '\t';
                        break;
                    case 'r':
                        t->value[t->valueLen++] = '\r';
                        break;
                    case '0':
                        t->value[t->valueLen++] = '\0';
                        break;
                    case 'x': {
                        /* The second digit is read only if the first is valid; otherwise "\x" at
                           the end of the line would read beyond the terminator. */
                        int hi = hexval(s[0]), lo = hi < 0 ? -1 : hexval(s[1]);
                        if (lo < 0) return "bad-escape";
                        t->value[t->valueLen++] = (char)(hi * 16 + lo);
                        s += 2;
                        break;
                    }
                    case '\\':
                    case '"':
                        t->value[t->valueLen++] = c;
                        break;
                    default:
                        return "bad-escape";
                }
            }
            ++s;
        }
        t->key[keyLen] = '\0';
        t->value[t->valueLen] = '\0';
        /* Catches words that start with '=', such as "=5". */
        if (!keyLen) return "bad-key";
    }
}

/* ---- Values ------------------------------------------------------------- */

/* A 32-bit number: decimal, 0x hex or 0 octal, -2^31 .. 2^32-1. */
int zt_parse_u32(const token* t, uint32_t* out) {
    if (!t->hasValue || !t->valueLen) return 0;
    char* end;
    long long v = strtoll(t->value, &end, 0);
    /* Digits too large for long long saturate in strtoll and fail this range check. Negatives
       wrap: -1 is stored as 0xFFFFFFFF. */
    if (*end || v < -2147483648LL || v > 0xFFFFFFFFLL) return 0;
    *out = (uint32_t)v;
    return 1;
}

/* A count or time: 0 .. 2^31-1. */
int zt_parse_long(const token* t, long* out) {
    uint32_t v;
    /* Also refuses negatives, since zt_parse_u32 has wrapped them to 0x80000000 or above. */
    if (!zt_parse_u32(t, &v) || v > 0x7FFFFFFFu) return 0;
    *out = (long)v;
    return 1;
}

int zt_parse_hex(const token* t, unsigned char** bytes, size_t* n) {
    if (!t->hasValue || t->valueLen % 2) return 0;
    /* The extra byte keeps the request above zero, so an empty value ("key=") succeeds with n = 0
       and a buffer the caller must still free. */
    unsigned char* b = malloc(t->valueLen / 2 + 1);
    if (!b) return 0;
    for (size_t i = 0; i < t->valueLen / 2; ++i) {
        int hi = hexval(t->value[2 * i]), lo = hexval(t->value[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            free(b);
            return 0;
        }
        b[i] = (unsigned char)(hi * 16 + lo);
    }
    *bytes = b;
    *n = t->valueLen / 2;
    return 1;
}

_Thread_local char zt_badKey[64];

const char* zt_bad_token(const token* t, const char* reason) {
    /* A separator has an empty key, so ':' is recorded for either kind. */
    snprintf(zt_badKey, sizeof zt_badKey, "%s", t->sep ? ":" : t->key);
    return reason;
}

int zt_is(const token* t, const char* key) { return !t->sep && strcasecmp(t->key, key) == 0; }

int zt_value_is(const token* t, const char* v) {
    /* Separators have a null value; the hasValue test keeps them away from strcasecmp. */
    return t->hasValue && strcasecmp(t->value, v) == 0;
}
