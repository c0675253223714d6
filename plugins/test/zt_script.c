/* Parser of the scripted test plugin's script language (see zt_test_plugin.c). */
#define _GNU_SOURCE
#include "zt_script.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zt_journal.h"
#include "zt_tokens.h"

/* Turns a plugin's text script into a zt_script. zt_script_load fills in default settings, then
   takes the script line by line: a line starting with "on" goes to parse_rule, which hands each
   semicolon-separated action to parse_action, and other non-empty lines go to parse_setting.
   Parsers return NULL or a short reason; a bad line is journaled and counted, and reading goes on
   with the next one. Byte buffers move from the tokens into the rules and stay theirs until
   free_rule. */
const char* const zt_trigger_names[ZT_TRIGGERS] = {
    "Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "Ioctl1", "Ioctl2", "Ioctl3",
};

uint32_t zt_default_id(const char* name) {
    /* The mask keeps the default id below 0x80000000. Zero and ZOVTAR_FIRST_PLUGIN_ID are replaced
       by 1. Different names can still hash to the same id; an "id" setting in the script overrides
       the default. */
    uint32_t id = zt_fnv1a(name, strlen(name)) & 0x7FFFFFFFu;
    if (id == 0 || id == ZOVTAR_FIRST_PLUGIN_ID) id = 0x00000001u;
    return id;
}

/* The index in zt_trigger_names is cast straight to zt_trigger, so table and enum must keep the
   same order. Case is ignored, and a separator or a word with a value never matches. */
static int parse_trigger(const token* t, zt_trigger* out) {
    for (int i = 0; i < ZT_TRIGGERS; ++i)
        if (!t->sep && !t->hasValue && strcasecmp(t->key, zt_trigger_names[i]) == 0) {
            *out = (zt_trigger)i;
            return 1;
        }
    return 0;
}

/* Accepts a non-empty string of ASCII letters, digits, underscore, dash and dot. parse_action uses
   it for flags, tags and the "until" name, so spaces and slashes cannot get into those. */
static int valid_flag(const char* s) {
    if (!*s) return 0;
    for (; *s; ++s)
        if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
              *s == '_' || *s == '-' || *s == '.'))
            return 0;
    return 1;
}

/* ---- Actions -------------------------------------------------------------- */

static const struct {
    const char* name;
    /* Several names may share a kind. post, request and cancel all become ZT_POST, and
       parse_action compares the name once more to give them different defaults. */
    zt_action_kind kind;
} g_actionNames[] = {
    {"post", ZT_POST},       {"request", ZT_POST},      {"cancel", ZT_POST},
    {"release", ZT_RELEASE}, {"nomem", ZT_NOMEM},       {"stress", ZT_STRESS},
    {"keep", ZT_KEEP},       {"return", ZT_RETURN},     {"sleep", ZT_SLEEP},
    {"set", ZT_SET},         {"clear", ZT_CLEAR},       {"wait", ZT_WAIT},
    {"alloc", ZT_ALLOC},     {"free", ZT_FREE},         {"pipe", ZT_PIPE},
    {"heap", ZT_HEAP},       {"latepost", ZT_LATEPOST}, {"stallpost", ZT_STALLPOST},
    {"crash", ZT_CRASH},     {"meet", ZT_MEET},         {"hang", ZT_HANG},
    {"log", ZT_LOG},         {"room", ZT_ROOM},
};

/* The position in this table is what crashKind stores, so the order matters to whatever reads that
   field. A crash action without a "kind" key keeps index 0, "segv". */
const char* const zt_crash_kinds[ZT_CRASH_KINDS] = {"segv", "abort", "fpe",
                                                    "ill",  "bus",   "overflow"};

/* Kinds whose keys are first offered to apply_post_key. Release is not among them, so parse_action
   handles its "src" and "ptr" itself. */
static int is_posting(zt_action_kind k) {
    return k == ZT_POST || k == ZT_NOMEM || k == ZT_STRESS || k == ZT_LATEPOST || k == ZT_STALLPOST;
}

