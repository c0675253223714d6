// The core stopped again and again while eight threads of a plugin post and
// workers sleep inside its Read: in the foreground (stdin closed) and as a
// daemon (SIGTERM), alternately.
//
// The plugin neither pins its library nor waits for its calls at Unload
// (pin 0, callWait 0): the workers still inside Read when Unload returns are
// kept safe by the core's wait for them alone. A library released under one
// of them makes the process die in unmapped code (the exit status is not 0),
// or shows as a call running at the library's destructor (Detach running=),
// or as a Read returning after it. Under AddressSanitizer the leak check at
// exit turns a payload copy that nobody freed into a nonzero status.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/Sanitizers.h"
#include "host/Scripted.h"
#include "support/Isolation.h"
#include "support/ZovtarTest.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

#if ZOVTAR_TSAN_BUILD || defined(__arm__)
constexpr int kRuns = 4;
#else
constexpr int kRuns = 10;
#endif
constexpr int kInsideBeforeStop = 4;  // Read calls asleep before the stop comes
constexpr auto kLimit = std::chrono::milliseconds(60000);

// W: six threads post ordinary events, one posts a stream of its own with a
// start every 800 posts, one posts requests that W's own Read takes. The
// posters see their own events and stay at most kAhead posts ahead of their
// delivery: they are still posting when the stop comes (the count is out of
// reach), wait once delivery has ended, and end at Unload. Each Read sleeps
// until Unload ends it; the fourth sets the flag that stops the core. K
// keeps every payload it gets and lets them go in storms; what it holds at
// the stop is the core's to free.
constexpr const char* kPoster =
    "id 0x61\nreadEvents 1\nwriteEvents 1\nmask0 0x02000010\nmask1 0x5\n"
    "pin 0\ncallWait 0\nunloadWait 30000\nquiet Write\nquiet Ioctl2\n"
    "on Open thread : stress threads=6 posts=100000000 ahead=2000 cat=0x002 code=0x1 fill=64 "
    "tag=ev\n"
    "on Open thread : stress threads=1 posts=100000000 ahead=2000 restart=800 cat=0x001 "
    "code=0x01000010 fill=188 tag=st\n"
    "on Open thread : request req=7 cat=0x002 code=0x5 fill=16 repeat=64 every=5 "
    "journal=summary tag=rq\n"
    "on Read req=7 nth=4 : set flag=inside\n"
    "on Read req=7 : sleep ms=60000\n"
    "on Close thread : set flag=closing\n";
constexpr const char* kKeeper =
    "id 0x30\nwriteEvents 1\nmask0 0x02000010\nmask1 0x1\nquiet Write\nquiet Ioctl2\n"
    "on Write : keep\n"
    "on Write mod=500 : release which=kept journal=summary tag=storm\n";

class StopUnderLoad : public zt::ZovtarTest {
protected:
    // Starts the tree's core in the mode asked for, waits for the flag and
    // stops it; the exit status, or nullopt when it did not end in time.
    std::optional<zt::ExitStatus> RunAndStop(const zt::InstallTree& tree, bool daemon,
                                             std::string* output) {
        zt::Process run;
        if (daemon) {
            zt::DaemonStart start = zt::StartDaemon(zt::Options(tree));
            EXPECT_EQ(start.parent, Exited(0)) << start.parentStderr;
            if (!start.daemon) return std::nullopt;
            run = std::move(start.daemon);
        } else {
            run = zt::StartForeground(zt::Options(tree));
            if (!run) return std::nullopt;
        }
        const std::string flag = tree.Path("flags/inside");
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        bool inside = false;
        while (std::chrono::steady_clock::now() < deadline && run.Running())
            if ((inside = std::filesystem::exists(flag)))
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(inside) << "the flag never came";
        if (daemon)
            run.Signal(SIGTERM);
        else
            run.CloseStdin();
        std::optional<zt::ExitStatus> status = run.Wait(kLimit);
        *output = run.Stderr();
        return status;
    }
};

// When the copy's Close returned (journal microseconds); -1 if it did not.
long long CloseReturned(const Journal& j, const std::string& name) {
    for (const auto& line : j.Of(name, "Return"))
        if (line.Get("entry") == "Close") return line.Number("t");
    return -1;
}

// Checks the journal of one run for one copy: no entry on the core's own
// threads after its Unload began, nothing running when its library went.
// (A worker's Read may be journaled after Unload began: it was counted in
// before Close, and the core waits for it.)
void CheckCopy(const Journal& j, const std::string& name) {
    const auto& lines = j.Lines();
    const int unload = j.IndexOf(name, "Unload");
    const int detach = j.IndexOf(name, "Detach");
    ASSERT_GE(unload, 0) << name << ": no Unload\n" << j.Text().substr(0, 6000);
    ASSERT_GT(detach, unload) << name << ": no Detach after Unload\n" << j.Text().substr(0, 6000);
    static const std::set<std::string> kEntries = {"Open", "Close", "Write", "IOCTL", "Seek"};
    for (size_t i = unload; i < lines.size(); ++i)
        if (lines[i].name == name && kEntries.count(lines[i].kind))
            ADD_FAILURE() << name
                          << ": an entry after Unload began: " << lines[i].raw.substr(0, 120);
    EXPECT_EQ(lines[detach].Number("running"), 0) << lines[detach].raw;
    EXPECT_FALSE(j.Has(name, "Pinned")) << j.Text().substr(0, 6000);
    EXPECT_FALSE(j.Has(name, "Error")) << j.Text().substr(0, 6000);
}

