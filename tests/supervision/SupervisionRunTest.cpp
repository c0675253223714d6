// Supervision seen by plugins of the real core: status and settings documents, throttling.
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/Sanitizers.h"
#include "events/PayloadPool.h"
#include "host/Scripted.h"
#include "support/CoreFixture.h"
#include "support/Isolation.h"
#include "support/Zovtar.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

// Checks status and settings documents and heap throttling from a plugin's side, by running the
// built binary in a throwaway install with scripted plugins. AddScripted puts a plugin and its
// script into the tree, and RunCore runs the binary until a condition on the journal holds.
// Broadcasts and Texts then decode what a plugin received. The run.reached assertion has to come
// before the documents are indexed, because only the awaited condition vouches for their presence.
// One test uses CoreFixture instead and reads the core's queue directly in the test process.
const char kStatusHead[] =
    "<?xml ?><Ulvo Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"7.8.2.98464\" "
    "ID=\"-2147483648\"><Plugin Filename=\"Zovtar\" Opened=\"1\" OpenCode=\"0\" ID=\"-2147483648\" "
    "/>";
// Closes the Module that kStatusHead leaves open, so plugin rows can be put between the two.
// Joined directly, they form the complete document of a core without plugins.
const char kStatusTail[] = "</Module></Modules></Ulvo>";

// Documents a plugin received through IOCTL code 2, in order.
std::vector<std::string> Broadcasts(const Journal& j, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& line : j.OfCode(name, 2)) out.push_back(zt::Unhex(line.Get("data")));
    return out;
}

// Decodes the payloads of the core's own events among a plugin's Write calls, in order. The source
// 0x80000000 is the ID that documents print as -2147483648, so events posted by plugins are left
// out. Notices and memory documents come back mixed in one list.
std::vector<std::string> Texts(const Journal& j, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& line : j.Of(name, "Write"))
        if (line.Number("source") == 0x80000000LL) out.push_back(zt::Unhex(line.Get("data")));
    return out;
}

using StatusDocument = CoreFixture;

// The event stays in the queue until Taken fetches it, so exactly one event shows that
// PublishStatus posts the document once and nothing else.
TEST_F(StatusDocument, WithoutPluginsListsTheCoreAlone) {
    EXPECT_TRUE(m_core->PublishStatus());
    auto events = Taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.categories, 0x100u);
    EXPECT_EQ(events[0].event.code, 0x01000010u);
    EXPECT_EQ(events[0].payload, std::string(kStatusHead) + kStatusTail);
}

// Each test gets its own fixture object and so its own install. The tree is a member and is
// therefore built before SetUp checks the isolation.
class Supervision : public ::testing::Test {
protected:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }
    zt::InstallTree tree;
};

TEST_F(Supervision, StatusDocumentListsEveryPluginInListOrder) {
    AddScripted(tree, "first", "id 0x00060000\n");
    AddScripted(tree, "five", "id 0x50\non Open : return value=5\n");
    AddScripted(tree, "slow", "id 0x60\non Load : sleep ms=1500\n");
    AddScripted(tree, "negative", "id 0x90000000\n");
    // Until "five" heard the status document and "first" the settings
    // document after it, which the scheduler posts once the status is out.
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) {
        return !j.OfCode("five", 2).empty() && Broadcasts(j, "first").size() >= 2;
    });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    const std::string status = Broadcasts(run.journal, "five").front();
    std::vector<std::string> list = run.journal.Order("Open");
    ASSERT_EQ(list.front(), "first");
    const std::map<std::string, std::string> rows = {
        {"first", "OpenCode=\"0\" LoadTime=\"\\d+\" OpenTime=\"\\d+\" ID=\"393216\""},
        {"five", "OpenCode=\"5\" LoadTime=\"\\d+\" OpenTime=\"\\d+\" ID=\"80\""},
        {"slow", "OpenCode=\"0\" LoadTime=\"(1[5-9]\\d\\d)\" OpenTime=\"\\d+\" ID=\"96\""},
        {"negative", "OpenCode=\"0\" LoadTime=\"\\d+\" OpenTime=\"\\d+\" ID=\"-1879048192\""}};
    std::string pattern = std::string(kStatusHead) + "";
    for (const std::string& name : list)
        pattern += "<Plugin Filename=\"" + name + ".so\" Opened=\"1\" " + rows.at(name) + " />";
    pattern += kStatusTail;
    // Escape the fixed text's regex characters except the groups written above.
    std::string escaped;
    for (char c : pattern) {
        if (c == '?' || c == '.') escaped += '\\';
        escaped += c;
    }
    EXPECT_TRUE(std::regex_match(status, std::regex(escaped))) << status;
    // The document is the first thing every plugin hears, before the settings.
    auto heard = Broadcasts(run.journal, "first");
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], status);
    EXPECT_NE(heard[1].find("<Memory ID=\"-2147483648\" Throttling=\"1\" />"), std::string::npos);
}

