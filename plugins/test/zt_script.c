/* Parser of the scripted test plugin's script language (see zt_test_plugin.c). */
#define _GNU_SOURCE
#include "zt_script.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zt_journal.h"

const char* const zt_trigger_names[ZT_TRIGGERS] = {
    "Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "Ioctl1", "Ioctl2", "Ioctl3",
};

uint32_t zt_default_id(const char* name)
{
    uint32_t id = zt_fnv1a(name, strlen(name)) & 0x7FFFFFFFu;
    if (id == 0 || id == ZOVTAR_FIRST_PLUGIN_ID)
        id = 0x00000001u;
    return id;
}

/* ---- Tokens --------------------------------------------------------------- */

/* One token of a line: a word "key" or "key=value", or a separator ':' ';'. */
typedef struct token {
    char sep;
    char key[64];
    int hasValue;
    char* value;   /* unescaped, NUL-terminated, owned */
    size_t valueLen;
} token;

typedef struct tokens {
    token* items;
    size_t count;
} tokens;

static void tokens_free(tokens* t)
{
    for (size_t i = 0; i < t->count; ++i)
        free(t->items[i].value);
    free(t->items);
    t->items = NULL;
    t->count = 0;
}

static int hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Splits a line into tokens; returns an error reason or NULL. */
static const char* tokenize(const char* s, tokens* out)
{
    size_t cap = 0;
    out->items = NULL;
    out->count = 0;
    for (;;) {
        while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')
            ++s;
        if (!*s || *s == '#')
            return NULL;
        if (out->count == cap) {
            cap = cap ? cap * 2 : 8;
            token* grown = realloc(out->items, cap * sizeof *grown);
            if (!grown)
                return "no-memory";
            out->items = grown;
        }
        token* t = &out->items[out->count++];
        memset(t, 0, sizeof *t);
        if (*s == ':' || *s == ';') {
            t->sep = *s++;
            continue;
        }
        /* The value can be no longer than the rest of the line. */
        t->value = malloc(strlen(s) + 1);
        if (!t->value)
            return "no-memory";
        size_t keyLen = 0;
        while (*s && *s != ' ' && *s != '\t' && *s != '\r' && *s != '\n' && *s != ':' && *s != ';') {
            if (!t->hasValue) {
                if (*s == '=') {
                    t->hasValue = 1;
                    ++s;
                    continue;
                }
                if (*s == '"' || keyLen + 1 >= sizeof t->key)
                    return "bad-key";
                t->key[keyLen++] = *s++;
                continue;
            }
            if (*s != '"') {
                t->value[t->valueLen++] = *s++;
                continue;
            }
            ++s;   /* quoted part of a value */
            while (*s != '"') {
                if (!*s)
                    return "unterminated-quote";
                if (*s != '\\') {
                    t->value[t->valueLen++] = *s++;
                    continue;
                }
                ++s;
                char c = *s ? *s++ : '\0';
                switch (c) {
                case 'n': t->value[t->valueLen++] = '\n'; break;
                case 't': t->value[t->valueLen++] = '\t'; break;
                case 'r': t->value[t->valueLen++] = '\r'; break;
                case '0': t->value[t->valueLen++] = '\0'; break;
                case 'x': {
                    int hi = hexval(s[0]), lo = hi < 0 ? -1 : hexval(s[1]);
                    if (lo < 0)
                        return "bad-escape";
                    t->value[t->valueLen++] = (char)(hi * 16 + lo);
                    s += 2;
                    break;
                }
                case '\\': case '"': t->value[t->valueLen++] = c; break;
                default: return "bad-escape";
                }
            }
            ++s;
        }
        t->key[keyLen] = '\0';
        t->value[t->valueLen] = '\0';
        if (!keyLen)
            return "bad-key";
    }
}

/* ---- Values ------------------------------------------------------------- */

/* A 32-bit number: decimal, 0x hex or 0 octal, -2^31 .. 2^32-1. */
static int parse_u32(const token* t, uint32_t* out)
{
    if (!t->hasValue || !t->valueLen)
        return 0;
    char* end;
    long long v = strtoll(t->value, &end, 0);
    if (*end || v < -2147483648LL || v > 0xFFFFFFFFLL)
        return 0;
    *out = (uint32_t)v;
    return 1;
}

/* A count or time: 0 .. 2^31-1. */
static int parse_long(const token* t, long* out)
{
    uint32_t v;
    if (!parse_u32(t, &v) || v > 0x7FFFFFFFu)
        return 0;
    *out = (long)v;
    return 1;
}

