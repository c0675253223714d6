// Test plugin that throws a C++ exception out of one chosen entry point.
//
// The entry is chosen by the copy's file name: <tree>/plugins/throw_<E>.so
// throws from E, one of Load Open Close Unload Write Read Ioctl1 (start-up
// IOCTL) Ioctl2 (IOCTL broadcast to others) Ioctl3 (broadcast to all), or
// Thread: a std::thread of its own, started in Open, throws 300 ms later,
// where nothing catches it. With the suffix "_int" (throw_Write_int.so) it
// throws an int instead of a std::runtime_error. It subscribes to everything, asks for the start-up
// IOCTL and reads events, so every entry is called. Before it throws it
// appends "<name> Throw entry=<E>" to <tree>/journal, the scripted plugin's
// journal.
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "plugin/zovtar_plugin.h"

#define ZT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Identity {
    std::string name;   // File name without ".so".
    std::string tree;   // The directory above plugins/.
    std::string entry;  // The entry that throws.
    bool throwInt = false;
};

Identity Find() {
    Identity id;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&Find), &info) || !info.dli_fname) return id;
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    id.name = path.substr(slash + 1);
    if (id.name.size() > 3 && id.name.compare(id.name.size() - 3, 3, ".so") == 0)
        id.name.resize(id.name.size() - 3);
    std::string dir = path.substr(0, slash);
    id.tree = dir.substr(0, dir.rfind('/'));
    id.entry = id.name.rfind("throw_", 0) == 0 ? id.name.substr(6) : std::string();
    if (id.entry.size() > 4 && id.entry.compare(id.entry.size() - 4, 4, "_int") == 0) {
        id.entry.resize(id.entry.size() - 4);
        id.throwInt = true;
    }
    return id;
}

const Identity& Self() {
    static const Identity id = Find();
    return id;
}

// Journals the throw, then throws.
[[noreturn]] void ThrowNow(const char* entry) {
    const Identity& id = Self();
    const std::string line = id.name + " Throw entry=" + entry + "\n";
    const int fd =
        open((id.tree + "/journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t written = write(fd, line.data(), line.size());
        (void)written;
        close(fd);
    }
    if (id.throwInt) throw 42;
    throw std::runtime_error("thrown by " + id.name);
}

void MaybeThrow(const char* entry) {
    const Identity& id = Self();
    if (id.entry != entry) return;
    ThrowNow(entry);
}

// A thread of the plugin's own whose exception escapes it: the C++ runtime
// ends the process.
void StartThrowingThread() {
    if (Self().entry != "Thread") return;
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ThrowNow("Thread");
    }).detach();
}

uint32_t Hash(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    h &= 0x7FFFFFFFu;
    return h == 0 || h == ZOVTAR_FIRST_PLUGIN_ID ? 1 : h;
}

}  // namespace

ZT_EXPORT int32_t Load(const void*, void* reply) {
    auto* d = static_cast<PluginDescriptor*>(reply);
    d->id = Hash(Self().name);
    for (uint32_t& mask : d->categoryMasks) mask = 0xFFFFFFFFu;
    d->startupIoctl = 1;
    d->readEvents = 1;
    d->writeEvents = 1;
    MaybeThrow("Load");
    return 0;
}

ZT_EXPORT int32_t Unload(const void*, void*) {
    MaybeThrow("Unload");
    return 0;
}

ZT_EXPORT int32_t Open(const void*, void*) {
    StartThrowingThread();
    MaybeThrow("Open");
    return 0;
}

ZT_EXPORT int32_t Close(const void*, void*) {
    MaybeThrow("Close");
    return 0;
}

ZT_EXPORT int32_t Read(const void*, void*) {
    MaybeThrow("Read");
    return 0;
}

ZT_EXPORT int32_t Write(const void*, void* reply) {
    // Asks to keep the payload, then throws: the keep word must not count.
    static_cast<WriteReply*>(reply)->keep = 1;
    MaybeThrow("Write");
    static_cast<WriteReply*>(reply)->keep = 0;
    return 0;
}

ZT_EXPORT int32_t IOCTL(const void* request, void* reply) {
    const uint32_t code = static_cast<const IoctlRequest*>(request)->code;
    if (code != IOCTL_CODE_STARTUP) static_cast<IoctlReply*>(reply)->keep = 1;
    MaybeThrow(code == IOCTL_CODE_STARTUP            ? "Ioctl1"
               : code == IOCTL_CODE_BROADCAST_OTHERS ? "Ioctl2"
                                                     : "Ioctl3");
    if (code != IOCTL_CODE_STARTUP) static_cast<IoctlReply*>(reply)->keep = 0;
    return 0;
}
