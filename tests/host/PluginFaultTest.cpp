// Faulty plugins against the real core: exceptions out of entry points,
// request events racing the shutdown, and posts after the core is gone.
#include <gtest/gtest.h>

#include "host/Scripted.h"
#include "support/Isolation.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

class PluginFault : public ::testing::Test {
protected:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }
    zt::InstallTree tree;
};

// A scripted plugin beside the thrower: it must still get Close and Unload.
// It posts one event for the thrower's Write and one broadcast to all.
constexpr const char* kWitness =
    "id 0x51\n"
    "on Open : post cat=0x001 code=0x1 text=for-write ; post cat=0x800 code=0x2 text=for-all\n";

struct ThrowCase {
    const char* file;      // plugins/<file>.so, a copy of zt_throw.so
    const char* logEntry;  // the entry the log names
    const char* what;      // the exception's text in the log, or "" for a non-std one
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.file; }

class Throwing : public PluginFault, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(Throwing, IsLoggedAndTheCoreGoesOn) {
    const ThrowCase& c = GetParam();
    AddScripted(tree, "W", kWitness);
    AddScripted(tree, c.file, "", "zt_throw.so");
    const std::string name = c.file;
    zt::CoreRun run = zt::RunCore(tree, [&](const Journal& j) {
        // Close and Unload throw during the stop; the others before it.
        return j.Has("W", "Open") &&
               (j.Has(name, "Throw") || name == "throw_Close" || name == "throw_Unload");
    });
    ASSERT_TRUE(run.reached) << run.journal.Text() << run.stderrText;
    EXPECT_EQ(run.status, Exited(0)) << run.stderrText;
    const Journal& j = run.journal;
    EXPECT_TRUE(j.Has(name, "Throw")) << j.Text();
    EXPECT_TRUE(j.Has("W", "Close")) << j.Text();
    EXPECT_TRUE(j.Has("W", "Unload")) << j.Text();
    std::string expected = "plugin " + name + ".so " + c.logEntry + " threw an exception";
    if (*c.what) expected += std::string(": ") + c.what;
    EXPECT_NE(run.stderrText.find(expected + "\n"), std::string::npos)
        << "expected \"" << expected << "\" in:\n"
        << run.stderrText;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Throwing,
    ::testing::Values(ThrowCase{"throw_Load", "Load", "thrown by throw_Load"},
                      ThrowCase{"throw_Open", "Open", "thrown by throw_Open"},
                      ThrowCase{"throw_Close", "Close", "thrown by throw_Close"},
                      ThrowCase{"throw_Unload", "Unload", "thrown by throw_Unload"},
                      ThrowCase{"throw_Write", "Write", "thrown by throw_Write"},
                      ThrowCase{"throw_Write_int", "Write", ""},
                      ThrowCase{"throw_Ioctl2", "IOCTL", "thrown by throw_Ioctl2"},
                      ThrowCase{"throw_Ioctl3", "IOCTL", "thrown by throw_Ioctl3"},
                      ThrowCase{"throw_Ioctl1", "IOCTL", "thrown by throw_Ioctl1"},
                      ThrowCase{"throw_Read", "Read", "thrown by throw_Read"}),
    [](const auto& info) { return std::string(info.param.file); });

}  // namespace

// Eight threads of a plugin post request events, each stamped with the time
// of its post, for its own Read while the core stops. Every Read call is of
// a request posted before the plugin's Close began: the close pass shuts
// the gate for new workers before Close. (A Read in a library already
// released crashes the core instead.)
TEST_F(PluginFault, RequestsRacingTheStopStartNoReadAfterClose) {
    constexpr int kRuns = 12;
    int late = 0;
    std::string example;
    for (int runIndex = 0; runIndex < kRuns; ++runIndex) {
        zt::InstallTree runTree;
        AddScripted(runTree, "R",
                    "id 0x61\nreadEvents 1\nmask1 0xFFFFFFFF\npin 0\nquiet Ioctl2\n"
                    "on Open thread : post tag=go ; stress threads=8 posts=20000 src=0 cat=0x002 "
                    "code=0x1 req=7 stamp\n");
        zt::CoreRun run = zt::RunCore(runTree, [](const Journal& j) {
            for (const auto& line : j.Of("R", "Post"))
                if (line.Get("tag") == "go") return true;
            return false;
        });
        ASSERT_TRUE(run.reached) << run.journal.Text();
        ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
        const Journal& j = run.journal;
        const int lateHere =
            zt::ReadsPostedAfterClose(j, "R", example.empty() ? &example : nullptr);
        ASSERT_GE(lateHere, 0) << j.Text().substr(0, 6000);
        late += lateHere;
    }
    EXPECT_EQ(late, 0) << "Read calls of requests posted after Close began, over " << kRuns
                       << " runs; first:\n"
                       << example;
}