TEST_F(Supervision, StatusNamesTheExecutableAloneWhenStartedByARelativePath) {
    AddScripted(tree, "L", "id 0x70\n");
    zt::RunOptions options = zt::Options(tree);
    options.argv0 = "./Zovtar";  // taken against the current directory
    options.cwd = tree.Dir();
    zt::CoreRun run =
        zt::RunCore(tree, options, [](const Journal& j) { return !j.OfCode("L", 2).empty(); });
    ASSERT_TRUE(run.reached) << run.stderrText;
    const std::string status = Broadcasts(run.journal, "L").front();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix holds the bare file name, so a leading ./ in Filename would fail it.
    EXPECT_EQ(status.rfind(kStatusHead, 0), 0u) << status;
}

TEST_F(Supervision, ReadOnlyDirectoryKeepsThrottlingEnabled) {
    AddScripted(tree, "L", "id 0x70\n");
    // The journal must exist before the directory becomes read-only, because a bind mount needs an
    // existing target and none could be created afterwards.
    std::ofstream(tree.Path("journal")).close();
    // The process id keeps test processes running at the same time from sharing one journal.
    const std::string outside = "/tmp/zovtar-journal-" + std::to_string(getpid());
    std::ofstream(outside).close();
    {
        zt::ReadOnlyMount readOnly(tree.Dir());
        // The plugin's journal stays writable: a file of its own mounted over it.
        ASSERT_EQ(mount(outside.c_str(), tree.Path("journal").c_str(), nullptr, MS_BIND, nullptr),
                  0);
        zt::CoreRun run =
            zt::RunCore(tree, [](const Journal& j) { return j.OfCode("L", 2).size() >= 2; });
        // Unmounted before the assertions that may leave the test early, so that a failed run does
        // not keep the mount on the journal.
        EXPECT_EQ(umount2(tree.Path("journal").c_str(), MNT_DETACH), 0);
        ASSERT_TRUE(run.reached) << run.journal.Text();
        EXPECT_EQ(run.status, Exited(0));
        EXPECT_FALSE(std::filesystem::exists(tree.Path("core.xml")));
        // Index 1 is the settings document, which follows the status document. The run waited for
        // two broadcasts, so it is there.
        EXPECT_EQ(
            Broadcasts(run.journal, "L")[1],
            "<?xml ?><Ulvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Ulvo>");
    }
    std::filesystem::remove(outside);
}

// The script waits 1500 ms before it sets the flag that ends the run. That is longer than the
// one-second measuring interval, so a memory document would have had time to arrive.
TEST_F(Supervision, DisabledThrottlingPostsNoMemoryDocument) {
    std::ofstream(tree.Path("core.xml")) << "<Ulvo><Memory Throttling=\"0\"/></Ulvo>";
    AddScripted(tree, "M",
                "id 0x70\nwriteEvents 1\nmask2 0x02000010\n"
                "on Open thread after=1500 : set flag=waited\n");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return j.Has("M", "Set"); });
    ASSERT_TRUE(run.reached);
    EXPECT_EQ(Broadcasts(run.journal, "M")[1],
              "<?xml ?><Ulvo Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /></Ulvo>");
    EXPECT_TRUE(Texts(run.journal, "M").empty());
}

