// Read workers of requests through the real core: their stack, and requests
// for which no worker can be had, with room for every worker and with little.
//
// Q's eight threads post 500 requests each; R takes every one, and each of
// its Reads takes 5 s, so that the workers are alive at once. On the 32-bit target 4000 stacks of
// the system's default size (8 MiB) do not fit in the address space: the room the workers have is
// what the test is about. Every request must either be accepted and get
// exactly one Read, or be refused (the poster learns it) with a record in
// the log naming the plugin and the request.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/Sanitizers.h"
#include "host/Scripted.h"
#include "support/Isolation.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

constexpr int kPosters = 8;
constexpr int kPostsEach = 500;
// A worker's stack, as the plugin header documents it. The C library may
// hand a new thread a cached stack of a thread that ended, up to four times
// the size asked for; never a smaller one.
constexpr long kWorkerStackKib = 256;
constexpr long kCachedStackKib = 4 * kWorkerStackKib;

struct RoomRow {
    const char* name;
    // Address space left to the process while the requests are posted, in
    // MiB; 0: as it comes (the 32-bit target's whole address space).
    int roomMib;
    // Every request gets its Read (the room holds every worker).
    bool everyRead;
};

class ReadWorkers : public ::testing::TestWithParam<RoomRow> {
protected:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }
    zt::InstallTree tree;
};

// Counts of one status in a Stress line's "counts=0:3990,-1:10".
long StatusCount(const zt::JournalLine& stress, const std::string& status) {
    const std::string counts = "," + stress.Get("counts") + ",";
    const std::string key = "," + status + ":";
    const size_t at = counts.find(key);
    return at == std::string::npos ? 0 : std::stol(counts.substr(at + key.size()));
}

// The requests that the log says R got no Read for: each record counts
// those since the one before and names the first of them.
long LoggedLosses(const std::string& log) {
    long lost = 0;
    static const std::regex kRecord(
        R"(plugin R\.so: no Read for (\d+) requests? \(the first: request 7\): [^\n]*refused with status -1)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), kRecord);
         it != std::sregex_iterator(); ++it)
        lost += std::stol((*it)[1].str());
    return lost;
}

TEST_P(ReadWorkers, EveryRequestGetsItsReadOrItsPosterLearnsWhy) {
    const RoomRow& row = GetParam();
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
    if (row.roomMib)
        GTEST_SKIP() << "the sanitizer's runtime maps memory of its own for every thread and "
                        "aborts when it cannot: a process short of address space cannot run here";
#endif
    if (row.roomMib && zt::UnderEmulator())
        GTEST_SKIP() << "under qemu-user the little room is the address space mapped away, and "
                        "hundreds of emulated threads refused and waiting take minutes on a loaded "
                        "machine: the refusals are judged on the native build, every worker here";
    const std::string room = std::to_string(row.roomMib);
    const std::string stress = "stress threads=" + std::to_string(kPosters) +
                               " posts=" + std::to_string(kPostsEach) +
                               " src=0 req=7 cat=0x002 code=0x5 tag=rq";
    AddScripted(
        tree, "Q",
        "id 0x10\non Open thread after=200 : " +
            (row.roomMib ? "room mib=" + room + " tag=little ; " + stress + " ; room mib=0 tag=all"
                         : stress) +
            " ; set flag=posted\n");
    // With little room every Read stays until all the requests are posted,
    // so the workers outnumber what the room holds however slowly the posts
    // come (an emulator under load); with room, each takes 5 s.
    AddScripted(tree, "R",
                std::string("id 0x20\nreadEvents 1\nmask1 0x5\n") +
                    (row.roomMib ? "on Read req=7 : wait flag=posted timeout=60000\n"
                                 : "on Read req=7 : sleep ms=5000\n"));
    zt::CoreRun run = zt::RunCore(
        tree,
        [](const Journal& j) {
            if (!j.Has("Q", "Set")) return false;
            size_t returned = 0;
            for (const auto& line : j.Of("R", "Return"))
                if (line.Get("entry") == "Read") ++returned;
            return returned == j.Of("R", "Read").size();
        },
        std::chrono::milliseconds(180000));
    const Journal& j = run.journal;
    ASSERT_TRUE(run.reached) << run.stderrText << j.Text().substr(0, 4000);
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    if (row.roomMib) {
        const auto rooms = j.Of("Q", "Room");
        ASSERT_EQ(rooms.size(), 2u) << j.Text().substr(0, 4000);
        ASSERT_EQ(rooms[0].Get("ok"), "1") << "no way to leave the process little address space "
                                              "here: "
                                           << rooms[0].raw;
    }

    const auto stressLines = j.Of("Q", "Stress");
    ASSERT_EQ(stressLines.size(), 1u) << j.Text().substr(0, 4000);
    const zt::JournalLine& posted = stressLines[0];
    ASSERT_EQ(posted.Number("count"), kPosters * kPostsEach) << posted.raw;
    const long accepted = StatusCount(posted, "0");
    const long refused = StatusCount(posted, "-1");
    EXPECT_EQ(accepted + refused, kPosters * kPostsEach)
        << "statuses other than accepted and no memory: " << posted.raw;

    // Accepted means a Read: one for each, on a worker of the documented stack.
    long reads = 0;
    std::string otherStack;  // The first Read on a stack of another size.
    for (const auto& read : j.Of("R", "Read")) {
        if (read.Number("requestId") != 7) continue;
        ++reads;
        const long stack = read.Number("stackKib");
        // Short of address space the plugin may not learn its stack's size
        // (-1): pthread_getattr_np allocates. Not known is not another size.
        if (stack == -1 && row.roomMib) continue;
        if ((stack < kWorkerStackKib || stack > kCachedStackKib) && otherStack.empty())
            otherStack = read.raw.substr(0, 400);
    }
    EXPECT_EQ(otherStack, "") << "a worker's stack is not the documented size";
    EXPECT_EQ(reads, accepted) << "requests accepted without a Read: " << posted.raw;
    // Refused means a record naming the plugin and the request, for each.
    EXPECT_EQ(LoggedLosses(run.stderrText), refused) << run.stderrText.substr(0, 4000);

    if (row.everyRead)
        EXPECT_EQ(refused, 0) << "workers of 256 KiB did not all fit: " << posted.raw;
    else
        EXPECT_GT(refused, 0) << "the little room held every worker: nothing was refused";
}

INSTANTIATE_TEST_SUITE_P(Room, ReadWorkers,
                         ::testing::Values(RoomRow{"ForEveryWorker", 0, true},
                                           RoomRow{"ForAFewHundred", 256, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