/* Applies one key of an event description; 1 used, 0 not an event key,
 * -1 bad value. */
static int apply_post_key(zt_post* p, token* t, long* fill, uint32_t* fillByte, int* hasFillByte) {
    /* A number and "own" undo each other, so with repeated "src" keys the last one counts. "req"
       below works the same way with "request". */
    if (zt_is(t, "src")) {
        if (zt_value_is(t, "own")) {
            p->srcOwn = 1;
            return 1;
        }
        p->srcOwn = 0;
        return zt_parse_u32(t, &p->source) ? 1 : -1;
    }
    if (zt_is(t, "req")) {
        if (zt_value_is(t, "request")) {
            p->reqFromCall = 1;
            return 1;
        }
        p->reqFromCall = 0;
        return zt_parse_u32(t, &p->requestId) ? 1 : -1;
    }
    if (zt_is(t, "cat")) return zt_parse_u32(t, &p->categories) ? 1 : -1;
    if (zt_is(t, "code")) return zt_parse_u32(t, &p->code) ? 1 : -1;
    if (zt_is(t, "text") || zt_is(t, "hex") || zt_is(t, "fill")) {
        /* An event has at most one payload source among text, hex, fill, echo and stamp. fill
           starts at -1, meaning not given, so "text=a fill=3" fails here in either order, and so
           does a repeated "text". */
        if (p->hasBytes || p->echo || p->stamp || *fill >= 0) return -1;
        /* Only the size is stored now. The buffer is built at the end of parse_action, because
           "byte" may come before or after "fill". */
        if (zt_is(t, "fill")) return t->hasValue && zt_parse_long(t, fill) ? 1 : -1;
        if (zt_is(t, "hex")) {
            if (!zt_parse_hex(t, &p->bytes, &p->byteCount)) return -1;
        } else {
            if (!t->hasValue) return -1;
            p->bytes = (unsigned char*)t->value; /* taken over from the token */
            p->byteCount = t->valueLen;
            /* Clearing the token's pointer leaves the event as the buffer's only owner; otherwise
               zt_tokens_free and free_rule would both hold it. */
            t->value = NULL;
        }
        p->hasBytes = 1;
        return 1;
    }
    if (zt_is(t, "byte")) {
        *hasFillByte = 1;
        return zt_parse_u32(t, fillByte) && *fillByte <= 0xFF ? 1 : -1;
    }
    if (zt_is(t, "echo")) {
        if (t->hasValue || p->hasBytes || p->stamp || *fill >= 0) return -1;
        p->echo = 1;
        return 1;
    }
    if (zt_is(t, "stamp")) {
        if (t->hasValue || p->hasBytes || p->echo || *fill >= 0) return -1;
        p->stamp = 1;
        return 1;
    }
    if (zt_is(t, "ptr")) {
        /* The flag is set before the value is checked, which does not matter: -1 makes parse_rule
           fail and the whole rule is dropped. "len", "event" and "result" do the same. */
        p->ptrNull = 1;
        return zt_value_is(t, "null") ? 1 : -1;
    }
    if (zt_is(t, "len")) {
        p->hasLength = 1;
        return zt_parse_u32(t, &p->length) ? 1 : -1;
    }
    if (zt_is(t, "start")) {
        uint32_t v;
        p->hasStart = 1;
        /* Parsed as 32 bits and range-checked first, so 256 is refused instead of wrapping to 0 in
           the cast. */
        if (!zt_parse_u32(t, &v) || v > 0xFF) return -1;
        p->start = (uint8_t)v;
        return 1;
    }
    if (zt_is(t, "params")) {
        unsigned char* b;
        size_t n;
        if (!zt_parse_hex(t, &b, &n)) return -1;
        if (n > PLUGIN_EVENT_PARAMS) {
            free(b);
            return -1;
        }
        /* Params shorter than PLUGIN_EVENT_PARAMS are padded with zeros, and a repeated key leaves
           nothing of the earlier one. The bytes are copied, so the parsed buffer is freed here. */
        memset(p->params, 0, sizeof p->params);
        memcpy(p->params, b, n);
        free(b);
        return 1;
    }
    if (zt_is(t, "size")) return zt_parse_u32(t, &p->size) ? 1 : -1;
    if (zt_is(t, "version")) return zt_parse_u32(t, &p->version) ? 1 : -1;
    if (zt_is(t, "event")) {
        p->eventNull = 1;
        return zt_value_is(t, "null") ? 1 : -1;
    }
    if (zt_is(t, "result")) {
        p->resultNull = 1;
        return zt_value_is(t, "null") ? 1 : -1;
    }
    return 0;
}

