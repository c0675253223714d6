// Routing of queued events to the plugins of the real core: Write, IOCTL codes 2 and 3, order,
// blocks.
#include <string.h>

#include <gtest/gtest.h>

#include "host/Scripted.h"
#include "plugin/zovtar_plugin.h"
#include "support/Isolation.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

// Writes scripted plugins into an install tree, runs the core over them until a condition on the
// journal holds, and checks the journal's lines. Posters act from their Open script; Write and
// IOCTL lines then show who received which event and in what order. Where list order matters, the
// expectation is built from the order of the Open lines, so no fixed plugin order is assumed. The
// condition given to RunCore must cover the last event the checks depend on.
class Delivery : public ::testing::Test {
protected:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }

    // Names of plugins that received the event with `code`, by entry ("Write", "IOCTL2", "IOCTL3").
    static std::vector<std::string> Receivers(const Journal& j, uint32_t code) {
        std::vector<std::string> out;
        for (const auto& line : j.Lines()) {
            if (line.kind == "Write" && line.Number("code") == code)
                out.push_back(line.name + ":Write");
            // The code of an IOCTL line is that of the call, not of the event, so the event is
            // recognised by its payload, which holds the code in decimal: for 0x11 the data must
            // be "m17".
            if (line.kind == "IOCTL" && line.Number("code") >= 2 &&
                zt::Unhex(line.Get("data")) == "m" + std::to_string(code))
                out.push_back(line.name + ":IOCTL" + line.Get("code"));
        }
        return out;
    }
    // The framework makes a new fixture object for each test, so plugins added by one test are not
    // in the tree of the next.
    zt::InstallTree tree;
};

// Plugin S posts events with payload "m<code>"; the others subscribe in different ways.
TEST_F(Delivery, BroadcastBitsChooseIoctlCodesAndMasksChooseWrite) {
    // All four category values contain 0x002, the bit that mask1 belongs to. N and U each differ
    // from W in one setting, writeEvents or mask1, so a wrong receiver shows which of the two was
    // ignored.
    AddScripted(tree, "S",
                "id 0x100\nwriteEvents 1\nmask1 0xFFFFFFFF\n"
                "on Open thread after=300 : post cat=0x102 code=0x11 text=m17 ; "
                "post cat=0x802 code=0x12 text=m18 ; post cat=0x902 code=0x13 text=m19 ; "
                "post cat=0x002 code=0x14 text=m20 ; set flag=posted\n");
    AddScripted(tree, "W", "id 0x200\nwriteEvents 1\nmask1 0xFFFFFFFF\n");
    AddScripted(tree, "N", "id 0x300\nwriteEvents 0\nmask1 0xFFFFFFFF\n");
    AddScripted(tree, "U", "id 0x400\nwriteEvents 1\nmask1 0x0\n");
    // The first three events reach W by IOCTL, so its first Write is for 0x14, the last one
    // posted. Waiting only for S's flag would show that the events were posted, not that they were
    // delivered.
    zt::CoreRun run = zt::RunCore(
        tree, [](const Journal& j) { return j.Has("S", "Set") && !j.Of("W", "Write").empty(); });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    ASSERT_EQ(run.status, Exited(0));
    std::vector<std::string> list = run.journal.Order("Open");
    ASSERT_EQ(list.size(), 4u);
    // Expected receivers in the order the plugins were opened, less the exceptions; comparing
    // whole lists checks order, omissions and duplicates together.
    auto inList = [&](const std::string& entry, std::vector<std::string> except = {}) {
        std::vector<std::string> out;
        for (const auto& name : list)
            if (std::find(except.begin(), except.end(), name) == except.end())
                out.push_back(name + ":" + entry);
        return out;
    };
    // 0x100: IOCTL 2 to every plugin but the source; the source gets Write by its masks.
    std::vector<std::string> expected17;
    for (const auto& name : list) expected17.push_back(name == "S" ? "S:Write" : name + ":IOCTL2");
    EXPECT_EQ(Receivers(run.journal, 0x11), expected17);
    // 0x800: IOCTL 3 to everyone, the source included, whatever the masks.
    EXPECT_EQ(Receivers(run.journal, 0x12), inList("IOCTL3"));
    // Both: code 2 to the others, code 3 to the source.
    std::vector<std::string> expected19;
    for (const auto& name : list)
        expected19.push_back(name + (name == "S" ? ":IOCTL3" : ":IOCTL2"));
    EXPECT_EQ(Receivers(run.journal, 0x13), expected19);
    // Neither: Write to subscribers with writeEvents, in list order.
    EXPECT_EQ(Receivers(run.journal, 0x14), inList("Write", {"N", "U"}));
    EXPECT_FALSE(run.journal.Has("N", "Write"));
}