static int parse_hex(const token* t, unsigned char** bytes, size_t* n)
{
    if (!t->hasValue || t->valueLen % 2)
        return 0;
    unsigned char* b = malloc(t->valueLen / 2 + 1);
    if (!b)
        return 0;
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

/* The key of the token that a line was refused for, journaled as key=. */
static _Thread_local char g_badKey[64];

static const char* bad_token(const token* t, const char* reason)
{
    snprintf(g_badKey, sizeof g_badKey, "%s", t->sep ? ":" : t->key);
    return reason;
}

static int is(const token* t, const char* key)
{
    return !t->sep && strcasecmp(t->key, key) == 0;
}

static int value_is(const token* t, const char* v)
{
    return t->hasValue && strcasecmp(t->value, v) == 0;
}

static int parse_trigger(const token* t, zt_trigger* out)
{
    for (int i = 0; i < ZT_TRIGGERS; ++i)
        if (!t->sep && !t->hasValue && strcasecmp(t->key, zt_trigger_names[i]) == 0) {
            *out = (zt_trigger)i;
            return 1;
        }
    return 0;
}

static int valid_flag(const char* s)
{
    if (!*s)
        return 0;
    for (; *s; ++s)
        if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
              *s == '_' || *s == '-' || *s == '.'))
            return 0;
    return 1;
}

/* ---- Actions -------------------------------------------------------------- */

static const struct {
    const char* name;
    zt_action_kind kind;
} g_actionNames[] = {
    {"post", ZT_POST},   {"request", ZT_POST}, {"cancel", ZT_POST},  {"release", ZT_RELEASE},
    {"nomem", ZT_NOMEM}, {"stress", ZT_STRESS}, {"keep", ZT_KEEP},    {"return", ZT_RETURN},
    {"sleep", ZT_SLEEP}, {"set", ZT_SET},       {"clear", ZT_CLEAR},  {"wait", ZT_WAIT},
    {"alloc", ZT_ALLOC}, {"free", ZT_FREE},
};

static int is_posting(zt_action_kind k)
{
    return k == ZT_POST || k == ZT_NOMEM || k == ZT_STRESS;
}

/* Applies one key of an event description; 1 used, 0 not an event key,
 * -1 bad value. */
static int apply_post_key(zt_post* p, token* t, long* fill, uint32_t* fillByte, int* hasFillByte)
{
    if (is(t, "src")) {
        if (value_is(t, "own")) {
            p->srcOwn = 1;
            return 1;
        }
        p->srcOwn = 0;
        return parse_u32(t, &p->source) ? 1 : -1;
    }
    if (is(t, "req")) {
        if (value_is(t, "request")) {
            p->reqFromCall = 1;
            return 1;
        }
        p->reqFromCall = 0;
        return parse_u32(t, &p->requestId) ? 1 : -1;
    }
    if (is(t, "cat"))
        return parse_u32(t, &p->categories) ? 1 : -1;
    if (is(t, "code"))
        return parse_u32(t, &p->code) ? 1 : -1;
    if (is(t, "text") || is(t, "hex") || is(t, "fill")) {
        if (p->hasBytes || p->echo || *fill >= 0)
            return -1;
        if (is(t, "fill"))
            return t->hasValue && parse_long(t, fill) ? 1 : -1;
        if (is(t, "hex")) {
            if (!parse_hex(t, &p->bytes, &p->byteCount))
                return -1;
        } else {
            if (!t->hasValue)
                return -1;
            p->bytes = (unsigned char*)t->value;   /* taken over from the token */
            p->byteCount = t->valueLen;
            t->value = NULL;
        }
        p->hasBytes = 1;
        return 1;
    }
    if (is(t, "byte")) {
        *hasFillByte = 1;
        return parse_u32(t, fillByte) && *fillByte <= 0xFF ? 1 : -1;
    }
    if (is(t, "echo")) {
        if (t->hasValue || p->hasBytes || *fill >= 0)
            return -1;
        p->echo = 1;
        return 1;
    }
    if (is(t, "ptr")) {
        p->ptrNull = 1;
        return value_is(t, "null") ? 1 : -1;
    }
    if (is(t, "len")) {
        p->hasLength = 1;
        return parse_u32(t, &p->length) ? 1 : -1;
    }
    if (is(t, "start")) {
        uint32_t v;
        p->hasStart = 1;
        if (!parse_u32(t, &v) || v > 0xFF)
            return -1;
        p->start = (uint8_t)v;
        return 1;
    }
    if (is(t, "params")) {
        unsigned char* b;
        size_t n;
        if (!parse_hex(t, &b, &n))
            return -1;
        if (n > PLUGIN_EVENT_PARAMS) {
            free(b);
            return -1;
        }
        memset(p->params, 0, sizeof p->params);
        memcpy(p->params, b, n);
        free(b);
        return 1;
    }
    if (is(t, "size"))
        return parse_u32(t, &p->size) ? 1 : -1;
    if (is(t, "version"))
        return parse_u32(t, &p->version) ? 1 : -1;
    if (is(t, "event")) {
        p->eventNull = 1;
        return value_is(t, "null") ? 1 : -1;
    }
    if (is(t, "result")) {
        p->resultNull = 1;
        return value_is(t, "null") ? 1 : -1;
    }
    return 0;
}

