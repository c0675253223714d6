// Fuzz target: arbitrary bytes as the settings file, through the reading and rewriting path.
//
// Each input is written as core.xml in a folder of this process, read as the
// core reads it, and rewritten as the core writes it for the decision taken.
// Invariants: the rewritten file holds exactly the canonical text of that
// decision, reading it again gives the same decision, and a text larger than
// the read bound is not read (throttling enabled), and a text that the
// nesting guard lets through is one the parser nests no deeper than allowed.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyxml.h>

#include <algorithm>
#include <string>
#include <vector>

#include "supervision/Documents.h"
#include "supervision/SettingsFile.h"
#include "supervision/SettingsNesting.h"

namespace {

const char kName[] = "core.xml";

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "settings fuzz: %s\n", what);
    abort();
}

// The folder, made once per process.
int Folder() {
    static int fd = [] {
        // In memory where there is such a file system: the rewrite syncs the
        // file and its folder, which on a disk would bound the executions.
        struct stat st;
        std::string pattern =
            stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
        pattern += "/zovtar-fuzz-settings-XXXXXX";
        if (!mkdtemp(pattern.data())) Fail("cannot make a folder");
        int dir = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) Fail("cannot open the folder");
        return dir;
    }();
    return fd;
}

void WriteInput(int dir, const uint8_t* data, size_t size) {
    // A fresh file each time: the previous one may be the canonical file, and
    // the input is not to be mixed with it.
    unlinkat(dir, kName, 0);
    int fd = openat(dir, kName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot create core.xml");
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(fd, data + done, size - done);
        if (put <= 0) Fail("cannot write core.xml");
        done += static_cast<size_t>(put);
    }
    close(fd);
}

std::string ReadBack(int dir) {
    int fd = openat(dir, kName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("the rewritten core.xml cannot be opened");
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) Fail("the rewritten core.xml cannot be read");
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

// The depth of elements in what the parser made of a text: the depth of its
// own recursion, one call per open element.
int ParsedDepth(const TiXmlNode& node) {
    int deepest = 0;
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling())
        deepest = std::max(deepest, ParsedDepth(*child) + (child->ToElement() ? 1 : 0));
    return deepest;
}

const std::string& Canonical(bool enabled) {
    static const std::string texts[2] = {SettingsFileText(SettingsDocument(false)),
                                         SettingsFileText(SettingsDocument(true))};
    return texts[enabled ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int dir = Folder();
    WriteInput(dir, data, size);
    const bool enabled = ReadSettings(dir, kName);
    if (size > kSettingsMaxSize && !enabled) Fail("a file above the bound was read");

    const std::string& text = Canonical(enabled);
    if (text.empty()) Fail("no canonical text");
    if (!WriteSettingsFile(dir, kName, text)) Fail("the rewrite failed");
    if (ReadBack(dir) != text) Fail("the rewritten file is not the canonical text");
    if (ReadSettings(dir, kName) != enabled) Fail("a second read decides otherwise");

    // The same decision from the text in memory, padded as the reader pads it.
    std::vector<char> padded(text.begin(), text.end());
    padded.resize(text.size() + 1 + kSettingsPadding, '\0');
    if (SettingsEnabledIn(padded.data()) != enabled) Fail("the canonical text decides otherwise");
    // And from the input itself when it has no NUL, CR or oversize to set it apart.
    if (size <= kSettingsMaxSize && !memchr(data, '\0', size) && !memchr(data, '\r', size)) {
        std::vector<char> input(data, data + size);
        input.resize(size + 1 + kSettingsPadding, '\0');
        if (SettingsEnabledIn(input.data()) != enabled)
            Fail("the text in memory decides otherwise");
        if (!SettingsNestingExceeds(input.data(), kSettingsMaxDepth)) {
            TiXmlDocument document;
            document.Parse(input.data());
            if (ParsedDepth(document) > kSettingsMaxDepth)
                Fail("the parser nests deeper than the guard let through");
        }
    }
    return 0;
}
