// Discovery and loading of plugins by the real core: what loads, what is refused, the list order.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Scripted.h"
#include "support/Isolation.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;

// Fills the plugins folder of an install tree with good, faulty and misnamed files, runs the core
// on it and compares the journal, the log on standard error and the exit status. A library leaves
// Attach when it is opened and Detach when it is released, so the journal tells a file that was
// never opened from one that was refused. Plugins are opened after the loading pass, which is why
// an Open serves as the sign that the pass is over. The listing order of the folder is not fixed,
// so tests of order start from the Load order in the journal.
bool Opened(const Journal& j, const std::string& name) { return j.Has(name, "Open"); }

class Loading : public ::testing::Test {
protected:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }
    zt::InstallTree tree;
};

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    // An empty part is found at position 0 of every line, so it selects them all; NoFolder uses
    // this to count the whole output.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) lines.push_back(line);
    return lines;
}

// Without a plugin folder the core still runs; the one record of the folder
// is a warning that names its path and why it could not be read.
struct NoFolderRow {
    // Also the suffix of the test's name, so it must be unique among the rows and hold only
    // letters, digits or underscores.
    const char* name;
    bool asFile;  // plugins/ is a regular file; otherwise it is absent.
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup. Without it a row would be printed as raw
// bytes, pointers included, which can differ from run to run.
void PrintTo(const NoFolderRow& row, std::ostream* out) { *out << row.name; }

class NoFolder : public Loading, public ::testing::WithParamInterface<NoFolderRow> {};

TEST_P(NoFolder, StillRunsTheCoreAndWarnsOnce) {
    // The temporary stream is closed at the end of the statement, so the file is there before the
    // core starts. The Missing row needs a tree that has no plugins folder until something adds
    // one.
    if (GetParam().asFile) std::ofstream(tree.Path("plugins")) << "not a folder";
    // No plugin can write to the journal here, so the condition looks for a file the core writes.
    zt::CoreRun run = zt::RunCore(tree, [this](const Journal&) {
        return std::filesystem::exists(tree.Path("core.xml"));  // the scheduler ran
    });
    EXPECT_TRUE(run.reached);
    EXPECT_EQ(run.status, Exited(0));
    const std::vector<std::string> lines = LinesWith(run.stderrText, "");
    ASSERT_EQ(lines.size(), 1u) << run.stderrText;
    EXPECT_NE(lines[0].find("Warning: plugin folder " + tree.Path("plugins") +
                            " cannot be opened: " + GetParam().reason + "; no plugins loaded"),
              std::string::npos)
        << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoFolder,
                         ::testing::Values(NoFolderRow{"Missing", false,
                                                       "No such file or directory"},
                                           NoFolderRow{"AFile", true, "Not a directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One record at the start names the folder and counts what came of it.
TEST_F(Loading, StartRecordCountsLoadedRefusedAndSkipped) {
    AddScripted(tree, "A", "id 0x51\n");
    AddScripted(tree, "B", "id 0x52\n");
    AddScripted(tree, "noload", "", "zt_test_noload.so");
    AddScripted(tree, "failing", "id 0x53\non Load : return value=1\n");
    // A relative target resolves from the plugins folder, so alias.so is a second name for A.so.
    // Whichever is listed first is taken and the other skipped, so the count is 1 in either order.
    std::filesystem::create_symlink("A.so", tree.Path("plugins/alias.so"));
    zt::CoreRun run =
        zt::RunCore(tree, [](const Journal& j) { return j.Order("Open").size() == 2; });
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    const std::vector<std::string> lines = LinesWith(run.stderrText, "plugin folder");
    ASSERT_EQ(lines.size(), 1u) << run.stderrText;
    // A and B load; noload has no Load entry and failing returns 1 from it, which makes the 2
    // refused.
    EXPECT_NE(lines[0].find("plugin folder " + tree.Path("plugins") +
                            ": 2 loaded, 2 refused, 1 skipped as another name of a file taken"),
              std::string::npos)
        << lines[0];
}

// What a plugin's file lacks or its descriptor says wrongly: one record naming
// the file, and none for an optional entry that is simply absent.
struct ProblemRow {
    const char* name;
    const char* variant;
    const char* script;
    const char* message;  // "" when nothing is to be said about the file.
    // Kept apart from message, since a warning leaves the plugin loaded; among the rows only
    // NoLoad is refused.
    bool loads;
};

void PrintTo(const ProblemRow& row, std::ostream* out) { *out << row.name; }

class Problem : public Loading, public ::testing::WithParamInterface<ProblemRow> {};

TEST_P(Problem, IsOneRecordNamingTheFile) {
    const ProblemRow& row = GetParam();
    AddScripted(tree, "bad", row.script, row.variant);
    AddScripted(tree, "good", "id 0x20\n", "zt_test_noseek.so");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return j.Has("good", "Open"); });
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    // The dynamic linker words a missing entry as an undefined symbol. Neither bad.so nor good.so,
    // which has no Seek, may bring such a text into the log.
    EXPECT_TRUE(LinesWith(run.stderrText, "symbol").empty()) << run.stderrText;
    const std::vector<std::string> lines = LinesWith(run.stderrText, "bad.so");
    if (*row.message) {
        ASSERT_EQ(lines.size(), 1u) << run.stderrText;
        EXPECT_NE(lines[0].find(row.message), std::string::npos) << lines[0];
    } else {
        EXPECT_TRUE(lines.empty()) << run.stderrText;
    }
    const std::string counts = row.loads ? ": 2 loaded, 0 refused" : ": 1 loaded, 1 refused";
    EXPECT_EQ(LinesWith(run.stderrText, "plugin folder " + tree.Path("plugins") + counts).size(),
              1u)
        << run.stderrText;
}

// The first row and the three that set a flag share a library with Load alone, so the flag in the
// script is what turns silence into a warning.
INSTANTIATE_TEST_SUITE_P(
    Plugins, Problem,
    ::testing::Values(
        ProblemRow{"OnlyLoad", "zt_test_loadonly.so", "id 0x41\n", "", true},
        ProblemRow{"NoLoad", "zt_test_noload.so", "",
                   "Error: plugin bad.so refused: it exports no Load entry", false},
        ProblemRow{"WriteEventsWithoutWrite", "zt_test_loadonly.so", "id 0x41\nwriteEvents 1\n",
                   "Warning: plugin bad.so sets writeEvents but exports no Write entry", true},
        ProblemRow{"ReadEventsWithoutRead", "zt_test_loadonly.so", "id 0x41\nreadEvents 1\n",
                   "Warning: plugin bad.so sets readEvents but exports no Read entry", true},
        ProblemRow{"StartupIoctlWithoutIoctl", "zt_test_loadonly.so", "id 0x41\nstartupIoctl 1\n",
                   "Warning: plugin bad.so sets startupIoctl but exports no IOCTL entry", true},
        ProblemRow{"IdZero", "zt_test_plugin.so", "id 0\n",
                   "Warning: plugin bad.so has ID 0x00000000: the core takes the events it posts "
                   "for requests",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Loading, OnlyPlainSharedObjectFilesLoad) {
    namespace fs = std::filesystem;
    AddScripted(tree, "good", "");
    AddScripted(tree, "upper", "", "zt_test_plugin.so", "upper.SO");
    AddScripted(tree, "hidden", "", "zt_test_plugin.so", ".hidden.so");
    AddScripted(tree, "versioned", "", "zt_test_plugin.so", "versioned.so.1");
    AddScripted(tree, "nested", "", "zt_test_plugin.so", "sub/nested.so");
    // The name would qualify, but it belongs to a folder; the core must pass over it and still
    // exit with 0.
    fs::create_directories(tree.Path("plugins/directory.so"));
    AddScripted(tree, "noload", "", "zt_test_noload.so");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return Opened(j, "good"); });
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    EXPECT_EQ(run.journal.Order("Load"), std::vector<std::string>{"good"}) << run.journal.Text();
    // The library without Load was opened and released again, never called.
    EXPECT_TRUE(run.journal.Has("noload", "Attach"));
    EXPECT_TRUE(run.journal.Has("noload", "Detach"));
    // An empty kind selects records of every kind, so Attach and Detach are all this library left.
    EXPECT_EQ(run.journal.Of("noload", "").size(), 2u) << run.journal.Text();
    // noload is not in this list: the core has to open it to find that Load is absent.
    for (const char* name : {"upper", "hidden", "versioned", "nested"})
        EXPECT_FALSE(run.journal.Has(name, "Attach")) << name;
}

struct RefusalRow {
    const char* name;
    const char* script;
    const char* message;  // Expected on standard error (the foreground log).
};

class Refusal : public Loading, public ::testing::WithParamInterface<RefusalRow> {};

// bad returns from Load and is then refused, so Load and Detach are there but no later entry.
// Unload is left out too: it is owed only to a plugin that was accepted.
TEST_P(Refusal, IsLoggedAndTheLibraryReleasedWithoutUnload) {
    AddScripted(tree, "bad", GetParam().script);
    AddScripted(tree, "good", "id 0x20\n");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return Opened(j, "good"); });
    ASSERT_EQ(run.status, Exited(0));
    EXPECT_NE(run.stderrText.find(GetParam().message), std::string::npos) << run.stderrText;
    EXPECT_TRUE(run.journal.Has("bad", "Load"));
    EXPECT_TRUE(run.journal.Has("bad", "Detach"));
    for (const char* entry : {"Open", "Close", "Unload", "IOCTL"})
        EXPECT_FALSE(run.journal.Has("bad", entry)) << entry;
    EXPECT_TRUE(run.journal.Has("good", "Unload"));
}

