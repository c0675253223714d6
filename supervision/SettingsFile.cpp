// The core settings file on disk: a bounded read that follows no link, and an atomic replace.
#include "supervision/SettingsFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <tinyxml.h>

#include <vector>

#include "supervision/SettingsNesting.h"

SettingsPlace::SettingsPlace(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    m_name = slash == std::string::npos ? path : path.substr(slash + 1);
    m_dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

SettingsPlace::~SettingsPlace() {
    if (m_dir >= 0) close(m_dir);
}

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

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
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