/* Parses the action in tokens [from, to); returns an error reason or NULL. */
static const char* parse_action(tokens* tk, size_t from, size_t to, zt_action* a, int line)
{
    token* name = &tk->items[from];
    memset(a, 0, sizeof *a);
    size_t k = 0;
    while (k < sizeof g_actionNames / sizeof g_actionNames[0] &&
           (name->hasValue || strcasecmp(name->key, g_actionNames[k].name) != 0))
        ++k;
    if (k == sizeof g_actionNames / sizeof g_actionNames[0])
        return bad_token(name, "unknown-action");

    a->kind = g_actionNames[k].kind;
    a->line = line;
    snprintf(a->tag, sizeof a->tag, "L%d", line);
    a->repeat = 1;
    a->journalEach = -1;
    a->post.srcOwn = 1;
    a->post.size = (uint32_t)sizeof(PluginEvent);
    a->post.version = PLUGIN_EVENT_VERSION;
    a->ms = a->kind == ZT_WAIT ? 30000 : 0;
    a->value = 1;
    a->mib = a->kind == ZT_NOMEM ? 256 : 0;
    a->marginMib = 64;
    a->threads = 4;
    a->posts = 100;
    if (strcasecmp(name->key, "request") == 0 || strcasecmp(name->key, "cancel") == 0) {
        a->post.srcOwn = 0;
        a->post.source = 0;
    }
    if (strcasecmp(name->key, "cancel") == 0)
        a->post.categories = EVENT_CANCEL;

    long fill = -1;
    uint32_t fillByte = 0;
    int hasFillByte = 0;
    for (size_t i = from + 1; i < to; ++i) {
        token* t = &tk->items[i];
        int used = 0;
        if (is_posting(a->kind)) {
            used = apply_post_key(&a->post, t, &fill, &fillByte, &hasFillByte);
            if (used < 0)
                return bad_token(t, "bad-value");
        }
        if (used)
            continue;
        int ok = 1;
        if (is(t, "tag") && a->kind != ZT_KEEP && a->kind != ZT_RETURN && a->kind != ZT_SLEEP) {
            ok = t->hasValue && t->valueLen && t->valueLen < sizeof a->tag && valid_flag(t->value);
            if (ok)
                snprintf(a->tag, sizeof a->tag, "%s", t->value);
        } else if (is(t, "repeat") && (a->kind == ZT_POST || a->kind == ZT_RELEASE))
            ok = parse_long(t, &a->repeat);
        else if (is(t, "every") && (a->kind == ZT_POST || a->kind == ZT_RELEASE))
            ok = parse_long(t, &a->everyMs);
        else if (is(t, "journal") && (a->kind == ZT_POST || a->kind == ZT_RELEASE)) {
            ok = value_is(t, "each") || value_is(t, "summary");
            a->journalEach = value_is(t, "each");
        } else if (is(t, "via") && (is_posting(a->kind) || a->kind == ZT_RELEASE)) {
            ok = value_is(t, "host") || value_is(t, "symbol");
            a->post.viaSymbol = value_is(t, "symbol");
        } else if (a->kind == ZT_RELEASE && is(t, "src")) {
            a->post.srcOwn = value_is(t, "own");
            ok = a->post.srcOwn || parse_u32(t, &a->post.source);
        } else if (a->kind == ZT_RELEASE && is(t, "ptr")) {
            ok = value_is(t, "null");
            a->post.ptrNull = 1;
        } else if (a->kind == ZT_RELEASE && is(t, "which")) {
            ok = value_is(t, "current") || value_is(t, "kept");
            a->releaseKept = value_is(t, "kept");
        } else if ((a->kind == ZT_KEEP || a->kind == ZT_RETURN) && is(t, "value"))
            ok = parse_u32(t, &a->value);
        else if (a->kind == ZT_SLEEP && is(t, "ms"))
            ok = parse_long(t, &a->ms);
        else if (a->kind == ZT_WAIT && is(t, "timeout"))
            ok = parse_long(t, &a->ms);
        else if ((a->kind == ZT_SET || a->kind == ZT_CLEAR || a->kind == ZT_WAIT) && is(t, "flag")) {
            ok = t->hasValue && t->valueLen < sizeof a->flag && valid_flag(t->value);
            if (ok)
                snprintf(a->flag, sizeof a->flag, "%s", t->value);
        } else if ((a->kind == ZT_ALLOC || a->kind == ZT_NOMEM) && is(t, "mib"))
            ok = parse_long(t, &a->mib) && a->mib > 0 && a->mib <= 4095;
        else if (a->kind == ZT_NOMEM && is(t, "margin"))
            ok = parse_long(t, &a->marginMib) && a->marginMib <= 4095;
        else if (a->kind == ZT_STRESS && is(t, "threads"))
            ok = parse_long(t, &a->threads) && a->threads >= 1 && a->threads <= 1000;
        else if (a->kind == ZT_STRESS && is(t, "posts"))
            ok = parse_long(t, &a->posts);
        else
            return bad_token(t, "unknown-key");
        if (!ok)
            return bad_token(t, "bad-value");
    }

    if ((a->kind == ZT_SET || a->kind == ZT_CLEAR || a->kind == ZT_WAIT) && !a->flag[0])
        return "missing-flag";
    if (a->kind == ZT_ALLOC && !a->mib)
        return "missing-mib";
    if (hasFillByte && fill < 0)
        return "byte-without-fill";
    if (fill >= 0) {
        a->post.bytes = malloc((size_t)fill + 1);
        if (!a->post.bytes)
            return "no-memory";
        for (long i = 0; i < fill; ++i)
            a->post.bytes[i] = hasFillByte ? (unsigned char)fillByte : (unsigned char)i;
        a->post.byteCount = (size_t)fill;
        a->post.hasBytes = 1;
    }
    return NULL;
}

