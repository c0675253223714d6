// The plugin interface as plugin authors meet it: the header in C and C++,
// and the symbols that the shipped plugins export.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/zovtar_plugin.h"
#include "support/InstallTree.h"
#include "unit/ElfSymbols.h"
#include "unit/PluginLayout.h"

namespace {

TEST(PluginHeader, CAndCxxAgreeOnEveryOffset) {
#define ZT_NAME(expr) #expr,
    const std::vector<std::string> names = {ZT_PLUGIN_LAYOUT(ZT_NAME)};
#undef ZT_NAME
    std::vector<size_t> c(names.size() + 1), cxx(names.size() + 1);
    ASSERT_EQ(zt_layout_c(c.data(), c.size()), names.size());
    ASSERT_EQ(zt_layout_cxx(cxx.data(), cxx.size()), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(c[i], cxx[i]) << names[i];
}

// The size words that the core writes must be the sizes a plugin compiled
// from the header sees; the pointer-free blocks are the same on every target.
TEST(PluginHeader, BlockSizes) {
    struct Case {
        const char* block;
        size_t actual, expected;
    };
    const Case cases[] = {
        {"PluginDescriptor", sizeof(PluginDescriptor), 64},
        {"OpenRequest", sizeof(OpenRequest), 20},
        {"OpenReply", sizeof(OpenReply), 16},
        {"CloseRequest", sizeof(CloseRequest), 12},
        {"CloseReply", sizeof(CloseReply), 12},
        {"UnloadRequest", sizeof(UnloadRequest), 8},
        {"UnloadReply", sizeof(UnloadReply), 12},
        {"ReadReply", sizeof(ReadReply), 20},
        {"WriteReply", sizeof(WriteReply), 24},
        {"IoctlReply", sizeof(IoctlReply), 28},
        {"EventResult", sizeof(EventResult), 12},
        {"PluginEvent", sizeof(PluginEvent), sizeof(void*) == 4 ? 184u : 192u},
        {"WriteRequest", sizeof(WriteRequest), sizeof(void*) == 4 ? 192u : 200u},
        {"HostDescriptor", sizeof(HostDescriptor), sizeof(void*) == 4 ? 16u : 24u},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.block;
}

// Each plugin exports its entry points and nothing else, so that copies of
// one library loaded side by side cannot bind to each other's internals.
TEST(ShippedPlugins, ExportOnlyTheirEntryPoints) {
    const std::set<std::string> all = {"Load", "Unload", "Open", "Close",
                                       "Read", "Write",  "Seek", "IOCTL"};
    auto without = [&](const std::string& name) {
        std::set<std::string> s = all;
        s.erase(name);
        return s;
    };
    struct Case {
        std::string file;
        std::set<std::string> exported;
    };
    const Case cases[] = {
        {"zt_test_plugin.so", all},
        {"zt_test_noload.so", without("Load")},
        {"zt_test_loadonly.so", {"Load"}},
        {"zt_test_noseek.so", without("Seek")},
        {"../plugins/example_logger.so", {"Load", "Unload", "Open", "Close", "Write", "IOCTL"}},
        {"../plugins/example_source.so", {"Load", "Unload", "Open", "Close", "IOCTL"}},
        {"../plugins/example_recorder.so", {"Load", "Unload", "Open", "Close", "Write", "IOCTL"}},
        {"../plugins/example_answerer.so", {"Load", "Unload", "Open", "Close", "Read", "IOCTL"}},
        {"../plugins/example_asker.so", {"Load", "Unload", "Open", "Close", "Write", "IOCTL"}},
    };
    // Test plugins lie in their own directory, the examples in plugins/ beside it.
    const std::string dir = zt::RequiredEnv("ZOVTAR_PLUGIN_DIR");
    for (const Case& c : cases) {
        std::set<std::string> exported = zt::ExportedSymbols(dir + "/" + c.file);
        // Symbols a sanitizer runtime adds to every instrumented object.
        std::erase_if(exported, [](const std::string& s) { return s.rfind("__", 0) == 0; });
        EXPECT_EQ(exported, c.exported) << c.file;
    }
}

}  // namespace