TEST_F(Supervision, LargeHeapThrottlesVideoUntilItShrinks) {
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
    GTEST_SKIP() << "sanitizer allocators do not report to mallinfo";
#endif
    AddScripted(
        tree, "M",
        "id 0x70\nwriteEvents 1\nmask2 0x02000010\nmask6 0x02000002\n"
        "on Open thread after=300 : post cat=0x001 code=0x01000001 start=1 text=a tag=before ; "
        "alloc mib=200 ; wait flag=never timeout=2500 ; "
        "post cat=0x001 code=0x01000001 text=b tag=during ; "
        "post cat=0x001 code=0x01000001 start=1 text=c tag=restart ; "
        "free ; wait flag=never timeout=2500 ; "
        "post cat=0x001 code=0x01000001 text=d tag=after ; "
        "post cat=0x001 code=0x01000001 start=1 text=e tag=again ; set flag=done\n");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return j.Has("M", "Set"); });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    std::map<std::string, std::string> status;
    for (const auto& line : run.journal.Of("M", "Post"))
        status[line.Get("tag")] = line.Get("status");
    EXPECT_EQ(status["before"], "0");
    EXPECT_EQ(status["during"], "5");
    EXPECT_EQ(status["restart"], "5");
    EXPECT_EQ(status["after"], "3") << "throttling ended the stream";
    EXPECT_EQ(status["again"], "0");
    std::vector<std::string> texts = Texts(run.journal, "M");
    ASSERT_GE(texts.size(), 3u) << run.journal.Text();
    std::regex memory(
        "<\\?xml \\?><Ulvo><Memory ID=\"-2147483648\" Throttling=\"([01])\" Time=\"\\d+\" "
        "/></Ulvo>");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(texts[0], m, memory)) << texts[0];
    EXPECT_EQ(m[1], "0");  // the first tick's state
    EXPECT_EQ(texts[1], "available system memory is low, throttling video");
    ASSERT_TRUE(std::regex_match(texts[2], m, memory)) << texts[2];
    EXPECT_EQ(m[1], "1");
}

TEST_F(Supervision, ABurstDeliveredLateGoesBackToMalloc) {
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
    GTEST_SKIP() << "sanitizer allocators do not report to mallinfo";
#endif
    // Four threads of P post 10 000 stream-sized copies each while K holds
    // up the delivery in its first Write, so the whole burst (60 MiB) is in
    // flight at once. Once it is delivered the heap of the process is back
    // near where it was before: the payload caches keep no more than their
    // bound of it.
    AddScripted(tree, "P",
                "id 0x10\n"
                "on Open thread after=100 : heap tag=before ; "
                "stress threads=4 posts=10000 cat=0x002 code=0x1 fill=1316 tag=s ; "
                "set flag=posted ; post cat=0x008 code=0x9 text=drained tag=m\n");
    AddScripted(tree, "K",
                "id 0x30\nwriteEvents 1\nmask1 0x1\nmask3 0x9\nquiet Write\n"
                "on Write code=0x1 nth=1 : wait flag=posted timeout=120000\n"
                "on Write contains=drained : heap tag=after ; set flag=done\n");
    zt::CoreRun run = zt::RunCore(
        tree, [](const Journal& j) { return j.Has("K", "Set") && j.Has("K", "Heap"); },
        std::chrono::milliseconds(180000));
    ASSERT_TRUE(run.reached) << run.journal.Text().substr(0, 4000);
    EXPECT_EQ(run.status, Exited(0)) << run.stderrText;
    auto stress = run.journal.Of("P", "Stress");
    ASSERT_EQ(stress.size(), 1u);
    EXPECT_EQ(stress[0].Get("counts"), "0:40000") << stress[0].raw;
    auto before = run.journal.Of("P", "Heap");
    auto after = run.journal.Of("K", "Heap");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    // Room for the journal's and the plugins' own allocations.
    constexpr long long kSlack = 4ll << 20;
    EXPECT_LE(after[0].Number("inUse"),
              before[0].Number("inUse") + static_cast<long long>(kPayloadCacheBytes) + kSlack)
        << before[0].raw << "\n"
        << after[0].raw;
}

