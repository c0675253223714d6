// The nesting guard of the settings file: how deep the XML parser would nest a text's elements.
#include "supervision/SettingsNesting.h"

#include <string.h>
#include <strings.h>

namespace {

bool StartsWith(const char* p, const char* prefix) {
    return strncmp(p, prefix, strlen(prefix)) == 0;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Past the first `end` at or after p; null when there is none (the parser
// then fails, so nothing after it is parsed).
const char* After(const char* p, const char* end) {
    const char* found = strstr(p, end);
    return found ? found + strlen(end) : nullptr;
}

// True when the parser takes `c`, the byte after '<', as the start of an
// element's name: a letter, '_', or any byte from 0x7F up (the parser calls
// every byte from 0x7F a letter).
bool StartsElement(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u == '_' || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x7F;
}

// The bytes that the parser takes as one character at a lead byte `c` when it
// reads UTF-8: the length its sequence would have, whatever bytes follow.
int Utf8Length(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0xC2 && u <= 0xDF) return 2;
    if (u >= 0xE0 && u <= 0xEF) return 3;
    if (u >= 0xF0 && u <= 0xF4) return 4;
    return 1;
}

// How the parser steps through character data (text, quoted values) of a
// file: byte by byte, or by whole UTF-8 sequences. It reads UTF-8 from the
// start after a byte-order mark; otherwise byte by byte until the first
// top-level XML declaration, and after it UTF-8 when the declaration names
// that encoding or none.
enum class Steps {
    kBytes,                 // Byte by byte throughout.
    kUtf8,                  // UTF-8 throughout.
    kUtf8AfterDeclaration,  // UTF-8 from the end of the first top-level declaration.
};

// One scan of a text for SettingsNestingExceeds, stepping through character data
// the way the parser does in one of its readings.
class NestingScan {
public:
    explicit NestingScan(Steps steps) : m_steps(steps), m_utf8(steps == Steps::kUtf8) {}

    bool Exceeds(const char* p, int limit);

private:
    // Past one character of character data at p; at the NUL when the text
    // ends inside it.
    const char* Step(const char* p) const {
        const int length = m_utf8 ? Utf8Length(*p) : 1;
        for (int i = 0; i < length; ++i)
            if (!p[i]) return p + i;
        return p + length;
    }
    // Past the quoted value whose opening quote is at p; null when it is
    // not closed.
    const char* AfterQuoted(const char* p) const {
        const char quote = *p++;
        while (*p && *p != quote) p = Step(p);
        return *p ? p + 1 : nullptr;
    }
    // Past white space as the parser skips it: reading UTF-8 it takes a
    // byte-order mark and the two non-characters U+FFFE, U+FFFF for white space.
    const char* SkipSpace(const char* p) const {
        for (;;) {
            if (IsSpace(*p))
                ++p;
            else if (m_utf8 && (StartsWith(p, "\xef\xbb\xbf") || StartsWith(p, "\xef\xbf\xbe") ||
                                StartsWith(p, "\xef\xbf\xbf")))
                p += 3;
            else
                return p;
        }
    }
    const char* AfterAttribute(const char* p) const;
    const char* AfterDeclaration(const char* p) const;

    const Steps m_steps;
    bool m_utf8;
};

// Past an attribute of a declaration at p (name, '=', value) as the parser
// reads it: a quoted value may hold anything but its quote, an unquoted one
// ends at white space, '/' or '>' and may hold no quote. Null where the
// parser stops with an error.
const char* NestingScan::AfterAttribute(const char* p) const {
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
           *p == '_' || *p == '-' || *p == '.' || *p == ':' ||
           static_cast<unsigned char>(*p) >= 0x7F)
        ++p;
    p = SkipSpace(p);
    if (*p != '=') return nullptr;
    p = SkipSpace(p + 1);
    if (*p == '"' || *p == '\'') return AfterQuoted(p);
    for (; *p && !IsSpace(*p) && *p != '/' && *p != '>'; ++p)
        if (*p == '"' || *p == '\'') return nullptr;
    return p;
}

// Past the markup that the parser reads as an XML declaration ("<?xml ...>"):
// its version, encoding and standalone attributes are read as attributes
// (a quoted value may hold '>'), anything else up to white space or '>' is
// stepped over, and the first '>' outside them ends it.
const char* NestingScan::AfterDeclaration(const char* p) const {
    p += 5;
    while (p && *p) {
        if (*p == '>') return p + 1;
        p = SkipSpace(p);
        if (strncasecmp(p, "version", 7) == 0 || strncasecmp(p, "encoding", 8) == 0 ||
            strncasecmp(p, "standalone", 10) == 0) {
            p = AfterAttribute(p);
        } else {
            while (*p && *p != '>' && !IsSpace(*p)) ++p;
        }
    }
    return nullptr;
}

// True when the elements of the text at p nest deeper than `limit` in this
// scan's reading. It follows the parser's reading of markup: comments, CDATA
// sections and declarations are skipped whole, quoted attribute values may
// hold '>' or "/>", an end tag or an empty element closes one level, and
// text and quoted values go by the parser's steps. Where the parser would
// stop with an error the rest does not matter.
bool NestingScan::Exceeds(const char* p, int limit) {
    int depth = 0;
    while (p && *p) {
        if (*p != '<') {
            p = Step(p);
        } else if (StartsWith(p, "<!--")) {
            p = After(p + 4, "-->");
        } else if (StartsWith(p, "<![CDATA[")) {
            p = After(p + 9, "]]>");
        } else if (strncasecmp(p, "<?xml", 5) == 0) {
            p = AfterDeclaration(p);
            if (depth == 0 && m_steps == Steps::kUtf8AfterDeclaration) m_utf8 = true;
        } else if (p[1] == '/') {
            if (depth > 0) --depth;
            p = After(p + 2, ">");
        } else if (StartsElement(p[1])) {
            if (++depth > limit) return true;
            // The start tag: up to '>' or "/>" outside quoted values.
            for (p += 2; p && *p && *p != '>' && !(p[0] == '/' && p[1] == '>');)
                p = *p == '"' || *p == '\'' ? AfterQuoted(p) : p + 1;
            if (!p) return false;
            if (*p == '/') {
                --depth;
                ++p;
            }
            if (*p) ++p;
        } else {
            p = After(p + 1, ">");  // "<!...>", "<?...>" and the like: read to '>'.
        }
    }
    return false;
}

}  // namespace

// The scans cover every reading the parser may take of the text: after a
// byte-order mark only UTF-8; otherwise byte by byte, or UTF-8 from the first
// top-level declaration on (which one, the declaration's encoding decides).
// The size limit of the file bounds the nesting as well (an open element
// takes 3 bytes).
bool SettingsNestingExceeds(const char* text, int limit) {
    if (StartsWith(text, "\xef\xbb\xbf")) return NestingScan(Steps::kUtf8).Exceeds(text, limit);
    return NestingScan(Steps::kBytes).Exceeds(text, limit) ||
           NestingScan(Steps::kUtf8AfterDeclaration).Exceeds(text, limit);
}
