// The code map on its own: the objects it names for addresses, before and
// after a plugin's library is released, and where a later one takes its place.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>

#include "core/CodeMap.h"
#include "support/InstallTree.h"

namespace {

struct Found {
    bool found = false;
    CodePlace place;
};

Found Find(const void* address) {
    Found out;
    out.found = FindCode(reinterpret_cast<uintptr_t>(address), out.place);
    return out;
}

// An exported entry of a library opened here, and the library's load address.
struct Opened {
    void* handle = nullptr;
    const void* entry = nullptr;
    uintptr_t base = 0;
};

Opened Open(const std::string& path) {
    Opened out;
    out.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!out.handle) return out;
    out.entry = dlsym(out.handle, "Load");
    Dl_info info{};
    if (out.entry && dladdr(out.entry, &info))
        out.base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    return out;
}

void NotAFunctionOfALibrary() {}

TEST(CodeMap, NamesTheObjectOfAnAddressThroughLoadAndRelease) {
    zt::InstallTree tree;
    tree.AddPlugin("zt_throw.so");
    const std::string first = tree.Path("plugins/zt_throw.so");
    const std::string second = tree.Path("plugins/other.so");
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0) << second;
    NoteLoadedCode();

    // The executable and a library of the C runtime, noted without a plugin.
    Found own = Find(reinterpret_cast<const void*>(&NotAFunctionOfALibrary));
    ASSERT_TRUE(own.found);
    EXPECT_EQ(own.place.kind, CodeKind::kCore);
    Found libc = Find(reinterpret_cast<const void*>(&getpid));
    ASSERT_TRUE(libc.found);
    EXPECT_EQ(libc.place.kind, CodeKind::kLibrary);
    EXPECT_EQ(std::string(libc.place.name), "libc.so.6");
    // Not code: the stack.
    int local = 0;
    EXPECT_FALSE(Find(&local).found);

    // A plugin, by the name it was given, with the offset addr2line takes.
    Opened plugin = Open(first);
    ASSERT_TRUE(plugin.handle && plugin.entry) << dlerror();
    NoteLoadedCode(plugin.handle, "P1.so");
    Found loaded = Find(plugin.entry);
    ASSERT_TRUE(loaded.found);
    EXPECT_EQ(loaded.place.kind, CodeKind::kPlugin);
    EXPECT_EQ(std::string(loaded.place.name), "P1.so");
    EXPECT_EQ(loaded.place.offset, reinterpret_cast<uintptr_t>(plugin.entry) - plugin.base);
    EXPECT_FALSE(loaded.place.unloaded);

    // Released: still named, marked unloaded.
    ASSERT_EQ(dlclose(plugin.handle), 0);
    NoteLoadedCode();
    Found released = Find(plugin.entry);
    ASSERT_TRUE(released.found);
    EXPECT_EQ(std::string(released.place.name), "P1.so");
    EXPECT_TRUE(released.place.unloaded);

    // Another plugin, mapped where the first was or elsewhere: its own
    // addresses name it, not the one unloaded.
    Opened next = Open(second);
    ASSERT_TRUE(next.handle && next.entry) << dlerror();
    NoteLoadedCode(next.handle, "P2.so");
    Found now = Find(next.entry);
    ASSERT_TRUE(now.found);
    EXPECT_EQ(std::string(now.place.name), "P2.so");
    EXPECT_FALSE(now.place.unloaded);
    dlclose(next.handle);
}

}  // namespace
