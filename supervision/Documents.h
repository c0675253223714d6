// The core's three XML documents, built from plain values: status, settings and memory.
#pragma once

#include <stdint.h>
#include <tinyxml.h>

#include <string>
#include <vector>

// What the status document shows of one plugin.
struct PluginStatus {
    std::string fileName;  // As listed, without the folder.
    int32_t openCode = 0;
    int64_t loadTime = 0;  // Milliseconds; written as their low 32 bits.
    int64_t openTime = 0;
    uint32_t id = 0;
};

// The status document: the core's module (version, executable file name)
// with one Plugin element for the core and one per plugin, in list order.
TiXmlDocument StatusDocument(const std::string& exeName, const std::string& version,
                             const std::vector<PluginStatus>& plugins);
// The settings document, as posted and as written to the settings file.
TiXmlDocument SettingsDocument(bool throttlingEnabled);
// The memory document: the throttling flag and a wall-clock second.
TiXmlDocument MemoryDocument(bool throttling, int32_t time);

// A node printed as the bus carries it: one line, no indentation.
std::string CompactText(const TiXmlNode& node);