static void free_rule(zt_rule* r)
{
    for (size_t i = 0; i < r->actionCount; ++i)
        free(r->actions[i].post.bytes);
    free(r->actions);
    free(r->contains);
}

/* ---- Lines ---------------------------------------------------------------- */

/* Parses "on <Trigger> filters... [thread] [after=ms] : action ; action". */
static const char* parse_rule(tokens* tk, zt_rule* r, int line)
{
    memset(r, 0, sizeof *r);
    r->line = line;
    if (tk->count < 2 || !parse_trigger(&tk->items[1], &r->trigger))
        return "unknown-trigger";
    size_t i = 2;
    for (; i < tk->count && tk->items[i].sep != ':'; ++i) {
        token* t = &tk->items[i];
        int ok;
        if (t->sep)
            return "missing-colon";
        else if (is(t, "thread") && !t->hasValue)
            ok = r->onThread = 1;
        else if (is(t, "after"))
            ok = parse_long(t, &r->afterMs);
        else if (is(t, "nth"))
            ok = parse_long(t, &r->nth);
        else if (is(t, "code"))
            ok = r->hasCode = parse_u32(t, &r->code);
        else if (is(t, "cat"))
            ok = r->hasCat = parse_u32(t, &r->cat);
        else if (is(t, "source"))
            ok = r->hasSource = parse_u32(t, &r->source);
        else if (is(t, "req"))
            ok = r->hasReq = parse_u32(t, &r->req);
        else if (is(t, "contains") && t->hasValue && t->valueLen) {
            free(r->contains);
            r->contains = (unsigned char*)t->value;
            r->containsLen = t->valueLen;
            r->hasContains = 1;
            t->value = NULL;
            ok = 1;
        } else
            return bad_token(t, "unknown-filter");
        if (!ok)
            return bad_token(t, "bad-value");
    }
    if (i == tk->count)
        return "missing-colon";
    ++i;

    size_t cap = 0;
    while (i < tk->count) {
        size_t end = i;
        while (end < tk->count && tk->items[end].sep != ';')
            ++end;
        if (end == i || tk->items[i].sep)
            return "empty-action";
        if (r->actionCount == cap) {
            cap = cap ? cap * 2 : 4;
            zt_action* grown = realloc(r->actions, cap * sizeof *grown);
            if (!grown)
                return "no-memory";
            r->actions = grown;
        }
        const char* err = parse_action(tk, i, end, &r->actions[r->actionCount], line);
        ++r->actionCount;   /* counted even when bad, so that free_rule sees its bytes */
        if (err)
            return err;
        zt_action_kind k = r->actions[r->actionCount - 1].kind;
        if (r->onThread && (k == ZT_KEEP || k == ZT_RETURN))
            return "inline-only";
        i = end < tk->count ? end + 1 : end;
    }
    if (!r->actionCount)
        return "empty-action";
    return NULL;
}