/* Parses the action in tokens [from, to); returns an error reason or NULL. */
static const char* parse_action(tokens* tk, size_t from, size_t to, zt_action* a, int line) {
    token* name = &tk->items[from];
    /* Must come before any return: the slot may be fresh from realloc, and parse_rule counts it
       even on error, so free_rule will free its post.bytes. */
    memset(a, 0, sizeof *a);
    size_t k = 0;
    while (k < sizeof g_actionNames / sizeof g_actionNames[0] &&
           (name->hasValue || strcasecmp(name->key, g_actionNames[k].name) != 0))
        ++k;
    if (k == sizeof g_actionNames / sizeof g_actionNames[0])
        return zt_bad_token(name, "unknown-action");

    a->kind = g_actionNames[k].kind;
    a->line = line;
    snprintf(a->tag, sizeof a->tag, "L%d", line);
    a->repeat = 1;
    /* -1 means that the script did not choose. The "journal" key stores 0 for summary, 1 for each
       and 2 for none. */
    a->journalEach = -1;
    a->post.srcOwn = 1;
    a->post.size = (uint32_t)sizeof(PluginEvent);
    a->post.version = PLUGIN_EVENT_VERSION;
    /* Only a default: "via=host" or "via=symbol" replaces it. */
    a->post.viaSymbol = a->kind == ZT_LATEPOST || a->kind == ZT_STALLPOST;
    /* Only wait gets a default timeout, 30000 ms; meet starts from 0 unless "timeout" is given. */
    a->ms = a->kind == ZT_WAIT ? 30000 : 0;
    a->value = 1;
    a->mib = a->kind == ZT_NOMEM ? 256 : 0;
    a->marginMib = 64;
    a->threads = 4;
    a->posts = 100;
    /* These name-dependent defaults are set before the keys are read, so a key can override them:
       "cancel cat=5" posts category 5, not EVENT_CANCEL. */
    if (strcasecmp(name->key, "request") == 0 || strcasecmp(name->key, "cancel") == 0) {
        a->post.srcOwn = 0;
        a->post.source = 0;
    }
    if (strcasecmp(name->key, "cancel") == 0) a->post.categories = EVENT_CANCEL;

    long fill = -1;
    uint32_t fillByte = 0;
    int hasFillByte = 0;
    for (size_t i = from + 1; i < to; ++i) {
        token* t = &tk->items[i];
        int used = 0;
        /* Event keys go first. A result of 0, as for "repeat", lets the token fall through to the
           action's own keys below; a used key skips them. */
        if (is_posting(a->kind)) {
            used = apply_post_key(&a->post, t, &fill, &fillByte, &hasFillByte);
            if (used < 0) return zt_bad_token(t, "bad-value");
        }
        if (used) continue;
        int ok = 1;
        if (zt_is(t, "tag") && a->kind != ZT_KEEP && a->kind != ZT_RETURN && a->kind != ZT_SLEEP) {
            /* The length must be strictly below the array size to leave room for the terminator,
               so the snprintf below never cuts a tag short. The flag, until and log text checks
               follow the same rule. */
            ok = t->hasValue && t->valueLen && t->valueLen < sizeof a->tag && valid_flag(t->value);
            if (ok) snprintf(a->tag, sizeof a->tag, "%s", t->value);
        } else if (zt_is(t, "repeat") && (a->kind == ZT_POST || a->kind == ZT_RELEASE))
            ok = zt_parse_long(t, &a->repeat);
        else if (zt_is(t, "every") && (a->kind == ZT_POST || a->kind == ZT_RELEASE))
            ok = zt_parse_long(t, &a->everyMs);
        else if (zt_is(t, "journal") && (a->kind == ZT_POST || a->kind == ZT_RELEASE)) {
            ok = zt_value_is(t, "each") || zt_value_is(t, "summary") || zt_value_is(t, "none");
            a->journalEach = zt_value_is(t, "each") ? 1 : zt_value_is(t, "none") ? 2 : 0;
        } else if (zt_is(t, "via") && (is_posting(a->kind) || a->kind == ZT_RELEASE)) {
            ok = zt_value_is(t, "host") || zt_value_is(t, "symbol");
            a->post.viaSymbol = zt_value_is(t, "symbol");
        } else if (a->kind == ZT_RELEASE && zt_is(t, "src")) {
            a->post.srcOwn = zt_value_is(t, "own");
            ok = a->post.srcOwn || zt_parse_u32(t, &a->post.source);
        } else if (a->kind == ZT_RELEASE && zt_is(t, "ptr")) {
            ok = zt_value_is(t, "null");
            a->post.ptrNull = 1;
        } else if (a->kind == ZT_RELEASE && zt_is(t, "which")) {
            ok = zt_value_is(t, "current") || zt_value_is(t, "kept");
            a->releaseKept = zt_value_is(t, "kept");
        } else if ((a->kind == ZT_KEEP || a->kind == ZT_RETURN) && zt_is(t, "value"))
            ok = zt_parse_u32(t, &a->value);
        else if (a->kind == ZT_LOG && zt_is(t, "priority"))
            ok = zt_parse_u32(t, &a->value);
        else if (a->kind == ZT_LOG && zt_is(t, "text")) {
            ok = t->hasValue && t->valueLen < sizeof a->text;
            if (ok) snprintf(a->text, sizeof a->text, "%s", t->value);
        } else if (a->kind == ZT_SLEEP && zt_is(t, "ms"))
            ok = zt_parse_long(t, &a->ms);
        else if ((a->kind == ZT_WAIT || a->kind == ZT_MEET) && zt_is(t, "timeout"))
            ok = zt_parse_long(t, &a->ms);
        else if (a->kind == ZT_MEET && zt_is(t, "count"))
            ok = zt_parse_long(t, &a->count) && a->count >= 1 && a->count <= 1000;
        else if ((a->kind == ZT_SET || a->kind == ZT_CLEAR || a->kind == ZT_WAIT ||
                  a->kind == ZT_MEET) &&
                 zt_is(t, "flag")) {
            ok = t->hasValue && t->valueLen < sizeof a->flag && valid_flag(t->value);
            if (ok) snprintf(a->flag, sizeof a->flag, "%s", t->value);
        } else if ((a->kind == ZT_ALLOC || a->kind == ZT_NOMEM) && zt_is(t, "mib"))
            ok = zt_parse_long(t, &a->mib) && a->mib > 0 && a->mib <= 4095;
        else if (a->kind == ZT_NOMEM && zt_is(t, "margin"))
            ok = zt_parse_long(t, &a->marginMib) && a->marginMib <= 4095;
        else if (a->kind == ZT_STRESS && zt_is(t, "threads"))
            ok = zt_parse_long(t, &a->threads) && a->threads >= 1 && a->threads <= 1000;
        else if (a->kind == ZT_STRESS && zt_is(t, "posts"))
            ok = zt_parse_long(t, &a->posts);
        else if (a->kind == ZT_STRESS && zt_is(t, "ahead"))
            ok = zt_parse_long(t, &a->ahead) && a->ahead >= 0;
        else if (a->kind == ZT_STRESS && zt_is(t, "restart"))
            ok = zt_parse_long(t, &a->restart) && a->restart >= 0;
        else if (a->kind == ZT_STRESS && zt_is(t, "cpus"))
            ok = zt_parse_long(t, &a->cpus) && a->cpus >= 0 && a->cpus <= 1024;
        else if (a->kind == ZT_STRESS && zt_is(t, "threadsMax"))
            ok = zt_parse_long(t, &a->threadsMax) && a->threadsMax >= 0;
        else if (a->kind == ZT_STRESS && zt_is(t, "until")) {
            ok =
                t->hasValue && t->valueLen && t->valueLen < sizeof a->until && valid_flag(t->value);
            if (ok) snprintf(a->until, sizeof a->until, "%s", t->value);
        } else if (a->kind == ZT_ROOM && zt_is(t, "mib"))
            ok = zt_parse_long(t, &a->mib) && a->mib >= 0 && a->mib <= 4095;
        else if (a->kind == ZT_CRASH && zt_is(t, "kind")) {
            /* Stays 0 unless a name in zt_crash_kinds matches, so an unknown kind ends as
               "bad-value". */
            ok = 0;
            for (int k = 0; k < ZT_CRASH_KINDS; ++k)
                if (zt_value_is(t, zt_crash_kinds[k])) {
                    a->crashKind = k;
                    ok = 1;
                }
        } else
            return zt_bad_token(t, "unknown-key");
        if (!ok) return zt_bad_token(t, "bad-value");
    }

    /* These kinds have no default flag, and valid_flag refuses an empty one, so an empty field
       means the key was absent. */
    if ((a->kind == ZT_SET || a->kind == ZT_CLEAR || a->kind == ZT_WAIT || a->kind == ZT_MEET) &&
        !a->flag[0])
        return "missing-flag";
    /* Zero can only mean that "mib" was not given, as the key accepts 1 to 4095. nomem needs no
       such check because it starts at 256. */
    if (a->kind == ZT_ALLOC && !a->mib) return "missing-mib";
    if (hasFillByte && fill < 0) return "byte-without-fill";
    if (fill >= 0) {
        /* The extra byte keeps "fill=0" from calling malloc(0), which may return NULL and would
           look like a lack of memory. The event then has a non-null payload of length 0. */
        a->post.bytes = malloc((size_t)fill + 1);
        if (!a->post.bytes) return "no-memory";
        /* Without "byte" the payload counts upward modulo 256: "fill=300" gives 0 to 255, then 0
           to 43. */
        for (long i = 0; i < fill; ++i)
            a->post.bytes[i] = hasFillByte ? (unsigned char)fillByte : (unsigned char)i;
        a->post.byteCount = (size_t)fill;
        a->post.hasBytes = 1;
    }
    return NULL;
}

