/* Text of unknown bytes made safe for a terminal and for JSON: C and C++.
 *
 * Valid UTF-8 passes unchanged, apart from the controls. Everything else is
 * escaped, so that the output is always valid UTF-8 and never holds a byte
 * that a terminal takes for a command (C0 and C1 controls, DEL, and the
 * single bytes 0x80..0x9F that 8-bit terminals read as C1):
 *
 *   - quote and backslash:           \" and \\;
 *   - newline, tab, carriage return: \n \t \r;
 *   - other C0 controls and DEL:     \u00XX in JSON, \xXX in text;
 *   - C1 controls (U+0080..U+009F):  \u00XX in JSON, \u00XX in text;
 *   - U+2028 and U+2029:             \u2028 and \u2029 (line breaks to some readers);
 *   - a byte that is not part of a valid UTF-8 sequence (a Latin-1 letter,
 *     an overlong or surrogate form, a truncated sequence): \u00XX in JSON,
 *     the character of the byte's number (as Latin-1 reads it), and \xXX in
 *     text.
 *
 * In JSON a byte that is not UTF-8 and the character of the same number thus
 * read alike; the length field and the hex form tell them apart where it
 * matters.
 */
#ifndef ZOVTAR_TOOLS_TEXT_ESCAPE_H
#define ZOVTAR_TOOLS_TEXT_ESCAPE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef void (*TextEscapePut)(void* context, const char* bytes, size_t length);

/* Length of the valid UTF-8 sequence at data[0] (1 to 4) with its code point
 * in *code, or 0 when data[0] does not begin one (shortest forms only, no
 * surrogates, nothing above U+10FFFF). */
static inline size_t TextEscapeDecode(const uint8_t* data, size_t length, uint32_t* code) {
    const uint8_t b = data[0];
    size_t need;
    uint32_t c, least;
    if (b < 0x80) {
        *code = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
        c = b & 0x1Fu;
        least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        c = b & 0x0Fu;
        least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        c = b & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    if (length < need) return 0;
    for (size_t i = 1; i < need; ++i) {
        if ((data[i] & 0xC0u) != 0x80u) return 0;
        c = (c << 6) | (data[i] & 0x3Fu);
    }
    if (c < least || c > 0x10FFFFu || (c >= 0xD800u && c <= 0xDFFFu)) return 0;
    *code = c;
    return need;
}

/* Writes `data` escaped as above, without the quotes around it. */
static inline void TextEscape(const uint8_t* data, size_t length, int json, TextEscapePut put,
                              void* context) {
    char escape[8];
    size_t i = 0;
    while (i < length) {
        /* Runs of plain printable ASCII go out in one piece. */
        size_t run = i;
        while (run < length && data[run] >= 0x20 && data[run] < 0x7F && data[run] != '"' &&
               data[run] != '\\')
            ++run;
        if (run > i) {
            put(context, (const char*)data + i, run - i);
            i = run;
            continue;
        }
        uint32_t code = 0;
        const size_t n = TextEscapeDecode(data + i, length - i, &code);
        const char* named = NULL;
        if (n == 1) {
            if (code == '"')
                named = "\\\"";
            else if (code == '\\')
                named = "\\\\";
            else if (code == '\n')
                named = "\\n";
            else if (code == '\t')
                named = "\\t";
            else if (code == '\r')
                named = "\\r";
        }
        if (named) {
            put(context, named, 2);
        } else if (n == 0) {
            snprintf(escape, sizeof escape, json ? "\\u%04x" : "\\x%02x", data[i]);
            put(context, escape, json ? 6 : 4);
        } else if (n == 1) {
            snprintf(escape, sizeof escape, json ? "\\u%04x" : "\\x%02x", (unsigned)code);
            put(context, escape, json ? 6 : 4);
        } else if (code <= 0x9Fu || code == 0x2028u || code == 0x2029u) {
            snprintf(escape, sizeof escape, "\\u%04x", (unsigned)code);
            put(context, escape, 6);
        } else {
            put(context, (const char*)data + i, n);
        }
        i += n ? n : 1;
    }
}

#endif