// The heap is measured once a second whatever the wall clock says: one that
// cannot be read (so every call fails where time_t is 32 bits, after 2038)
// or one past 2038. The clock is the binary's alone, preloaded into it
// (tests/support/WallClock.c); the documents carry its second in 32 bits.
struct WallClockCase {
    // Becomes part of the test's name, so only letters, digits and underscores fit.
    const char* name;
    const char* clock;  // ZT_WALL_CLOCK for the binary.
    int32_t start;      // The first document's Time, at the earliest.
};

class WallClock : public Supervision, public ::testing::WithParamInterface<WallClockCase> {};

TEST_P(WallClock, HeapIsStillMeasuredEverySecond) {
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
    GTEST_SKIP() << "sanitizer allocators do not report to mallinfo";
#endif
    AddScripted(
        tree, "M",
        "id 0x70\nwriteEvents 1\nmask2 0x02000010\nmask6 0x02000002\n"
        "on Open thread after=1500 : alloc mib=200 ; wait flag=never timeout=2500 ; "
        "post cat=0x001 code=0x01000001 start=1 text=b tag=during ; free ; set flag=done\n");
    zt::RunOptions options = zt::Options(tree);
    options.preload = zt::RequiredEnv("ZOVTAR_WALL_CLOCK");
    options.env = {{"ZT_WALL_CLOCK", GetParam().clock}};
    zt::CoreRun run =
        zt::RunCore(tree, options, [](const Journal& j) { return j.Has("M", "Set"); });
    ASSERT_TRUE(run.reached) << run.journal.Text() << run.stderrText;
    EXPECT_EQ(run.status, Exited(0)) << run.stderrText;
    const auto posts = run.journal.Of("M", "Post");
    ASSERT_EQ(posts.size(), 1u) << run.journal.Text();
    EXPECT_EQ(posts[0].Get("status"), "5") << "the large heap was never measured";

    std::vector<std::string> texts = Texts(run.journal, "M");
    ASSERT_GE(texts.size(), 3u) << run.journal.Text();
    std::regex memory(
        "<\\?xml \\?><Ulvo><Memory ID=\"-2147483648\" Throttling=\"([01])\" "
        "Time=\"(-?\\d+)\" /></Ulvo>");
    std::smatch first, episode;
    ASSERT_TRUE(std::regex_match(texts[0], first, memory)) << texts[0];
    EXPECT_EQ(texts[1], "available system memory is low, throttling video");
    ASSERT_TRUE(std::regex_match(texts[2], episode, memory)) << texts[2];
    EXPECT_EQ(first[1], "0");
    EXPECT_EQ(episode[1], "1");
    // Seconds after the clock's start, in 32-bit arithmetic.
    auto since = [&](const std::string& time) {
        return static_cast<int32_t>(static_cast<uint32_t>(std::stoll(time)) -
                                    static_cast<uint32_t>(GetParam().start));
    };
    EXPECT_GE(since(first[2]), 0) << texts[0];
    EXPECT_LT(since(first[2]), 120) << texts[0];
    EXPECT_GT(since(episode[2]), since(first[2])) << texts[2];
    EXPECT_LT(since(episode[2]), 120) << texts[2];
}

// An unreadable clock starts at -1, the value time() returns on failure. For 2100 the start is
// 4102444800 - 4294967296 = -192522496.
INSTANTIATE_TEST_SUITE_P(Clocks, WallClock,
                         ::testing::Values(WallClockCase{"CannotBeRead", "fail", -1},
                                           // 2100-01-01 00:00:00 UTC.
                                           WallClockCase{"PastTheYear2038", "4102444800",
                                                         -192522496}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
