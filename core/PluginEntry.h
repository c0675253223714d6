// The eight entry points of a plugin library, by index and by exported name,
// both made from the header's entry list.
#pragma once

#include "plugin/zovtar_plugin.h"

// Entry indices, in the order the symbols are looked up: kEntryLoad ...
// kEntryIOCTL.
enum PluginEntryIndex {
#define ZV_ENTRY_INDEX(name, NAME) kEntry##name = ZOVTAR_ENTRY_INDEX_##NAME,
    ZOVTAR_FOR_EACH_ENTRY(ZV_ENTRY_INDEX)
#undef ZV_ENTRY_INDEX
        kEntryCount = ZOVTAR_ENTRY_INDEX_COUNT
};

// Entry names as the library exports them, by PluginEntryIndex.
#define ZV_ENTRY_NAME(name, NAME) #name,
inline constexpr const char* kPluginEntryNames[kEntryCount] = {
    ZOVTAR_FOR_EACH_ENTRY(ZV_ENTRY_NAME)};
#undef ZV_ENTRY_NAME