// A plugin is refused when its Load result or its errorCode is nonzero, of either sign; the record
// prints both as signed decimals. The first row also sets startupIoctl, so the missing IOCTL shows
// that no start-up call is made for a refused plugin.
INSTANTIATE_TEST_SUITE_P(
    Loads, Refusal,
    ::testing::Values(RefusalRow{"ErrorCodeWithZero", "id 0x10\nerrorCode -1\nstartupIoctl 1\n",
                                 "plugin bad.so load returned 0 error -1"},
                      RefusalRow{"NonzeroResult", "id 0x10\non Load : return value=3\n",
                                 "plugin bad.so load returned 3 error 0"},
                      RefusalRow{"BothNonzero", "id 0x10\nerrorCode 7\non Load : return value=-2\n",
                                 "plugin bad.so load returned -2 error 7"},
                      RefusalRow{"CoreOwnId", "id 0x80000000\n",
                                 "plugin bad.so uses the core's own ID 0x80000000"},
                      RefusalRow{"DuplicateId", "id 0x20\n", "ID 0x00000020 already loaded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Loading, DuplicateIdKeepsTheFirstListed) {
    for (const char* name : {"A", "B", "C"}) AddScripted(tree, name, "id 0x1234ABCD\n");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return !j.Order("Open").empty(); });
    ASSERT_EQ(run.status, Exited(0));
    std::vector<std::string> loads = run.journal.Order("Load");
    // An id is known only once Load has filled the descriptor, so all three are loaded and two are
    // then refused.
    ASSERT_EQ(loads.size(), 3u) << run.journal.Text();
    EXPECT_EQ(run.journal.Order("Open"), std::vector<std::string>{loads[0]});
    EXPECT_EQ(run.journal.Order("Unload"), std::vector<std::string>{loads[0]});
    for (int i : {1, 2}) {
        EXPECT_NE(run.stderrText.find("plugin " + loads[i] + ".so ID 0x1234ABCD already loaded\n"),
                  std::string::npos)
            << run.stderrText;
        // The next record names the file that holds the id.
        EXPECT_NE(
            run.stderrText.find("plugin " + loads[i] + ".so refused: ID 0x1234ABCD is held by " +
                                loads[0] + ".so\n"),
            std::string::npos)
            << run.stderrText;
        EXPECT_TRUE(run.journal.Has(loads[i], "Detach"));
    }
}

