// One plugin library loaded and its Load called, as the core does, in a child process of its own.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "plugin/zovtar_plugin.h"

namespace zc {

// The eight entry points, in the core's lookup order (the header's entry
// list): kLoad ... kIOCTL.
constexpr int kEntryCount = ZOVTAR_ENTRY_INDEX_COUNT;
extern const char* const kEntryNames[kEntryCount];
enum EntryIndex {
#define ZC_ENTRY_INDEX(name, NAME) k##name = ZOVTAR_ENTRY_INDEX_##NAME,
    ZOVTAR_FOR_EACH_ENTRY(ZC_ENTRY_INDEX)
#undef ZC_ENTRY_INDEX
};

// How far the child got before it ended or was stopped.
enum class Stage {
    kStarted,   // Forked; the library is being opened (its constructors run).
    kOpened,    // The library is mapped and its symbols resolved.
    kInLoad,    // Load was called and has not returned.
    kReturned,  // Load returned; the descriptor below is what it left.
};

struct ProbeResult {
    std::string path;
    Stage stage = Stage::kStarted;
    std::string openError;  // What the dynamic loader said when the library did not open.

    bool entries[kEntryCount] = {};
    // The object an entry was found in, when it is not the plugin itself
    // (a library the plugin depends on); "" otherwise.
    std::string entryOwner[kEntryCount];

    int32_t result = 0;  // Load's return value.
    PluginDescriptor descriptor{};
    long long loadMillis = 0;
    unsigned posts = 0;      // Events posted through the HostDescriptor during Load.
    unsigned requests = 0;   // Of those, with source 0.
    unsigned nullPosts = 0;  // With a null event or result pointer.

    // How the child ended, as the process that kept it saw it (Sandbox.h).
    // Only `reported` means the check ran to its end: the lines above came
    // from the checker's own code after Load, not from the library's.
    bool reported = false;
    bool timedOut = false;
    int signal = 0;         // Killed by this signal (not counting our own kill after a time-out).
    int exitCode = -1;      // Exited with this status, -1 when it did not exit.
    int stopSignal = 0;     // Stopped by this signal, not by its own end.
    bool lost = false;      // The process that kept it was ended from outside.
    std::string isolation;  // Why the child was not in namespaces of its own; "" when it was.
    std::string failure;    // The checker itself could not run the child: why.
};

// Runs a child that opens `path` as the core does (RTLD_NOW | RTLD_LOCAL,
// the exact path), looks up the entry points and, when Load is there, calls
// it with the core's HostDescriptor and PluginDescriptor. The child cannot
// reach the checker (Sandbox.h) and is killed with all it started after
// `limitMillis` at most. Plugin output goes to standard error.
ProbeResult Probe(const std::string& path, long long limitMillis);

}  // namespace zc