TEST_F(Delivery, MatchUsesTheDeliveryFormOfTheCode) {
    AddScripted(tree, "S",
                "id 0x100\n"
                "on Open thread after=200 : post cat=0x004 code=0x01000010 text=doc ; "
                "post cat=0x040 code=0x01000002 text=txt ; set flag=posted\n");
    // The posted codes carry 0x01000000, yet the masks that have to match carry 0x02000000, so
    // comparing a mask with the code as posted is not enough.
    AddScripted(tree, "Yes", "id 0x200\nwriteEvents 1\nmask2 0x02000010\nmask6 0x02000002\n");
    // Each mask agrees in one part only. 0x00800010 shares the low bit 0x10 with the first code
    // but has another high part; 0x02000000 has the high part that works for Yes but lacks the low
    // bit 0x2. Neither may match.
    AddScripted(tree, "No", "id 0x300\nwriteEvents 1\nmask2 0x00800010\nmask6 0x02000000\n");
    auto fromS = [](const Journal& j, const std::string& name) {
        std::vector<std::string> codes;
        for (const auto& line : j.Of(name, "Write"))
            if (line.Number("source") == 0x100) codes.push_back(line.Get("code"));
        return codes;
    };
    zt::CoreRun run =
        zt::RunCore(tree, [&](const Journal& j) { return fromS(j, "Yes").size() == 2; });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    EXPECT_EQ(fromS(run.journal, "No"), std::vector<std::string>{}) << run.journal.Text();
}

TEST_F(Delivery, WriteBlockCarriesTheEventAndItsParamsUnchanged) {
    std::string params;
    for (int i = 0; i < PLUGIN_EVENT_PARAMS; ++i) {
        char byte[3];
        // The bytes run 03, 0a, 11 and so on. As 7 is odd, no value returns within 256 bytes, so a
        // shifted, swapped or cut block shows up in the comparison.
        snprintf(byte, sizeof byte, "%02x", (i * 7 + 3) & 0xFF);
        params += byte;
    }
    AddScripted(
        tree, "S",
        "id 0x100\non Open thread after=200 : post cat=0x002 code=0x42 req=0 text=abc params=" +
            params + "\n");
    AddScripted(tree, "R", "id 0x200\nwriteEvents 1\nmask1 0x42\n");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return j.Has("R", "Write"); });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    auto writes = run.journal.Of("R", "Write");
    ASSERT_EQ(writes.size(), 1u);
    const auto& w = writes[0];
    EXPECT_EQ(w.Get("params"), params);
    EXPECT_EQ(w.Number("reqSize"), static_cast<long long>(sizeof(WriteRequest)));
    EXPECT_EQ(w.Number("replySize"), static_cast<long long>(sizeof(WriteReply)));
    const std::string req = zt::Unhex(w.Get("req"));
    // The size is asserted first because the memcpy below reads a whole WriteRequest from this
    // string.
    ASSERT_EQ(req.size(), sizeof(WriteRequest));
    WriteRequest block;
    memcpy(&block, req.data(), sizeof block);
    EXPECT_EQ(block.version, 1u);
    EXPECT_EQ(block.reserved8, 0u);
    EXPECT_EQ(block.onWorker, 0);
    // The length of "abc", without a terminating zero.
    EXPECT_EQ(block.payloadLength, 3u);
    EXPECT_EQ(block.source, 0x100u);
    EXPECT_EQ(block.categories, 0x002u);
    EXPECT_EQ(block.code, 0x42u);
    EXPECT_EQ(zt::Hex(block.params, sizeof block.params), params);
    EXPECT_EQ(zt::Unhex(w.Get("data")), "abc");
    // The reply block is compared as raw bytes: its own size, then 1, then zeros in the remaining
    // fields.
    WriteReply reply{sizeof(WriteReply), 1, 0, 0, 0, 0};
    EXPECT_EQ(w.Get("reply"), zt::Hex(&reply, sizeof reply));
}

