// The blocks each entry point receives from the real core, byte for byte, and shutdown order.
#include <string.h>

#include <gtest/gtest.h>

#include "host/Scripted.h"
#include "plugin/zovtar_plugin.h"
#include "support/Isolation.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Hex;
using zt::Journal;

// Runs the real core on scripted plugins and judges it by the journal they leave. Each test adds
// plugins to its tree, and RunCore takes a condition that says when the run has shown enough; the
// journal it returns also holds the shutdown, so Close, Unload and Detach are checked afterwards.
// Blocks are compared as hex text: the expected one is built here and passed through Hex, as Blank
// does for a block in which only size and version are set.
template <class Block>
std::string Blank(uint32_t version) {
    Block block;
    // Clears padding as well as members; Hex takes all sizeof block bytes, so a stray byte would
    // break the comparison.
    memset(&block, 0, sizeof block);
    block.size = sizeof block;
    block.version = version;
    return Hex(&block, sizeof block);
}

class Interface : public ::testing::Test {
protected:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }
    zt::InstallTree tree;
};

TEST_F(Interface, EveryEntryGetsItsBlocksFilledByTheCore) {
    AddScripted(tree, "P", "id 0x44\nstartupIoctl 1\nreadEvents 1\n");
    // Read and IOCTL come from workers, so the run waits for both rather than relying on their
    // order.
    zt::CoreRun run = zt::RunCore(
        tree, [](const Journal& j) { return j.Has("P", "Read") && j.Has("P", "IOCTL"); });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    ASSERT_EQ(run.status, Exited(0));
    const Journal& j = run.journal;

    auto load = j.Of("P", "Load");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load[0].Number("reqSize"), static_cast<long long>(sizeof(HostDescriptor)));
    EXPECT_EQ(load[0].Number("reqVersion"), 3);
    EXPECT_EQ(load[0].Get("coreIsExported"), "1");
    EXPECT_EQ(load[0].Get("postEventIsExported"), "1");
    EXPECT_EQ(load[0].Get("mainThread"), "1");
    // The script gives id 0x44, yet the expected reply is blank: the block is recorded as the core
    // hands it over, before Load fills it in.
    EXPECT_EQ(load[0].Get("reply"), Blank<PluginDescriptor>(1));

    auto open = j.Of("P", "Open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].Get("req"), Blank<OpenRequest>(1));
    EXPECT_EQ(open[0].Get("reply"), Blank<OpenReply>(1));
    EXPECT_EQ(open[0].Get("mainThread"), "1");

    IoctlRequest ioctl;
    memset(&ioctl, 0, sizeof ioctl);
    ioctl.size = sizeof ioctl;
    ioctl.version = 1;
    ioctl.code = 1;
    ioctl.argSize = 8;
    ioctl.argVersion = 1;
    IoctlReply ioctlReply{sizeof(IoctlReply), 1, 1, 0, 0, 8, 1};
    // Counted by code, as broadcasts reach the same entry under other codes.
    auto ioctls = j.OfCode("P", 1);
    ASSERT_EQ(ioctls.size(), 1u);
    EXPECT_EQ(ioctls[0].Get("req"), Hex(&ioctl, sizeof ioctl));
    EXPECT_EQ(ioctls[0].Get("reply"), Hex(&ioctlReply, sizeof ioctlReply));

    ReadRequest read;
    memset(&read, 0, sizeof read);
    read.size = sizeof read;
    read.version = 1;
    // requestId and payload stay zero, since this Read answers no posted request.
    read.onWorker = 1;
    auto reads = j.Of("P", "Read");
    ASSERT_EQ(reads.size(), 1u) << "one start-up Read";
    EXPECT_EQ(reads[0].Get("req"), Hex(&read, sizeof read));
    EXPECT_EQ(reads[0].Get("reply"), Blank<ReadReply>(1));
    EXPECT_EQ(reads[0].Get("mainThread"), "0");

    auto close = j.Of("P", "Close");
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].Get("req"), Blank<CloseRequest>(1));
    EXPECT_EQ(close[0].Get("reply"), Blank<CloseReply>(1));
    auto unload = j.Of("P", "Unload");
    ASSERT_EQ(unload.size(), 1u);
    EXPECT_EQ(unload[0].Get("req"), Blank<UnloadRequest>(1));
    EXPECT_EQ(unload[0].Get("reply"), Blank<UnloadReply>(1));

    EXPECT_FALSE(j.Has("P", "Seek"));
    EXPECT_LT(j.IndexOf("P", "Unload"), j.IndexOf("P", "Detach"));
}

