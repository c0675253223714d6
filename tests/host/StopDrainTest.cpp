// What a post was told is what its subscribers get, across a stop: threads
// of two plugins post plain events and stream data into the stop, in the
// foreground (stdin closed) and as a daemon (SIGTERM), again and again.
// Every post that got status 0 reaches every subscriber before the plugins
// are closed; every later post is refused with status 2 and reaches nobody.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/Sanitizers.h"
#include "host/Scripted.h"
#include "support/ZovtarTest.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

#if ZOVTAR_TSAN_BUILD || defined(__arm__)
constexpr int kRunsPerMode = 4;
#else
constexpr int kRunsPerMode = 20;
#endif
constexpr auto kLimit = std::chrono::milliseconds(60000);

// E: three threads post plain events, S: one thread posts a stream with a
// start every 700 posts. Each sees its own events and stays at most 400
// accepted posts ahead of their delivery, so at the stop hundreds are
// queued. A posting thread ends at its first refusal. R subscribes to both.
constexpr const char* kEvents =
    "id 0x71\nwriteEvents 1\nmask1 0x1\nquiet Write\nquiet Ioctl2\n"
    "on Open thread : stress threads=3 posts=100000000 ahead=400 cat=0x002 code=0x1 fill=64 "
    "tag=ev\n"
    "on Write nth=3000 : set flag=busy\n";
constexpr const char* kStream =
    "id 0x72\nwriteEvents 1\nmask0 0x02000010\nquiet Write\nquiet Ioctl2\n"
    "on Open thread : stress threads=1 posts=100000000 ahead=400 restart=700 cat=0x001 "
    "code=0x01000010 fill=1316 tag=st\n";
constexpr const char* kReceiver =
    "id 0x73\nwriteEvents 1\nmask0 0x02000010\nmask1 0x1\nquiet Write\nquiet Ioctl2\n";

// Posts of one Stress line that got status `status` ("0:5,2:1" form).
long long StatusCount(const zt::JournalLine& stress, const std::string& status) {
    const std::string counts = "," + stress.Get("counts") + ",";
    const std::string key = "," + status + ":";
    const size_t at = counts.find(key);
    if (at == std::string::npos) return 0;
    return std::stoll(counts.substr(at + key.size()));
}

// Write calls of a copy, from the counts it journals at Unload.
long long Writes(const Journal& j, const std::string& name) {
    const auto counts = j.Of(name, "Counts");
    return counts.empty() ? -1 : counts.back().Number("Write");
}

class StopDrain : public zt::ZovtarTest {};

TEST_F(StopDrain, EveryAcceptedPostIsDeliveredBeforeClose) {
    std::mt19937 random(12345);
    for (int runIndex = 0; runIndex < 2 * kRunsPerMode; ++runIndex) {
        const bool daemon = runIndex % 2 == 1;
        SCOPED_TRACE(std::string(daemon ? "daemon" : "foreground") + " run " +
                     std::to_string(runIndex));
        zt::InstallTree tree;
        AddScripted(tree, "E", kEvents);
        AddScripted(tree, "S", kStream);
        AddScripted(tree, "R", kReceiver);

        zt::Process run;
        if (daemon) {
            zt::DaemonStart start = zt::StartDaemon(zt::Options(tree));
            ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
            ASSERT_TRUE(start.daemon);
            run = std::move(start.daemon);
        } else {
            run = zt::StartForeground(zt::Options(tree));
            ASSERT_TRUE(run);
        }
        // Stop at a different moment of the posting each time.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline && run.Running() &&
               !std::filesystem::exists(tree.Path("flags/busy")))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        if (daemon)
            run.Signal(SIGTERM);
        else
            run.CloseStdin();
        const std::optional<zt::ExitStatus> status = run.Wait(kLimit);
        const Journal j = Journal::Read(tree);
        ASSERT_EQ(status, Exited(0)) << run.Stderr() << j.Text().substr(0, 4000);

        const auto events = j.Of("E", "Stress");
        const auto stream = j.Of("S", "Stress");
        ASSERT_EQ(events.size(), 1u) << j.Text().substr(0, 4000);
        ASSERT_EQ(stream.size(), 1u) << j.Text().substr(0, 4000);
        const long long eventsAccepted = StatusCount(events[0], "0");
        const long long streamAccepted = StatusCount(stream[0], "0");
        // The posters were still at it when the stop came. Every post was
        // either accepted or refused as "not running" (a thread that waited
        // for its delivery when the plugin was unloaded ends unrefused).
        EXPECT_GE(eventsAccepted, 3000) << events[0].raw;
        EXPECT_GT(streamAccepted, 0) << stream[0].raw;
        EXPECT_EQ(events[0].Number("count"), eventsAccepted + StatusCount(events[0], "2"))
            << events[0].raw;
        EXPECT_EQ(stream[0].Number("count"), streamAccepted + StatusCount(stream[0], "2"))
            << stream[0].raw;
        // Each subscriber got exactly what was accepted.
        EXPECT_EQ(Writes(j, "E"), eventsAccepted);
        EXPECT_EQ(Writes(j, "S"), streamAccepted);
        EXPECT_EQ(Writes(j, "R"), eventsAccepted + streamAccepted);
        if (HasFailure()) break;
    }
}

}  // namespace
