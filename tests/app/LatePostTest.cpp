// A plugin thread that posts after the core was deleted is told that the core is not running.
#include <signal.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Scripted.h"
#include "plugin/zovtar_plugin.h"
#include "support/ZovtarTest.h"

namespace {

using zt::Exited;

const char kPressKey[] = "\npress any key to stop the core\n\n";

// One thread of the plugin per kind of post, each taking another way
// through the posting path. Each waits past Unload and the core's deletion
// (the library stays mapped for it) and posts from there.
struct LatePost {
    const char* tag;
    const char* keys;
};

const LatePost kLatePosts[] = {
    {"plain", "code=0x7"},
    {"payload", "code=0x7 text=late"},
    {"stream", "cat=0x001 code=0x01000000 start=1 fill=1316"},
    {"reply", "code=0x7 req=5 text=reply"},
    {"request", "src=0 code=0x7"},
    {"cancel", "src=0 cat=0x1000 req=5"},
    {"release", "cat=0x200 text=kept"},
    {"host", "code=0x7 text=late via=host"},
};

// Runs the core in the mode of the parameter (daemon when true) until it is
// up, then stops it.
class RunToExit : public zt::ZovtarTest, public ::testing::WithParamInterface<bool> {
protected:
    void RunAndStop() {
        if (GetParam()) {
            zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
            ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
            ASSERT_TRUE(start.daemon);
            start.daemon.Signal(SIGTERM);
            EXPECT_EQ(start.daemon.Wait(), Exited(0));
        } else {
            zt::Process run = zt::StartForeground(zt::Options(Tree()));
            ASSERT_TRUE(run.WaitForStdout(kPressKey)) << run.Stdout() << run.Stderr();
            run.CloseStdin();
            EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
        }
    }
};

class LatePostAfterExit : public RunToExit {
protected:
    void SetUp() override {
        RunToExit::SetUp();
        std::string script = "id 0x10\n";
        for (const LatePost& post : kLatePosts)
            script += std::string("on Load: latepost tag=") + post.tag + " " + post.keys + "\n";
        zt::AddScripted(Tree(), "P1", script);
    }
};

TEST_P(LatePostAfterExit, GetsNotRunning) {
    RunAndStop();
    const zt::Journal journal = zt::Journal::Read(Tree());
    const int unload = journal.IndexOf("P1", "Unload");
    const int detach = journal.IndexOf("P1", "Detach");
    ASSERT_GE(unload, 0) << journal.Text();
    ASSERT_GE(detach, 0) << journal.Text();
    EXPECT_EQ(journal.Of("P1", "Error").size(), 0u) << journal.Text();

    for (const LatePost& post : kLatePosts) {
        SCOPED_TRACE(post.tag);
        int index = -1;
        const auto& lines = journal.Lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].name == "P1" && lines[i].kind == "Post" && lines[i].Get("tag") == post.tag)
                index = static_cast<int>(i);
        ASSERT_GE(index, 0) << "no Post line: " << journal.Text();
        const zt::JournalLine& line = lines[index];
        // Posted once the core's pointer read null, not woken by the
        // library's destructor with the pointer still set.
        EXPECT_EQ(line.Get("until"), "core") << line.raw;
        EXPECT_EQ(line.Number("exportedCore"), 0) << line.raw;
        EXPECT_EQ(line.Number("status"), EVENT_STATUS_NOT_RUNNING) << line.raw;
        EXPECT_EQ(line.Number("ret"), 0) << line.raw;
        EXPECT_GT(index, unload) << journal.Text();
        EXPECT_LT(index, detach) << journal.Text();
    }
    EXPECT_EQ(journal.Of("P1", "Detach").front().Number("running"), 0) << journal.Text();
}

// A post that read the core pointer before the core was deleted is still
// inside the core, held in the copy of its payload (a page that a thread of
// the plugin supplies only once the pointer has read null for 200 ms). The
// deletion waits for it; the post finds the queue closed and gets status 2.
// Without that wait the process exits first (released=exit), and the post
// goes on in freed memory.
class StalledPostAtExit : public RunToExit {};

TEST_P(StalledPostAtExit, IsWaitedForAndGetsNotRunning) {
    zt::AddScripted(Tree(), "P1", "id 0x10\non Load: stallpost tag=stalled code=0x7\n");
    RunAndStop();
    const zt::Journal journal = zt::Journal::Read(Tree());
    for (const zt::JournalLine& error : journal.Of("P1", "Error"))
        if (error.Get("reason") == "userfaultfd")
            GTEST_SKIP() << "userfaultfd is not available here (an emulator, or a kernel without "
                            "it), so no post can be held inside the core: "
                         << error.raw;
    const int detach = journal.IndexOf("P1", "Detach");
    ASSERT_GE(detach, 0) << journal.Text();
    const auto posts = journal.Of("P1", "Post");
    ASSERT_EQ(posts.size(), 1u) << journal.Text();
    EXPECT_EQ(posts[0].Get("released"), "core") << posts[0].raw;
    EXPECT_EQ(posts[0].Number("status"), EVENT_STATUS_NOT_RUNNING) << posts[0].raw;
    EXPECT_LT(journal.IndexOf("P1", "Post"), detach) << journal.Text();
}

INSTANTIATE_TEST_SUITE_P(Modes, StalledPostAtExit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Daemon" : "Foreground"; });

INSTANTIATE_TEST_SUITE_P(Modes, LatePostAfterExit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Daemon" : "Foreground"; });

}  // namespace