/* Frees what the rule owns but not the rule itself, which lives in the script's array or on
   zt_script_load's stack. Works on a half-parsed rule, provided parse_rule has zeroed it. */
static void free_rule(zt_rule* r) {
    for (size_t i = 0; i < r->actionCount; ++i) free(r->actions[i].post.bytes);
    free(r->actions);
    free(r->contains);
}

/* ---- Lines ---------------------------------------------------------------- */

/* Parses "on <Trigger> filters... [thread] [after=ms] : action ; action". */
static const char* parse_rule(tokens* tk, zt_rule* r, int line) {
    /* Comes before the first return, since zt_script_load calls free_rule after any error from
       here. */
    memset(r, 0, sizeof *r);
    r->line = line;
    if (tk->count < 2 || !parse_trigger(&tk->items[1], &r->trigger)) return "unknown-trigger";
    size_t i = 2;
    /* Filters run up to the first colon. A semicolon met earlier is reported as a missing colon. */
    for (; i < tk->count && tk->items[i].sep != ':'; ++i) {
        token* t = &tk->items[i];
        int ok;
        if (t->sep)
            return "missing-colon";
        else if (zt_is(t, "thread") && !t->hasValue)
            ok = r->onThread = 1;
        else if (zt_is(t, "after"))
            ok = zt_parse_long(t, &r->afterMs);
        else if (zt_is(t, "nth"))
            ok = zt_parse_long(t, &r->nth);
        else if (zt_is(t, "mod"))
            ok = zt_parse_long(t, &r->mod) && r->mod >= 1;
        else if (zt_is(t, "code"))
            ok = r->hasCode = zt_parse_u32(t, &r->code);
        else if (zt_is(t, "cat"))
            ok = r->hasCat = zt_parse_u32(t, &r->cat);
        else if (zt_is(t, "source"))
            ok = r->hasSource = zt_parse_u32(t, &r->source);
        else if (zt_is(t, "req"))
            ok = r->hasReq = zt_parse_u32(t, &r->req);
        else if (zt_is(t, "contains") && t->hasValue && t->valueLen) {
            /* With a repeated "contains" the last one wins, and the earlier buffer is freed here.
               An empty "contains=" does not reach this branch and is reported as an unknown
               filter. */
            free(r->contains);
            r->contains = (unsigned char*)t->value;
            r->containsLen = t->valueLen;
            r->hasContains = 1;
            t->value = NULL;
            ok = 1;
        } else
            return zt_bad_token(t, "unknown-filter");
        if (!ok) return zt_bad_token(t, "bad-value");
    }
    if (i == tk->count) return "missing-colon";
    ++i;

    size_t cap = 0;
    while (i < tk->count) {
        size_t end = i;
        while (end < tk->count && tk->items[end].sep != ';') ++end;
        /* Catches "a ; ; b" and a second colon at the start of an action. A single trailing
           semicolon is accepted, because i then equals the token count and the loop ends. */
        if (end == i || tk->items[i].sep) return "empty-action";
        if (r->actionCount == cap) {
            cap = cap ? cap * 2 : 4;
            /* The result goes to a separate pointer first: if realloc fails, r->actions still
               holds the old array and free_rule can release it. */
            zt_action* grown = realloc(r->actions, cap * sizeof *grown);
            if (!grown) return "no-memory";
            r->actions = grown;
        }
        const char* err = parse_action(tk, i, end, &r->actions[r->actionCount], line);
        ++r->actionCount; /* counted even when bad, so that free_rule sees its bytes */
        if (err) return err;
        zt_action_kind k = r->actions[r->actionCount - 1].kind;
        /* A "thread" rule may not contain keep or return at any position; one of them makes the
           entire rule fail. */
        if (r->onThread && (k == ZT_KEEP || k == ZT_RETURN)) return "inline-only";
        i = end < tk->count ? end + 1 : end;
    }
    /* Reached with no actions when nothing follows the colon. */
    if (!r->actionCount) return "empty-action";
    return NULL;
}

