// A long run of the real core: millions of events from many posting threads, keep and
// release storms, requests racing cancels and streams that cross their limit, with the
// heap and the resident set sampled along the way.
//
// Events per leg, each run well within two minutes on two loaded cores (the
// plain run of ten million takes about three minutes there, so it runs three):
//   plain build                  3,000,000
//   AddressSanitizer             1,000,000   a copy freed twice or never fails the run:
//                                            the sanitizer halts, or the leak check at
//                                            exit makes the status nonzero
//   ThreadSanitizer, ARM (qemu)    200,000
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <tuple>

#include "base/Sanitizers.h"
#include "host/Scripted.h"
#include "support/Isolation.h"
#include "support/Zovtar.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

#if ZOVTAR_TSAN_BUILD || defined(__arm__)
constexpr long kEvents = 200'000;
#elif ZOVTAR_ASAN_BUILD
constexpr long kEvents = 1'000'000;
#else
constexpr long kEvents = 3'000'000;
#endif
// The sanitizers keep their own heaps (malloc's figures read zero) and
// ASan's quarantine holds freed memory for a while: the figures are shown
// there, judged only in the other builds.
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

long long Count(const zt::JournalLine& line, const std::string& status) {
    const std::string counts = "," + line.Get("counts");
    auto at = counts.find("," + status + ":");
    if (at == std::string::npos) return 0;
    return std::stoll(counts.substr(at + status.size() + 2));
}

// The journal without the lines of Load, Open and their returns.
std::string Progress(const Journal& j) {
    std::string text;
    for (const auto& line : j.Lines())
        if (line.kind != "Load" && line.kind != "Attach" && line.kind != "Return" &&
            line.kind != "Open" && line.kind != "IOCTL")
            text += line.raw + "\n";
    return text.substr(0, 8000);
}