TEST_F(Interface, MissingEntriesAreNeverCalled) {
    // Only Load: accepted, asked for workers it cannot serve, never called again.
    AddScripted(tree, "bare",
                "id 0x66\nstartupIoctl 1\nreadEvents 1\nwriteEvents 1\nmask6 0xFFFFFFFF\n",
                "zt_test_loadonly.so");
    // bare has no Open to wait for, so the Open of this second plugin shows that loading is over.
    AddScripted(tree, "other", "id 0x67\n", "zt_test_noseek.so");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return j.Has("other", "Open"); });
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    EXPECT_EQ(run.journal.Of("bare", "Load").size(), 1u);
    EXPECT_TRUE(run.journal.Has("bare", "Detach"));
    EXPECT_TRUE(run.journal.Has("other", "Unload"));
}

struct Keyed {
    const char* name;
    uint32_t key;
};

// The key is what the script sets as mask5. Compared unsigned, 0x80000001 is the largest and TOP
// goes first; as a signed 32-bit number it would be negative and go last. The rest follow as 0x30,
// 0x20, 0x10.
TEST_F(Interface, ShutdownClosesAllThenUnloadsByDescendingUnsignedKey) {
    const Keyed plugins[] = {{"P1", 0x10}, {"P2", 0x30}, {"P3", 0x20}, {"TOP", 0x80000001}};
    for (const Keyed& p : plugins) {
        std::string script = "mask5 " + std::to_string(p.key) + "\n";
        // P3 stays in both expected orders: a nonzero result from Close neither ends the pass nor
        // spares the plugin its Unload.
        if (std::string(p.name) == "P3") script += "on Close : return value=-7\n";
        AddScripted(tree, p.name, script);
    }
    zt::CoreRun run =
        zt::RunCore(tree, [](const Journal& j) { return j.Order("Open").size() == 4; });
    ASSERT_EQ(run.status, Exited(0));
    const std::vector<std::string> order = {"TOP", "P2", "P3", "P1"};
    EXPECT_EQ(run.journal.Order("Close"), order);
    EXPECT_EQ(run.journal.Order("Unload"), order);
    int lastClose = 0, firstUnload = 1 << 30;
    for (size_t i = 0; i < run.journal.Lines().size(); ++i) {
        const auto& kind = run.journal.Lines()[i].kind;
        if (kind == "Close") lastClose = static_cast<int>(i);
        if (kind == "Unload") firstUnload = std::min(firstUnload, static_cast<int>(i));
    }
    // The order lists above would also match if each plugin were unloaded right after its own
    // Close; this rules that out.
    EXPECT_LT(lastClose, firstUnload);
}

TEST_F(Interface, UnloadWaitsForWorkersStillInsideThePlugin) {
    // The start-up IOCTL runs until the plugin is unloaded (its sleep ends
    // early then); the library must stay mapped until the call has returned.
    AddScripted(tree, "busy",
                "id 0x77\nunloadWait 0\npin 0\nstartupIoctl 1\non Ioctl1 : sleep ms=20000\n");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return j.Has("busy", "IOCTL"); });
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    const Journal& j = run.journal;
    int returned = -1;
    for (size_t i = 0; i < j.Lines().size(); ++i)
        if (j.Lines()[i].kind == "Return" && j.Lines()[i].Get("entry") == "IOCTL")
            returned = static_cast<int>(i);
    // An index of -1, no Return record, would satisfy the last comparison below without any
    // return.
    ASSERT_GE(returned, 0) << j.Text();
    EXPECT_FALSE(j.Has("busy", "Pinned"));
    EXPECT_LT(j.IndexOf("busy", "Unload"), returned);
    EXPECT_LT(returned, j.IndexOf("busy", "Detach")) << j.Text();
}

}  // namespace
