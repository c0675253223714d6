// The core settings file on disk: a bounded read that follows no link, and an atomic replace.
#include "supervision/SettingsFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <tinyxml.h>

#include <vector>

namespace {

// Read once as the program's statics are set up, before any thread exists.
const struct timespec g_programStart = [] {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}();

// Closes a descriptor at the end of a scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    // Closes now; false when close reports an error.
    bool Close() {
        int fd = m_fd;
        m_fd = -1;
        return close(fd) == 0;
    }

private:
    int m_fd;
};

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

namespace {

// Reads `name` in `dirFd` into `text` followed by kSettingsPadding NUL bytes.
// Only a regular file of at most kSettingsMaxSize bytes is read; a link is not
// followed, and a FIFO or device is not waited on.
bool ReadBounded(int dirFd, const char* name, std::vector<char>& text) {
    Descriptor file(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) return false;
    struct stat st;
    if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kSettingsMaxSize))
        return false;
    // One byte more than allowed shows a file that grew since fstat.
    text.assign(kSettingsMaxSize + 1 + kSettingsPadding, '\0');
    size_t size = 0;
    while (size <= kSettingsMaxSize) {
        ssize_t got = read(file.Get(), text.data() + size, kSettingsMaxSize + 1 - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        size += static_cast<size_t>(got);
    }
    if (size > kSettingsMaxSize) return false;
    text.resize(size + kSettingsPadding);
    return true;
}

// Turns CR LF and a lone CR into LF, as the XML library's file loading does.
void NormaliseLineEnds(std::vector<char>& text) {
    size_t out = 0;
    for (size_t in = 0; in < text.size(); ++in) {
        if (text[in] == '\r') {
            text[out++] = '\n';
            if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
        } else {
            text[out++] = text[in];
        }
    }
    text.resize(out);
    text.resize(out + kSettingsPadding, '\0');
}

// True when `value` reads as the decimal integer 0: after white space, an
// optional sign and at least one digit, every digit up to the first byte that
// is not one a '0'. The digits are judged as written, not converted: a number
// beyond the range of int reads as not 0 on every build, where a conversion
// to int would give 0 for 4294967296 where long has 64 bits and INT_MAX where
// it has 32.
bool ReadsAsZero(const char* value) {
    if (!value) return false;
    while (IsSpace(*value)) ++value;
    if (*value == '+' || *value == '-') ++value;
    if (*value < '0' || *value > '9') return false;
    while (*value == '0') ++value;
    return *value < '0' || *value > '9';
}

// A name beside `name` for the new file, unlikely to exist.
std::string TemporaryName(const char* name, unsigned attempt) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%x%lx%x", static_cast<unsigned>(getpid()),
             static_cast<unsigned long>(now.tv_nsec), attempt);
    return std::string(".") + name + suffix;
}

// True when `entry` is a name that TemporaryName gives for `name`: a dot,
// `name`, a dot and lowercase hexadecimal digits.
bool IsTemporaryOf(const char* entry, const char* name) {
    const size_t length = strlen(name);
    if (entry[0] != '.' || strncmp(entry + 1, name, length) != 0 || entry[length + 1] != '.')
        return false;
    const char* digits = entry + length + 2;
    if (!*digits) return false;
    for (; *digits; ++digits)
        if (!((*digits >= '0' && *digits <= '9') || (*digits >= 'a' && *digits <= 'f')))
            return false;
    return true;
}

bool Earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

std::string SettingsFileText(const TiXmlDocument& document) {
    char* data = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&data, &size);
    if (!memory) return "";
    bool saved = document.SaveFile(memory);
    bool closed = fclose(memory) == 0;
    std::string text = saved && closed && data ? std::string(data, size) : std::string();
    free(data);
    return text;
}

bool SettingsEnabledIn(const char* padded) {
    if (SettingsNestingExceeds(padded, kSettingsMaxDepth)) return true;
    TiXmlDocument document;
    document.Parse(padded);
    if (document.Error()) return true;
    TiXmlElement* memory =
        TiXmlHandle(&document).FirstChildElement().FirstChildElement("Memory").ToElement();
    return !(memory && ReadsAsZero(memory->Attribute("Throttling")));
}

bool ReadSettings(int dirFd, const char* name) {
    std::vector<char> text;
    if (!ReadBounded(dirFd, name, text)) return true;
    NormaliseLineEnds(text);
    return SettingsEnabledIn(text.data());
}

bool WriteSettingsFile(int dirFd, const char* name, const std::string& text) {
    std::vector<char> current;
    if (ReadBounded(dirFd, name, current) && current.size() == text.size() + kSettingsPadding &&
        memcmp(current.data(), text.data(), text.size()) == 0)
        return true;

    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = TemporaryName(name, attempt);
        fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    Descriptor file(fd);
    // The mode is set outright so that the umask does not narrow it.
    bool written = fchmod(fd, 0644) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    if (!file.Close()) written = false;
    if (!written || renameat(dirFd, temporary.c_str(), dirFd, name) != 0) {
        unlinkat(dirFd, temporary.c_str(), 0);
        return false;
    }
    // The rename is durable once the folder is synced.
    if (dirFd != AT_FDCWD) return fsync(dirFd) == 0;
    Descriptor folder(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.Get() >= 0 && fsync(folder.Get()) == 0;
}

struct timespec ProgramStartTime() {
    return g_programStart;
}

void SweepSettingsTemporaries(int dirFd, const char* name, const struct timespec& before) {
    const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    // Collected first, removed after: the listing is not changed while it is read.
    std::vector<std::string> old;
    while (const struct dirent* entry = readdir(dir)) {
        if (!IsTemporaryOf(entry->d_name, name)) continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            Earlier(st.st_mtim, before))
            old.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& entry : old) unlinkat(dirFd, entry.c_str(), 0);
}