TEST(Soak, MillionsOfEventsLeaveNothingBehind) {
    ZT_REQUIRE_ISOLATION();
    // 8 threads post ordinary events; S posts one stream of its own, a start
    // every 800 posts: 766 admitted after each start, then status 4 once and
    // 3 for the rest until the next start.
    constexpr long kThreads = 8;
    constexpr long kRestart = 800;
    constexpr long kAdmitted = 766;  // stream data admitted after a start
    constexpr long kAhead = 20000;
    // Nine tenths ordinary events, one tenth stream posts.
    const long perThread = kEvents * 9 / 10 / kThreads;
    const long streamPosts = kEvents / 10 / kRestart * kRestart;
    const long ordinary = kThreads * perThread;
    const long streamAdmitted = streamPosts / kRestart * (kAdmitted + 1);
    const long delivered = ordinary + streamAdmitted;
    const long checkpoint = ordinary / 10;  // M samples the heap every tenth of P's events

    zt::InstallTree tree;
    // Each poster copy sees its own events and stays at most kAhead accepted
    // posts ahead of their delivery, so the queue stays bounded and what
    // grows is what the core keeps.
    const std::string ahead = " ahead=" + std::to_string(kAhead);
    for (auto [name, fill, code] : {std::tuple{"PS", 40, 1}, std::tuple{"PL", 1316, 2}})
        AddScripted(tree, name,
                    std::string("id ") + (fill == 40 ? "0x10" : "0x13") +
                        "\nwriteEvents 1\nmask1 " + std::to_string(code) +
                        "\nquiet Write\n"
                        "on Open thread after=100 : stress threads=" +
                        std::to_string(kThreads / 2) + " posts=" + std::to_string(perThread) +
                        ahead + " cat=0x002 code=" + std::to_string(code) +
                        " fill=" + std::to_string(fill) + " tag=p\n");
    AddScripted(tree, "S",
                "id 0x12\nwriteEvents 1\nmask0 0x02000010\nquiet Write\n"
                "on Open thread after=100 : stress threads=1 posts=" +
                    std::to_string(streamPosts) + " restart=" + std::to_string(kRestart) + ahead +
                    " cat=0x001 code=0x01000010 fill=188 tag=stream\n");
    // Requests and cancels of one id race each other; R answers each request
    // with three payloads, each of which waits until the one before is freed.
    const std::string rounds = std::to_string(kEvents / 500);
    AddScripted(tree, "Q",
                "id 0x11\n"
                "on Open thread after=100 : request req=9 cat=0x002 code=0x5 fill=16 repeat=" +
                    rounds +
                    " tag=rq\n"
                    "on Open thread after=100 : cancel req=9 repeat=" +
                    rounds + " tag=cx\n");
    AddScripted(tree, "R",
                "id 0x20\nreadEvents 1\nmask1 0x5\nquiet Read\n"
                "on Read req=9 : post req=request cat=0x008 code=0x9 fill=64 repeat=3 "
                "journal=summary tag=rep\n");
    // K1 keeps and lets go within its Write; K2 keeps everything and lets a
    // thousand go at once; K3 counts what was delivered.
    const std::string masks = "mask0 0x02000010\nmask1 0x3\nmask3 0x9\n";
    AddScripted(tree, "K1",
                "id 0x30\nwriteEvents 1\n" + masks +
                    "quiet Write\non Write : keep ; release journal=none tag=k1\n");
    AddScripted(tree, "K2",
                "id 0x31\nwriteEvents 1\n" + masks +
                    "quiet Write\non Write : keep\n"
                    "on Write mod=1000 : release which=kept journal=summary tag=storm\n"
                    "on Close : release which=kept journal=summary tag=k2\n");
    AddScripted(tree, "K3",
                "id 0x32\nwriteEvents 1\nmask0 0x02000010\nmask1 0x3\nquiet Write\n"
                "on Write nth=" +
                    std::to_string(delivered) + " : heap tag=end\n");
    AddScripted(tree, "M",
                "id 0x40\nwriteEvents 1\nmask1 0x3\nquiet Write\non Write mod=" +
                    std::to_string(checkpoint) + " : heap tag=m\n");

    // R's workers wait on their reply slots for as long as the keepers hold
    // the payloads, which can outlast the stall watch's bound: its notices
    // are not what this run looks at, and are left out.
    zt::RunOptions options = zt::Options(tree);
    options.env.emplace_back("ZOVTAR_STALL_NOTICE_SECONDS", "86400");
    zt::CoreRun run = zt::RunCore(
        tree, options,
        [](const Journal& j) {
            return j.Has("PS", "Stress") && j.Has("PL", "Stress") && j.Has("S", "Stress") &&
                   j.Of("Q", "Posts").size() == 2 && j.Has("K3", "Heap");
        },
        std::chrono::milliseconds(240000));
    const Journal& j = run.journal;
    ASSERT_TRUE(run.reached) << Progress(j);
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    // Nothing is logged but the plugin folder's record.
    EXPECT_EQ(std::count(run.stderrText.begin(), run.stderrText.end(), '\n'), 1) << run.stderrText;
    EXPECT_TRUE(run.stderrText.ends_with("plugin folder " + tree.Path("plugins") +
                                         ": 9 loaded, 0 refused\n"))
        << run.stderrText;

    for (const char* name : {"PS", "PL"}) {
        auto stress = j.Of(name, "Stress");
        ASSERT_EQ(stress.size(), 1u) << name;
        EXPECT_EQ(Count(stress[0], "0"), ordinary / 2) << stress[0].raw;
    }
    auto stream = j.Of("S", "Stress");
    ASSERT_EQ(stream.size(), 1u);
    const long restarts = streamPosts / kRestart;
    EXPECT_EQ(Count(stream[0], "0"), streamAdmitted) << stream[0].raw;
    EXPECT_EQ(Count(stream[0], "4"), restarts) << stream[0].raw;
    EXPECT_EQ(Count(stream[0], "3"), restarts * (kRestart - kAdmitted - 2)) << stream[0].raw;
    // Every reply was taken or refused (its request cancelled, or the stop):
    // none of the repliers stayed blocked on its slot.
    for (const auto& line : j.Of("R", "Posts"))
        EXPECT_EQ(Count(line, "0") + Count(line, "1"), 3) << line.raw;
    // Every release of a storm was accepted.
    auto storms = j.Of("K2", "Releases");
    EXPECT_GE(storms.size(), 2u);
    for (const auto& line : storms) EXPECT_EQ(Count(line, "0"), line.Number("count")) << line.raw;
    // Everything accepted was delivered, once, before the stop.
    auto counts = j.Of("K3", "Counts");
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].Number("Write"), delivered) << counts[0].raw;

    // The heap and the resident set at each tenth of P's events, then at the end.
    auto samples = j.Of("M", "Heap");
    auto end = j.Of("K3", "Heap");
    ASSERT_EQ(samples.size(), 10u) << j.Text().substr(0, 4000);
    samples.insert(samples.end(), end.begin(), end.end());
    std::ostringstream curve;
    for (size_t i = 0; i < samples.size(); ++i)
        curve << (i < 10 ? std::to_string((i + 1) * checkpoint) : std::string("end"))
              << " rssKib=" << samples[i].Number("rssKib")
              << " heapInUse=" << samples[i].Number("inUse") << "\n";
    // Judged from the first sample after a million events (a third of the run
    // where it is shorter) to the end.
    size_t first = 0;
    while (first + 1 < samples.size() &&
           static_cast<long>(first + 1) * checkpoint < std::min(1'000'000L, ordinary / 3))
        ++first;
    long long rssMax = 0;
    for (size_t i = first; i < samples.size(); ++i)
        rssMax = std::max(rssMax, samples[i].Number("rssKib"));
    std::cout << "events " << delivered << " delivered, resident set and heap:\n" << curve.str();
    if (!kJudgeMemory) return;
    // Flat after the first million: what
    // K2 holds (under 1000 copies), the payload caches (4 MiB) and malloc's
    // arenas are reached early; a copy lost per event would be gigabytes.
    EXPECT_LT(rssMax - samples[first].Number("rssKib"), 64 * 1024) << curve.str();
    EXPECT_LT(samples.back().Number("inUse") - samples[first].Number("inUse"), 32ll << 20)
        << curve.str();
}

}  // namespace
