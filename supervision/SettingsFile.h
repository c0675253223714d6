// The core settings file on disk: a bounded read that follows no link, and an atomic replace.
//
// These functions need no core: they take a folder (an open directory descriptor,
// or AT_FDCWD) and a file name in it, so they can be driven alone.
#pragma once

#include <stddef.h>
#include <time.h>

#include <string>

class TiXmlDocument;

// The folder of `path` (the working directory when it names none), open for
// reading and syncing, and the name of the file in it: the `dirFd` and
// `name` of the functions below. The descriptor is closed with the object;
// it is -1 when the folder cannot be opened.
class SettingsPlace {
public:
    explicit SettingsPlace(const std::string& path);
    ~SettingsPlace();
    SettingsPlace(const SettingsPlace&) = delete;
    SettingsPlace& operator=(const SettingsPlace&) = delete;

    int Dir() const { return m_dir; }
    const char* Name() const { return m_name.c_str(); }

private:
    int m_dir = -1;
    std::string m_name;
};

// A settings file larger than this is not read (the canonical file has 81 bytes).
constexpr size_t kSettingsMaxSize = 4096;
// A file whose elements nest deeper than this is not parsed (the canonical file has 2).
constexpr int kSettingsMaxDepth = 32;
// NUL bytes that follow the text handed to the XML parser. The parser steps
// over a whole UTF-8 sequence (up to 4 bytes) even when the text ends inside
// it, so the step must land in bytes of the buffer.
constexpr size_t kSettingsPadding = 16;

// The bytes that the XML library's file output writes for `document`; "" when
// they cannot be produced.
std::string SettingsFileText(const TiXmlDocument& document);

// Whether throttling is enabled by the settings text at `padded`: a
// NUL-terminated text followed by at least kSettingsPadding NUL bytes in the
// same buffer. Enabled unless the first top-level element has a `Memory` child
// whose `Throttling` reads as the integer 0 (white space, an optional sign and
// digits up to the first byte that is not one, all of them '0'; any other
// number, however large, is not 0).
bool SettingsEnabledIn(const char* padded);

// Reads `name` in `dirFd` and decides as SettingsEnabledIn. A name that is not
// a regular file of at most kSettingsMaxSize bytes (a link, a FIFO, a
// directory, a missing file) is not read: throttling enabled. Never blocks.
bool ReadSettings(int dirFd, const char* name);

// Replaces `name` in `dirFd` with a regular file of mode 0644 holding `text`:
// a new file beside it, written, synced and renamed over the name (a link of
// that name is replaced, never followed), then the folder synced. A file that
// already holds `text` is left as it is. On failure the temporary file is
// removed and `name` keeps what it held. True when `name` holds `text`.
bool WriteSettingsFile(int dirFd, const char* name, const std::string& text);

// The wall-clock time at which this program started, on the coarse clock
// that stamps files: read as its statics were set up.
struct timespec ProgramStartTime();

// Removes from `dirFd` the temporary files that rewrites of `name` left when
// they were cut short (".<name>.<hex digits>", regular files) and that were
// last modified before `before`. A newer one may be a rewrite at work in
// another process and stays; links and other kinds of file stay.
void SweepSettingsTemporaries(int dirFd, const char* name, const struct timespec& before);
