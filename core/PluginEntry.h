// The eight entry points of a plugin library, by index and by exported name.
#pragma once

// Entry indices, in the order the symbols are looked up.
enum PluginEntryIndex {
    kEntryLoad = 0,
    kEntryUnload,
    kEntryOpen,
    kEntryClose,
    kEntryRead,
    kEntryWrite,
    kEntrySeek,
    kEntryIoctl,
    kEntryCount
};

// Entry names as the library exports them, by PluginEntryIndex.
inline constexpr const char* kPluginEntryNames[kEntryCount] = {"Load", "Unload", "Open", "Close",
                                                               "Read", "Write",  "Seek", "IOCTL"};
