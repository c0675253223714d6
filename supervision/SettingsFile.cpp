// The core settings file on disk: a bounded read that follows no link, and an atomic replace.
#include "supervision/SettingsFile.h"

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

// Past the markup that the parser reads as an XML declaration ("<?xml ...>"):
// the quoted values of its version, encoding and standalone attributes may
// hold '>', anything else ends at the first '>'.
const char* AfterDeclaration(const char* p) {
    p += 5;
    while (*p) {
        if (*p == '>') return p + 1;
        while (IsSpace(*p)) ++p;
        if (strncasecmp(p, "version", 7) == 0 || strncasecmp(p, "encoding", 8) == 0 ||
            strncasecmp(p, "standalone", 10) == 0) {
            while (*p && *p != '=' && *p != '>') ++p;
            if (*p != '=') continue;
            ++p;
            while (IsSpace(*p)) ++p;
            if (*p == '"' || *p == '\'') {
                const char* close = strchr(p + 1, *p);
                if (!close) return nullptr;
                p = close + 1;
            }
            continue;
        }
        while (*p && *p != '>' && !IsSpace(*p)) ++p;
    }
    return nullptr;
}

// True when the elements of `text` may nest deeper than `limit`. The XML
// parser recurses once per open element, so this bounds its stack. The scan
// follows the parser's reading of markup: comments, CDATA sections and
// declarations are skipped whole, quoted attribute values may hold '>' or
// "/>", an end tag or an empty element closes one level. Where the parser
// would stop with an error the rest does not matter. The size limit of the
// file bounds the nesting as well (an open element takes 3 bytes).
bool NestingExceeds(const char* p, int limit) {
    int depth = 0;
    while (p && *p) {
        if (*p != '<') {
            ++p;
        } else if (StartsWith(p, "<!--")) {
            p = After(p + 4, "-->");
        } else if (StartsWith(p, "<![CDATA[")) {
            p = After(p + 9, "]]>");
        } else if (strncasecmp(p, "<?xml", 5) == 0) {
            p = AfterDeclaration(p);
        } else if (p[1] == '/') {
            if (depth > 0) --depth;
            p = After(p + 2, ">");
        } else if (p[1] == '_' || (p[1] >= 'a' && p[1] <= 'z') || (p[1] >= 'A' && p[1] <= 'Z') ||
                   static_cast<unsigned char>(p[1]) >= 0x80) {
            if (++depth > limit) return true;
            // The start tag: up to '>' or "/>" outside quoted values.
            for (p += 2; *p && *p != '>' && !(p[0] == '/' && p[1] == '>'); ++p) {
                if (*p == '"' || *p == '\'') {
                    p = strchr(p + 1, *p);
                    if (!p) return false;
                }
            }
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

// A name beside `name` for the new file, unlikely to exist.
std::string TemporaryName(const char* name, unsigned attempt) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%x%lx%x", static_cast<unsigned>(getpid()),
             static_cast<unsigned long>(now.tv_nsec), attempt);
    return std::string(".") + name + suffix;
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
    if (NestingExceeds(padded, kSettingsMaxDepth)) return true;
    TiXmlDocument document;
    document.Parse(padded);
    if (document.Error()) return true;
    TiXmlElement* memory =
        TiXmlHandle(&document).FirstChildElement().FirstChildElement("Memory").ToElement();
    int value = 1;
    return !(memory && memory->QueryIntAttribute("Throttling", &value) == TIXML_SUCCESS &&
             value == 0);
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