TEST_F(Delivery, EachEventReachesEveryPluginInListOrderBeforeTheNext) {
    // Two posters interleave through one queue.
    AddScripted(tree, "A",
                "id 0x100\non Open thread after=200 : post cat=0x002 code=0x1 fill=4 repeat=50 "
                "journal=each tag=a\n");
    AddScripted(tree, "B",
                "id 0x101\non Open thread after=200 : post cat=0x002 code=0x2 fill=4 repeat=50 "
                "journal=each tag=b\n");
    for (const char* name : {"R1", "R2", "R3"})
        AddScripted(tree, name, std::string("writeEvents 1\nmask1 0x3\n"));
    // Two posters with 50 events each make 100 Writes for each of the three receivers, whose mask
    // 0x3 covers both codes, 0x1 and 0x2.
    zt::CoreRun run =
        zt::RunCore(tree, [](const Journal& j) { return j.Of("R3", "Write").size() == 100; });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    std::vector<std::string> list = run.journal.Order("Open");
    std::vector<std::string> receivers;
    for (const auto& line : run.journal.Lines())
        if (line.kind == "Write") receivers.push_back(line.name);
    // Every event is handed to R1, R2, R3 (in list order) before the next.
    std::vector<std::string> listed;
    for (const auto& name : list)
        if (name[0] == 'R') listed.push_back(name);
    // With three receivers, Write number i must belong to entry i % 3 of the list: number 4 to the
    // second receiver. A plugin skipped or served twice shifts all that follow, so the first
    // mismatch ends the test.
    for (size_t i = 0; i < receivers.size(); ++i) ASSERT_EQ(receivers[i], listed[i % 3]) << i;
    EXPECT_EQ(run.journal.Of("R1", "Write").size(), 100u);
}

TEST_F(Delivery, EventsOfOnePosterArriveInTheOrderPosted) {
    // Both posters use the same code, so the payload's letter and number tell the events apart.
    std::string a = "id 0x100\non Open thread after=200 :",
                b = "id 0x101\non Open thread after=200 :";
    for (int i = 1; i <= 8; ++i) {
        a += std::string(i > 1 ? " ;" : "") + " post cat=0x002 code=0x1 text=a" + std::to_string(i);
        b += std::string(i > 1 ? " ;" : "") + " post cat=0x002 code=0x1 text=b" + std::to_string(i);
    }
    AddScripted(tree, "A", a + "\n");
    AddScripted(tree, "B", b + "\n");
    AddScripted(tree, "R", "id 0x200\nwriteEvents 1\nmask1 0x1\n");
    zt::CoreRun run =
        zt::RunCore(tree, [](const Journal& j) { return j.Of("R", "Write").size() == 16; });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    std::string fromA, fromB;
    for (const auto& line : run.journal.Of("R", "Write")) {
        const std::string text = zt::Unhex(line.Get("data"));
        (text[0] == 'a' ? fromA : fromB) += text;
    }
    // The joined text also reveals a lost or repeated event, which the total of 16 alone would
    // not: one lost and another doubled still make 16.
    EXPECT_EQ(fromA, "a1a2a3a4a5a6a7a8");
    EXPECT_EQ(fromB, "b1b2b3b4b5b6b7b8");
}

}  // namespace
