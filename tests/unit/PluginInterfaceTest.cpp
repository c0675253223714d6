// The plugin interface as plugin authors meet it: the header in C and C++,
// and the symbols that the shipped plugins export.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/zovtar_plugin.h"
#include "support/InstallTree.h"
#include "unit/ElfSymbols.h"
#include "unit/PluginLayout.h"

extern "C" const char* zt_entry_name_c99(int index);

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

// The block initialisers give the same bytes in each language a plugin may
// be written in, and the words the interface fixes: size and version, the
// worker byte of Read, the argument block of IOCTL (8 bytes for the start-up
// call, to the end of the block for a broadcast) and its reply's nested header.
TEST(PluginHeader, BlockInitialisersGiveTheBlocksAsTheCoreHandsThemOver) {
    std::vector<unsigned char> c99(4096), c(4096), cxx(4096);
    const size_t bytes = zt_blocks_cxx(cxx.data(), cxx.size());
    ASSERT_LE(bytes, cxx.size());
    ASSERT_EQ(zt_blocks_c99(c99.data(), c99.size()), bytes);
    ASSERT_EQ(zt_blocks_c(c.data(), c.size()), bytes);
    EXPECT_EQ(c99, cxx);
    EXPECT_EQ(c, cxx);

    const unsigned char* at = cxx.data();
    auto next = [&at](auto& block) {
        memcpy(&block, at, sizeof block);
        at += sizeof block;
    };
    PluginEvent event;
    next(event);
    EXPECT_EQ(event.size, sizeof(PluginEvent));
    EXPECT_EQ(event.version, 1u);
    EXPECT_EQ(event.source, 0x10001u);
    EXPECT_EQ(event.categories, EVENT_CATEGORY_3);
    EXPECT_EQ(event.code, 0x01000005u);
    EXPECT_EQ(event.payloadLength, 0u);
    EXPECT_EQ(event.requestId, 0u);
    EventResult result;
    next(result);
    EXPECT_EQ(result.size, 12u);
    EXPECT_EQ(result.version, 1u);
    HostDescriptor host;
    next(host);
    EXPECT_EQ(host.size, sizeof(HostDescriptor));
    EXPECT_EQ(host.version, 3u);
    PluginDescriptor descriptor;
    next(descriptor);
    EXPECT_EQ(descriptor.size, 64u);
    EXPECT_EQ(descriptor.version, 1u);
    // size, version: the rest is 0.
    struct Plain {
        const char* block;
        uint32_t size;
    };
    const Plain plain[] = {{"OpenRequest", 20}, {"OpenReply", 16},    {"CloseRequest", 12},
                           {"CloseReply", 12},  {"UnloadRequest", 8}, {"UnloadReply", 12}};
    for (const Plain& p : plain) {
        uint32_t words[5] = {};
        memcpy(words, at, p.size);
        at += p.size;
        EXPECT_EQ(words[0], p.size) << p.block;
        EXPECT_EQ(words[1], 1u) << p.block;
        for (uint32_t i = 2; i < p.size / 4; ++i) EXPECT_EQ(words[i], 0u) << p.block << " " << i;
    }
    ReadRequest read;
    next(read);
    EXPECT_EQ(read.size, sizeof(ReadRequest));
    EXPECT_EQ(read.onWorker, 1u);
    EXPECT_EQ(read.payloadLength, 3u);
    EXPECT_EQ(read.requestId, 7u);
    ReadReply readReply;
    next(readReply);
    EXPECT_EQ(readReply.size, 20u);
    WriteRequest write;
    next(write);
    EXPECT_EQ(write.size, sizeof(WriteRequest));
    EXPECT_EQ(write.onWorker, 0u);
    WriteReply writeReply;
    next(writeReply);
    EXPECT_EQ(writeReply.size, 24u);
    EXPECT_EQ(writeReply.keep, 0u);
    IoctlRequest startup, broadcast;
    next(startup);
    next(broadcast);
    EXPECT_EQ(startup.code, 1u);
    EXPECT_EQ(startup.argSize, 8u);
    EXPECT_EQ(startup.argVersion, 1u);
    EXPECT_EQ(broadcast.code, 3u);
    EXPECT_EQ(broadcast.argSize, sizeof(void*) == 4 ? 16u : sizeof(IoctlRequest) - 12);
    EXPECT_EQ(broadcast.payloadLength, 5u);
    IoctlReply ioctlReply;
    next(ioctlReply);
    EXPECT_EQ(ioctlReply.size, 28u);
    EXPECT_EQ(ioctlReply.code, 2u);
    EXPECT_EQ(ioctlReply.nestedSize, 8u);
    EXPECT_EQ(ioctlReply.nestedVersion, 1u);
    EXPECT_EQ(at, cxx.data() + bytes);
}

// The entry names in the lookup order, as the C99 build of the list gives
// them; none past the eighth.
TEST(PluginHeader, EntryListInLookupOrder) {
    const char* const documented[] = {"Load", "Unload", "Open", "Close",
                                      "Read", "Write",  "Seek", "IOCTL"};
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(zt_entry_name_c99(i), documented[i]) << i;
    EXPECT_EQ(zt_entry_name_c99(8), nullptr);
    EXPECT_EQ(zt_entry_name_c99(-1), nullptr);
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