static const char* parse_setting(zt_script* s, tokens* tk) {
    token* key = &tk->items[0];
    if (key->sep || key->hasValue) return "unknown-setting";
    if (tk->count != 2 || tk->items[1].sep || tk->items[1].hasValue) return "bad-value";
    /* The value is a bare word: reuse the number parser on its text. */
    token v = tk->items[1];
    /* Settings are written "dataMax 4096", without an equals sign, so the second word is a key.
       The local copy presents that key as a value for the number parsers; the text still belongs
       to tk and must not be freed through v. */
    v.hasValue = 1;
    v.value = v.key;
    v.valueLen = strlen(v.key);
    uint32_t n = 0;
    long l = 0;
    /* Handled before any number parsing because its argument is a trigger name. */
    if (zt_is(key, "quiet")) {
        zt_trigger t;
        if (!parse_trigger(&tk->items[1], &t)) return "unknown-trigger";
        s->quiet[t] = 1;
        return NULL;
    }
    /* The comma expression stores the number and yields NULL for success; a failed parse leaves
       the setting as it was. */
    if (zt_is(key, "unloadWait"))
        return zt_parse_long(&v, &l) ? (s->unloadWaitMs = l, NULL) : "bad-value";
    if (zt_is(key, "callWait"))
        return zt_parse_long(&v, &l) ? (s->callWaitMs = l, NULL) : "bad-value";
    /* Stored inverted: "pin 0" sets noPin, any other number clears it. */
    if (zt_is(key, "pin")) return zt_parse_long(&v, &l) ? (s->noPin = (l == 0), NULL) : "bad-value";
    if (zt_is(key, "dataMax"))
        return zt_parse_long(&v, &l) ? (s->dataMax = (size_t)l, NULL) : "bad-value";
    /* The remaining settings take an unsigned 32-bit number. An unknown setting with a word that
       is not a number is therefore reported as "bad-value", not "unknown-setting". */
    if (!zt_parse_u32(&v, &n)) return "bad-value";
    /* Among the keys below, the mask names carry their index as a single digit: "mask3 5" sets
       masks[3] to 5, while "mask9" and "mask10" are unknown settings. */
    if (zt_is(key, "id"))
        s->id = n;
    else if (zt_is(key, "errorCode"))
        s->errorCode = (int32_t)n;
    else if (zt_is(key, "startupIoctl") || zt_is(key, "readEvents") || zt_is(key, "writeEvents")) {
        if (n > 0xFF) return "bad-value";
        if (zt_is(key, "startupIoctl"))
            s->startupIoctl = (uint8_t)n;
        else if (zt_is(key, "readEvents"))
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

/* Returns NULL only when the first allocation fails. A script that cannot be opened gives the
   defaults with found still 0. zt_tree and zt_name must be set before the call, and the caller
   releases the result with zt_script_free. */
zt_script* zt_script_load(void) {
    zt_script* s = calloc(1, sizeof *s);
    if (!s) return NULL;
    s->id = zt_default_id(zt_name);
    s->unloadWaitMs = 5000;
    s->callWaitMs = -1;
    s->dataMax = 65536;

    char path[4400];
    snprintf(path, sizeof path, "%s/scripts/%s.conf", zt_tree, zt_name);
    /* The "e" opens the file close-on-exec, so a program started meanwhile by another thread does
       not inherit it. */
    FILE* f = fopen(path, "re");
    if (!f) return s;
    s->found = 1;

    char* text = NULL;
    size_t textCap = 0;
    size_t ruleCap = 0;
    /* getline reuses and grows one buffer for all lines, hence the single free after the loop. */
    for (int line = 1; getline(&text, &textCap, f) >= 0; ++line) {
        tokens tk;
        /* Cleared for each line, so that an error which names no key is not journaled with the key
           of an earlier line. */
        zt_badKey[0] = '\0';
        const char* err = zt_tokenize(text, &tk);
        /* Lines without tokens are skipped and still counted in the line number. */
        if (!err && tk.count) {
            if (zt_is(&tk.items[0], "on") && !tk.items[0].hasValue) {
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
                /* A rule is kept whole or not at all: one bad action also discards the good ones
                   before it. On success the memcpy hands the rule's pointers to the array, so r
                   must not be freed as well. */
                if (err)
                    free_rule(&r);
                else
                    memcpy(&s->rules[s->ruleCount++], &r, sizeof r);
            } else
                err = parse_setting(s, &tk);
        }
        /* Runs even when zt_tokenize failed, so that function has to leave tk in a state that can
           be freed. */
        zt_tokens_free(&tk);
        if (err) {
            ++s->errors;
            zt_journal_error(line, err, zt_badKey);
        }
    }
    free(text);
    fclose(f);
    return s;
}

/* Accepts NULL, so the result of a failed zt_script_load can be passed on. The rules' buffers go
   before the array that holds them. */
void zt_script_free(zt_script* s) {
    if (!s) return;
    for (size_t i = 0; i < s->ruleCount; ++i) free_rule(&s->rules[i]);
    free(s->rules);
    free(s);
}