TEST_F(Loading, FirstIdIsOpenedFirstWhereverItIsListed) {
    // Which file the listing returns last is the file system's business; five
    // copies make it unlikely that the special one comes first, and the
    // journal shows where it really was.
    const std::vector<std::string> names = {"SPECIAL", "L1", "L2", "L3", "L4"};
    for (const std::string& name : names)
        AddScripted(tree, name, name == "SPECIAL" ? "id 0x00060000\n" : "");
    zt::CoreRun run =
        zt::RunCore(tree, [](const Journal& j) { return j.Order("Open").size() == 5; });
    ASSERT_EQ(run.status, Exited(0));
    std::vector<std::string> expected = run.journal.Order("Load");
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_NE(expected.front(), "SPECIAL") << "the listing put it first: nothing was shown";
    // Only SPECIAL moves; the others keep their load order. Loads of L2, L1, SPECIAL, L4, L3 give
    // opens of SPECIAL, L2, L1, L4, L3.
    expected.erase(std::find(expected.begin(), expected.end(), "SPECIAL"));
    expected.insert(expected.begin(), "SPECIAL");
    EXPECT_EQ(run.journal.Order("Open"), expected);
}

TEST_F(Loading, StartupIoctlWorkerStartsBeforeTheNextFileIsLoaded) {
    // Each waits in Load for the other's start-up IOCTL: the one listed second
    // can only see it if the first plugin's worker started during the pass.
    AddScripted(tree, "X",
                "startupIoctl 1\non Ioctl1 : set flag=X\non Load : wait flag=Y timeout=1500\n");
    AddScripted(tree, "Y",
                "startupIoctl 1\non Ioctl1 : set flag=Y\non Load : wait flag=X timeout=1500\n");
    zt::CoreRun run =
        zt::RunCore(tree, [](const Journal& j) { return j.Order("Open").size() == 2; });
    ASSERT_EQ(run.status, Exited(0));
    std::vector<std::string> loads = run.journal.Order("Load");
    ASSERT_EQ(loads.size(), 2u);
    // The first listed waits in vain, since the other is not yet loaded, and goes on after 1500
    // ms. Its worker then sets the flag that the second waits for; were workers started only after
    // the pass, the second would time out too.
    auto waits = run.journal.Of(loads[1], "Wait");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].Get("ok"), "1") << run.journal.Text();
    auto ioctls = run.journal.OfCode(loads[0], 1);
    ASSERT_EQ(ioctls.size(), 1u) << "exactly one start-up call";
    EXPECT_EQ(ioctls[0].Get("code"), "1");
    EXPECT_EQ(ioctls[0].Get("mainThread"), "0");
    EXPECT_EQ(ioctls[0].Get("opened"), "0");
    EXPECT_EQ(run.journal.OfCode(loads[1], 1).size(), 1u);
}

TEST_F(Loading, FailedOpenKeepsThePlugin) {
    // The event posted from Open has category 0x002, which mask1 lets through to this plugin
    // itself. Its return as a Write shows that a result of 5 did not cost the plugin its
    // subscription.
    AddScripted(tree, "five",
                "id 0x55\nwriteEvents 1\nmask1 0xFFFFFFFF\n"
                "on Open : return value=5 ; post cat=0x002 code=0x7 text=hello\n");
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return j.Has("five", "Write"); });
    ASSERT_TRUE(run.reached) << run.journal.Text();
    ASSERT_EQ(run.status, Exited(0));
    EXPECT_TRUE(run.journal.Has("five", "Close"));
    EXPECT_TRUE(run.journal.Has("five", "Unload"));
    bool listed = false;
    // Broadcast data is in hex in the journal. The list the core sends must show the plugin as
    // opened, with 5 kept as its OpenCode; one matching broadcast is enough.
    for (const auto& line : run.journal.Of("five", "IOCTL"))
        if (zt::Unhex(line.Get("data")).find("Filename=\"five.so\" Opened=\"1\" OpenCode=\"5\"") !=
            std::string::npos)
            listed = true;
    EXPECT_TRUE(listed) << run.journal.Text();
}

}  // namespace