TEST_F(StopUnderLoad, WorkersInsideAndPostersRunningStopCleanly) {
    const auto begin = std::chrono::steady_clock::now();
    for (int runIndex = 0; runIndex < kRuns; ++runIndex) {
        const bool daemon = runIndex % 2 == 1;
        SCOPED_TRACE(std::string(daemon ? "daemon" : "foreground") + " run " +
                     std::to_string(runIndex));
        zt::InstallTree tree;
        AddScripted(tree, "W", kPoster);
        AddScripted(tree, "K", kKeeper);
        std::string stderrText;
        std::optional<zt::ExitStatus> status = RunAndStop(tree, daemon, &stderrText);
        const Journal j = Journal::Read(tree);
        ASSERT_EQ(status, Exited(0)) << stderrText << j.Text().substr(0, 6000);
        CheckCopy(j, "W");
        CheckCopy(j, "K");

        // The workers were inside Read when Unload came, and each returned
        // before the library went: the core waited for them.
        const auto& lines = j.Lines();
        const int unload = j.IndexOf("W", "Unload");
        const int detach = j.IndexOf("W", "Detach");
        ASSERT_GE(unload, 0);
        EXPECT_GE(lines[unload].Number("inFlight"), kInsideBeforeStop) << lines[unload].raw;
        int reads = 0;
        int returned = 0;
        for (int i = 0; i < detach; ++i) {
            if (lines[i].name != "W") continue;
            if (lines[i].kind == "Read") ++reads;
            if (lines[i].kind == "Return" && lines[i].Get("entry") == "Read") ++returned;
        }
        EXPECT_GE(reads, kInsideBeforeStop);
        // No Read began after W's Close returned: judged by the calls
        // themselves, as the journal orders them.
        const long long closed = CloseReturned(j, "W");
        ASSERT_GT(closed, 0) << j.Text().substr(0, 6000);
        for (const auto& read : j.Of("W", "Read"))
            EXPECT_LT(read.Number("t"), closed)
                << "a Read began after Close returned: " << read.raw.substr(0, 100);
        EXPECT_EQ(returned, reads) << "Read calls that had not returned when W's library went";
        // The posting threads ended (and were joined) before the library went.
        int stress = 0;
        for (int i = 0; i < detach; ++i)
            if (lines[i].name == "W" && lines[i].kind == "Stress") ++stress;
        EXPECT_EQ(stress, 2) << j.Text().substr(0, 6000);
        // They were cut short: still posting when the stop came.
        for (const auto& line : j.Of("W", "Stress"))
            EXPECT_LT(line.Number("count"), line.Number("threads") * line.Number("posts"))
                << line.raw;
        if (HasFailure()) break;
    }
    std::cout << kRuns << " stops in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - begin)
                     .count()
              << " ms\n";
}

// R answers requests slowly and is closed first; S holds the close pass for
// a second; F's eight threads post requests for R until F's own Close, so
// the stop comes while workers for R are being started and the reply gate
// is busy. F's posters share one processor, and so do the workers they
// start: a worker that has been counted in waits its turn there while the
// close pass goes on elsewhere. Every Read that R gets is of a request
// posted before R's Close began: a worker counted in before the gate closed
// makes its call or none, and a request posted later starts none. (Such a
// worker's first line may still run after Close returned, when the
// processor comes back to it: it is a Read in flight during Close, as the
// shutdown, which waits for no call, lets any be.)
constexpr const char* kSlowReader =
    "id 0x71\nreadEvents 1\nmask1 0x5\nmask5 0x3000\n"
    "on Read req=7 : sleep ms=300\n";
constexpr const char* kSlowCloser = "id 0x72\nmask5 0x2000\non Close : sleep ms=1000\n";
// The posters keep the process under 1500 threads: each request starts a
// worker that lives 300 ms (or until Unload).
constexpr const char* kRequester =
    "id 0x73\nmask5 0x1000\n"
    "on Open thread : stress threads=8 posts=100000000 src=0 req=7 cat=0x002 code=0x5 stamp "
    "until=requester-closed threadsMax=1500 cpus=1 tag=rq\n"
    "on Close : set flag=requester-closed\n";

#if ZOVTAR_TSAN_BUILD || defined(__arm__)
constexpr int kCloseRuns = 4;
#else
constexpr int kCloseRuns = 10;
#endif

TEST(StopUnderRequests, EveryReadIsOfARequestPostedBeforeClose) {
    ZT_REQUIRE_ISOLATION();
    for (int runIndex = 0; runIndex < kCloseRuns; ++runIndex) {
        SCOPED_TRACE("run " + std::to_string(runIndex));
        zt::InstallTree tree;
        AddScripted(tree, "R", kSlowReader);
        AddScripted(tree, "S", kSlowCloser);
        AddScripted(tree, "F", kRequester);
        zt::CoreRun run =
            zt::RunCore(tree, [](const Journal& j) { return j.Of("R", "Read").size() >= 300; });
        const Journal& j = run.journal;
        ASSERT_TRUE(run.reached) << run.stderrText << j.Text().substr(0, 6000);
        ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
        // The close pass ran in the shutdown order, and F posted into it.
        EXPECT_EQ(j.Order("Close"), (std::vector<std::string>{"R", "S", "F"}));
        const auto stress = j.Of("F", "Stress");
        ASSERT_EQ(stress.size(), 1u) << j.Text().substr(0, 6000);
        // Requests posted once the stop had begun were refused as such.
        EXPECT_NE(stress[0].Get("counts").find("2:"), std::string::npos) << stress[0].raw;
        ASSERT_GT(CloseReturned(j, "R"), 0) << j.Text().substr(0, 6000);
        std::string first;
        EXPECT_EQ(zt::ReadsPostedAfterClose(j, "R", &first), 0)
            << "Read calls of requests posted after R's Close began; the first:\n"
            << first;
        CheckCopy(j, "R");
        if (HasFailure()) break;
    }
}

}  // namespace
