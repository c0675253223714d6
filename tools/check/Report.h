// What the checker finds in one plugin, and the report it prints of it.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "tools/check/Probe.h"

namespace zc {

enum class Level { kError, kWarning, kNote };

struct Finding {
    Level level;
    std::string text;
};

// A plugin of the folder given with --dir that the core would accept.
struct FolderPlugin {
    std::string path;
    uint32_t id = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

struct Report {
    ProbeResult probe;
    std::vector<Finding> findings;
    int Count(Level level) const;
};

// Judges one probe: the file itself, what Load did and left, the entry
// points against the flags, the id against the core's rules and the folder.
Report Judge(const ProbeResult& probe, const std::vector<std::string>& exports,
             const std::vector<FolderPlugin>& folder, long long limitMillis);

// True when the core would keep the plugin the probe loaded (the condition
// for its id to count in a folder).
bool Accepted(const ProbeResult& probe);

void PrintText(std::ostream& out, const Report& report);
void PrintJson(std::ostream& out, const std::vector<Report>& reports);

}  // namespace zc