static const char* parse_setting(zt_script* s, tokens* tk)
{
    token* key = &tk->items[0];
    if (key->sep || key->hasValue)
        return "unknown-setting";
    if (tk->count != 2 || tk->items[1].sep || tk->items[1].hasValue)
        return "bad-value";
    /* The value is a bare word: reuse the number parser on its text. */
    token v = tk->items[1];
    v.hasValue = 1;
    v.value = v.key;
    v.valueLen = strlen(v.key);
    uint32_t n = 0;
    long l = 0;
    if (is(key, "quiet")) {
        zt_trigger t;
        if (!parse_trigger(&tk->items[1], &t))
            return "unknown-trigger";
        s->quiet[t] = 1;
        return NULL;
    }
    if (is(key, "unloadWait"))
        return parse_long(&v, &l) ? (s->unloadWaitMs = l, NULL) : "bad-value";
    if (is(key, "dataMax"))
        return parse_long(&v, &l) ? (s->dataMax = (size_t)l, NULL) : "bad-value";
    if (!parse_u32(&v, &n))
        return "bad-value";
    if (is(key, "id"))
        s->id = n;
    else if (is(key, "errorCode"))
        s->errorCode = (int32_t)n;
    else if (is(key, "startupIoctl") || is(key, "readEvents") || is(key, "writeEvents")) {
        if (n > 0xFF)
            return "bad-value";
        if (is(key, "startupIoctl"))
            s->startupIoctl = (uint8_t)n;
        else if (is(key, "readEvents"))
            s->readEvents = (uint8_t)n;
        else
            s->writeEvents = (uint8_t)n;
    } else if (strncasecmp(key->key, "mask", 4) == 0 && key->key[4] >= '0' && key->key[4] <= '8' &&
               !key->key[5])
        s->masks[key->key[4] - '0'] = n;
    else
        return "unknown-setting";
    return NULL;
}

static void journal_error(int line, const char* reason)
{
    zt_line l;
    zt_line_begin(&l, "Error");
    zt_line_add(&l, " line=%d reason=%s", line, reason);
    if (g_badKey[0])
        zt_line_add(&l, " key=%s", g_badKey);
    zt_line_end(&l);
}

zt_script* zt_script_load(void)
{
    zt_script* s = calloc(1, sizeof *s);
    if (!s)
        return NULL;
    s->id = zt_default_id(zt_name);
    s->unloadWaitMs = 5000;
    s->dataMax = 65536;

    char path[4400];
    snprintf(path, sizeof path, "%s/scripts/%s.conf", zt_tree, zt_name);
    FILE* f = fopen(path, "re");
    if (!f)
        return s;
    s->found = 1;

    char* text = NULL;
    size_t textCap = 0;
    size_t ruleCap = 0;
    for (int line = 1; getline(&text, &textCap, f) >= 0; ++line) {
        tokens tk;
        g_badKey[0] = '\0';
        const char* err = tokenize(text, &tk);
        if (!err && tk.count) {
            if (is(&tk.items[0], "on") && !tk.items[0].hasValue) {
                zt_rule r;
                err = parse_rule(&tk, &r, line);
                if (!err && s->ruleCount == ruleCap) {
                    size_t cap = ruleCap ? ruleCap * 2 : 8;
                    zt_rule* grown = realloc(s->rules, cap * sizeof *grown);
                    if (grown) {
                        s->rules = grown;
                        ruleCap = cap;
                    } else
                        err = "no-memory";
                }
                if (err)
                    free_rule(&r);
                else
                    memcpy(&s->rules[s->ruleCount++], &r, sizeof r);
            } else
                err = parse_setting(s, &tk);
        }
        tokens_free(&tk);
        if (err) {
            ++s->errors;
            journal_error(line, err);
        }
    }
    free(text);
    fclose(f);
    return s;
}

void zt_script_free(zt_script* s)
{
    if (!s)
        return;
    for (size_t i = 0; i < s->ruleCount; ++i)
        free_rule(&s->rules[i]);
    free(s->rules);
    free(s);
}
