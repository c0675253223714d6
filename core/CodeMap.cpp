// Code ranges of the loaded objects: noted under a lock, read without one.
#include "core/CodeMap.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>

#include <atomic>

#include "base/Mutex.h"

namespace {

struct Range {
    uintptr_t start;
    uintptr_t end;
    uintptr_t base;  // The object's load address.
    const char* name;
    CodeKind kind;
    std::atomic<bool> unloaded;
};

// Enough for the executable, its libraries and a full plugin folder loaded
// a few times over; ranges beyond it are not noted.
constexpr size_t kMaxRanges = 1024;

zv::Mutex g_noteLock;
// Each range is written once, under g_noteLock, before g_published counts
// it; it is read-only after that but for `unloaded`, so the handler reads
// ranges below g_published without the lock.
Range g_ranges[kMaxRanges];
std::atomic<size_t> g_published{0};

struct Pass {
    const char* pluginPath;  // The plugin's object as the loader names it.
    uintptr_t pluginBase;
    const char* pluginName;
    bool seen[kMaxRanges];  // Ranges found loaded in this pass.
};

// A lasting copy of the last part of a path ("" for the executable).
const char* LastingBaseName(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const size_t length = strlen(base) + 1;
    char* copy = new char[length];  // Never freed: the handler may read it at any time.
    memcpy(copy, base, length);
    return copy;
}

int NoteObject(dl_phdr_info* info, size_t, void* data) REQUIRES(g_noteLock) {
    auto& pass = *static_cast<Pass*>(data);
    const char* path = info->dlpi_name ? info->dlpi_name : "";
    CodeKind kind = CodeKind::kLibrary;
    if (pass.pluginPath && info->dlpi_addr == pass.pluginBase && strcmp(path, pass.pluginPath) == 0)
        kind = CodeKind::kPlugin;
    const char* name = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || !(header.p_flags & PF_X)) continue;
        const uintptr_t start = info->dlpi_addr + header.p_vaddr;
        const uintptr_t end = start + header.p_memsz;
        const size_t count = g_published.load(std::memory_order_relaxed);
        size_t found = count;
        for (size_t r = count; r-- > 0;) {
            const Range& range = g_ranges[r];
            if (range.start == start && range.end == end && range.base == info->dlpi_addr &&
                (kind != CodeKind::kPlugin || range.kind == CodeKind::kPlugin) &&
                !range.unloaded.load(std::memory_order_relaxed)) {
                found = r;
                break;
            }
        }
        if (found < count) {
            pass.seen[found] = true;
            continue;
        }
        if (count == kMaxRanges) return 1;
        if (!name) name = kind == CodeKind::kPlugin ? pass.pluginName : LastingBaseName(path);
        Range& range = g_ranges[count];
        range.start = start;
        range.end = end;
        range.base = info->dlpi_addr;
        range.name = name;
        // The first object listed is the executable, whose name is empty.
        range.kind = kind == CodeKind::kLibrary && path[0] == '\0' ? CodeKind::kCore : kind;
        range.unloaded.store(false, std::memory_order_relaxed);
        pass.seen[count] = true;
        g_published.store(count + 1, std::memory_order_release);
    }
    return 0;
}

}  // namespace

void NoteLoadedCode(void* pluginHandle, const char* pluginName) {
    static Pass pass;  // Too large for some threads' stacks; used under the lock.
    zv::MutexLock hold(&g_noteLock);
    memset(pass.seen, 0, sizeof pass.seen);
    pass.pluginPath = nullptr;
    pass.pluginBase = 0;
    pass.pluginName = pluginName ? pluginName : "?";
    link_map* map = nullptr;
    if (pluginHandle && dlinfo(pluginHandle, RTLD_DI_LINKMAP, &map) == 0 && map) {
        pass.pluginPath = map->l_name ? map->l_name : "";
        pass.pluginBase = map->l_addr;
    }
    dl_iterate_phdr(&NoteObject, &pass);
    const size_t count = g_published.load(std::memory_order_relaxed);
    for (size_t r = 0; r < count; ++r)
        if (!pass.seen[r]) g_ranges[r].unloaded.store(true, std::memory_order_relaxed);
}

bool FindCode(uintptr_t address, CodePlace& place) {
    for (size_t r = g_published.load(std::memory_order_acquire); r-- > 0;) {
        const Range& range = g_ranges[r];
        if (address < range.start || address >= range.end) continue;
        place.name = range.name;
        place.kind = range.kind;
        place.unloaded = range.unloaded.load(std::memory_order_relaxed);
        place.offset = address - range.base;
        return true;
    }
    return false;
}
