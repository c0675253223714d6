// A capture of the bus made from the real daemon running the example plugins, as tools/run.sh
// runs them, with the monitor plugin and zovtar-monitor --record; replayed through the harness
// into the recorder example, it writes the same recording as the daemon's recorder did over the
// packets the capture holds.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <zovtar/harness.h>
#include <gtest/gtest.h>

#include "harness/HarnessFixture.h"
#include "support/ZovtarTest.h"

namespace {

namespace fs = std::filesystem;
using zt::Exited;

constexpr size_t kPacketBytes = 7 * 188;
constexpr size_t kPacketsWanted = 800;  // More than one stream start's worth.

class CaptureReplay : public zt::ZovtarTest {
protected:
    // Waits, up to a generous limit for a loaded machine, until `done` holds.
    template <class F>
    static bool WaitUntil(F done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

// Packet number of a stream packet of the example source (bytes 4..7).
uint32_t PacketNumber(const std::string& bytes, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
}

TEST_F(CaptureReplay, RecorderReplayedWritesTheDaemonsRecording) {
    for (const char* name : {"example_logger.so", "example_source.so", "example_recorder.so",
                             "example_answerer.so", "example_asker.so", "monitor.so"})
        Tree().AddShipped(name);
    ASSERT_FALSE(HasFailure());
    zt::Process run = zt::StartForeground(zt::Options(Tree()));
    ASSERT_TRUE(run.WaitForStdout("press any key")) << run.Stderr();
    const std::string socket = "/run/zovtar-monitor.sock";  // Root's, in this test's /run.
    ASSERT_TRUE(WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; })) << run.Stderr();

    const std::string capture = Tree().Path("bus.zvc");
    zt::RunOptions record;
    record.exe = ZT_MONITOR_TOOL;
    record.args = {"--record", capture, "--snaplen", "2048"};
    zt::Process monitor = zt::Process::Start(record);
    // Enough of the stream for a restart by the core within the capture (the
    // capture holds other events too: a hundred packets' room for them).
    ASSERT_TRUE(WaitUntil([&] {
        struct stat st {};
        return stat(capture.c_str(), &st) == 0 &&
               static_cast<size_t>(st.st_size) > (kPacketsWanted + 100) * (kPacketBytes + 64 + 152);
    })) << monitor.Stderr();
    monitor.Signal(SIGINT);
    EXPECT_EQ(monitor.Wait(), Exited(0)) << monitor.Stderr();
    ASSERT_TRUE(run.WriteStdin("\n"));
    EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
    const std::string recorded = zt::ReadFile(Tree().Path("recording.ts"));
    ASSERT_GT(recorded.size(), kPacketsWanted * kPacketBytes);

    // The replay, in a working folder of its own, where the recorder makes
    // its file.
    const std::string home = Tree().Path("replay");
    fs::create_directory(home);
    ASSERT_EQ(chdir(home.c_str()), 0);
    zt::Harness h;
    const std::string recorder =
        zt::RequiredEnv("ZOVTAR_PLUGIN_DIR") + "/../plugins/example_recorder.so";
    ASSERT_EQ(zh_load(h, recorder.c_str()), ZH_OK) << zh_load_record(h);
    ASSERT_EQ(zh_open(h), 0);
    ZhReplay report;
    ASSERT_EQ(zh_replay(h, capture.c_str(), &report), ZH_OK) << report.error;
    EXPECT_EQ(report.truncated, 0) << report.error;
    EXPECT_EQ(report.cut, 0u);
    EXPECT_EQ(zh_close(h), ZH_OK);
    EXPECT_EQ(zh_held_count(h), 0u);
    EXPECT_EQ(zh_unload(h), ZH_OK);
    EXPECT_EQ(zt::Findings(h), "");
    ASSERT_EQ(chdir("/"), 0);

    // Every replayed packet is the daemon's packet of that number, in order;
    // without a loss in the capture they follow each other without a gap.
    const std::string replayed = zt::ReadFile(home + "/recording.ts");
    ASSERT_EQ(replayed.size() % kPacketBytes, 0u);
    ASSERT_GE(replayed.size() / kPacketBytes, kPacketsWanted) << report.delivered;
    uint32_t previous = 0;
    for (size_t at = 0; at < replayed.size(); at += kPacketBytes) {
        const uint32_t n = PacketNumber(replayed, at);
        ASSERT_LE((n + 1) * kPacketBytes, recorded.size()) << "packet " << n;
        ASSERT_EQ(replayed.compare(at, kPacketBytes, recorded, n * kPacketBytes, kPacketBytes), 0)
            << "packet " << n;
        if (at && report.dropped == 0) {
            ASSERT_EQ(n, previous + 1) << "at byte " << at;
        } else if (at) {
            ASSERT_GT(n, previous) << "at byte " << at;
        }
        previous = n;
    }
}

}  // namespace
