// A plugin that writes to a pipe or socket whose peer went away gets EPIPE; the process lives on.
#include <errno.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "host/Scripted.h"
#include "support/ZovtarTest.h"

namespace {

using zt::Exited;

const char kPressKey[] = "\npress any key to stop the core\n\n";

// In both run modes a plugin thread writes into a pipe whose read end is
// closed: the write fails with EPIPE, the core keeps serving and stops in
// order when told to.
class BrokenPipe : public zt::ZovtarTest, public ::testing::WithParamInterface<bool> {
protected:
    // Waits until the plugin has journaled its write.
    std::optional<zt::JournalLine> PipeLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto lines = zt::Journal::Read(Tree()).Of("P1", "Pipe");
            if (!lines.empty()) return lines.front();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    void ExpectEpipe() {
        const auto line = PipeLine();
        ASSERT_TRUE(line) << "no Pipe line: " << zt::Journal::Read(Tree()).Text();
        EXPECT_EQ(line->Get("ret"), "-1") << line->raw;
        EXPECT_EQ(line->Number("errno"), EPIPE) << line->raw;
    }
};

TEST_P(BrokenPipe, WriteFailsAndTheRunGoesOn) {
    zt::AddScripted(Tree(), "P1", "on Load thread: pipe tag=peer-gone\n");
    if (GetParam()) {
        zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
        ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
        ASSERT_TRUE(start.daemon);
        ExpectEpipe();
        EXPECT_TRUE(start.daemon.Running()) << "the daemon died of the write";
        start.daemon.Signal(SIGTERM);
        EXPECT_EQ(start.daemon.Wait(), Exited(0));
        EXPECT_TRUE(Syslog().WaitFor("Done", start.daemon.Pid())) << Syslog().Describe();
    } else {
        zt::Process run = zt::StartForeground(zt::Options(Tree()));
        ASSERT_TRUE(run.WaitForStdout(kPressKey)) << run.Stdout() << run.Stderr();
        ExpectEpipe();
        EXPECT_TRUE(run.Running()) << "the run died of the write";
        run.CloseStdin();
        EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokenPipe, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Daemon" : "Foreground"; });

}  // namespace
