// What the real core does with the entries of its plugin folder: files that are not plain
// libraries, one library under several names, files or folders others may write, and folders on
// its path that another account can exchange.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "host/Scripted.h"
#include "support/Isolation.h"
#include "support/Zovtar.h"

namespace {

namespace fs = std::filesystem;
using zt::AddScripted;
using zt::Exited;
using zt::Journal;

constexpr uid_t kStranger = 4321;  // A user that owns nothing else in the tree.

// The rows of the tables below set the tree up through this fixture.
class PluginFolder : public ::testing::Test {
public:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }
    std::string Plugin(const std::string& name) const { return tree.Path("plugins/" + name); }
    zt::InstallTree tree;
};

// ---- One library under several names: one Load, a warning for each other name.

struct SameFileRow {
    const char* name;
    std::vector<std::string> names;  // The listed names of the one file.
    std::function<void(PluginFolder&)> make;
};

void PrintTo(const SameFileRow& row, std::ostream* out) { *out << row.name; }

class SameFile : public PluginFolder, public ::testing::WithParamInterface<SameFileRow> {};

TEST_P(SameFile, IsLoadedOnceAndEveryOtherNameIsSkipped) {
    AddScripted(tree, "other", "id 0x31\n");
    GetParam().make(*this);
    zt::CoreRun run = zt::RunCore(tree, [](const Journal& j) { return j.Has("other", "Open"); });
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    std::vector<std::string> loads = run.journal.Order("Load");
    std::erase(loads, "other");
    // The copy names itself after the path the core loaded it by.
    ASSERT_EQ(loads.size(), 1u) << run.journal.Text();
    const std::string loaded = loads[0] + ".so";
    EXPECT_NE(std::find(GetParam().names.begin(), GetParam().names.end(), loaded),
              GetParam().names.end())
        << loaded;
    for (const std::string& name : GetParam().names) {
        if (name == loaded) continue;
        EXPECT_NE(run.stderrText.find("plugin " + name + " skipped: same file as " + loaded),
                  std::string::npos)
            << run.stderrText;
    }
    EXPECT_EQ(run.journal.Of(loads[0], "Open").size(), 1u);
    EXPECT_EQ(run.journal.Of(loads[0], "Unload").size(), 1u);
    EXPECT_TRUE(run.journal.Has("other", "Unload"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, SameFile,
    ::testing::Values(SameFileRow{"Symlink",
                                  {"a.so", "b.so"},
                                  [](PluginFolder& t) {
                                      AddScripted(t.tree, "a", "");
                                      fs::create_symlink("a.so", t.Plugin("b.so"));
                                  }},
                      SameFileRow{"HardLink",
                                  {"a.so", "b.so"},
                                  [](PluginFolder& t) {
                                      AddScripted(t.tree, "a", "");
                                      fs::create_hard_link(t.Plugin("a.so"), t.Plugin("b.so"));
                                  }},
                      SameFileRow{"VersionedLinks",
                                  {"zt.so", "zt-1.so", "zt-1.2.so"},
                                  [](PluginFolder& t) {
                                      AddScripted(t.tree, "zt-1.2", "");
                                      fs::create_symlink("zt-1.2.so", t.Plugin("zt-1.so"));
                                      fs::create_symlink("zt-1.so", t.Plugin("zt.so"));
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Entries that are refused: nothing of theirs runs, the others still load.

struct RefusedRow {
    const char* name;
    std::function<void(PluginFolder&)> make;  // Puts "bad" (or the folder) in place.
    const char* message;                      // On standard error; {dir} is the tree.
    bool othersLoad;                          // False when the whole folder is refused.
};

void PrintTo(const RefusedRow& row, std::ostream* out) { *out << row.name; }

class Refused : public PluginFolder, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(Refused, RunsNothingOfItAndNamesIt) {
    AddScripted(tree, "good", "id 0x32\n");
    GetParam().make(*this);
    const bool othersLoad = GetParam().othersLoad;
    // Start and stop must not block either way.
    zt::CoreRun run = zt::RunCore(
        tree, [othersLoad](const Journal& j) { return !othersLoad || j.Has("good", "Open"); });
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    std::string message = GetParam().message;
    if (auto at = message.find("{dir}"); at != std::string::npos)
        message.replace(at, 5, tree.Dir());
    EXPECT_NE(run.stderrText.find(message), std::string::npos) << run.stderrText;
    EXPECT_TRUE(run.journal.Of("bad", "").empty()) << run.journal.Text();
    if (othersLoad) {
        EXPECT_TRUE(run.journal.Has("good", "Unload")) << run.journal.Text();
    } else {
        EXPECT_TRUE(run.journal.Lines().empty()) << run.journal.Text();
    }
}

void Chmod(const std::string& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}
void Chown(const std::string& path, uid_t uid) {
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Refused,
    ::testing::Values(
        RefusedRow{"Fifo",
                   [](PluginFolder& t) { ASSERT_EQ(mkfifo(t.Plugin("bad.so").c_str(), 0644), 0); },
                   "plugin bad.so refused: not a regular file", true},
        RefusedRow{"SymlinkToFifo",
                   [](PluginFolder& t) {
                       ASSERT_EQ(mkfifo(t.tree.Path("fifo").c_str(), 0644), 0);
                       fs::create_symlink("../fifo", t.Plugin("bad.so"));
                   },
                   "plugin bad.so refused: not a regular file", true},
        RefusedRow{"WorldWritableFolder",
                   [](PluginFolder& t) { Chmod(t.tree.Path("plugins"), 0777); },
                   "plugin folder {dir}/plugins refused: mode 0777 lets others than its owner "
                   "write it",
                   false},
        RefusedRow{"GroupWritableFolder",
                   [](PluginFolder& t) { Chmod(t.tree.Path("plugins"), 0775); },
                   "plugin folder {dir}/plugins refused: mode 0775 lets others than its owner "
                   "write it",
                   false},
        RefusedRow{"StrangersFolder",
                   [](PluginFolder& t) { Chown(t.tree.Path("plugins"), kStranger); },
                   "plugin folder {dir}/plugins refused: owned by uid 4321", false},
        RefusedRow{"WorldWritableFile",
                   [](PluginFolder& t) {
                       AddScripted(t.tree, "bad", "");
                       Chmod(t.Plugin("bad.so"), 0757);
                   },
                   "plugin bad.so refused: mode 0757 lets others than its owner write it", true},
        RefusedRow{"GroupWritableFile",
                   [](PluginFolder& t) {
                       AddScripted(t.tree, "bad", "");
                       Chmod(t.Plugin("bad.so"), 0775);
                   },
                   "plugin bad.so refused: mode 0775 lets others than its owner write it", true},
        RefusedRow{"StrangersFile",
                   [](PluginFolder& t) {
                       AddScripted(t.tree, "bad", "");
                       Chmod(t.Plugin("bad.so"), 0666);
                       Chown(t.Plugin("bad.so"), kStranger);
                   },
                   "plugin bad.so refused: owned by uid 4321", true},
        RefusedRow{"SymlinkToStrangersFile",
                   [](PluginFolder& t) {
                       AddScripted(t.tree, "bad", "", "zt_test_plugin.so", "../lib/bad.so");
                       Chown(t.tree.Path("lib/bad.so"), kStranger);
                       fs::create_symlink("../lib/bad.so", t.Plugin("bad.so"));
                   },
                   "plugin bad.so refused: owned by uid 4321", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The file loaded is the file checked.

TEST_F(PluginFolder, AFolderSwappedDuringThePassLoadsNothingUnchecked) {
    // Whichever copy is listed first holds the pass in its Load while the
    // test puts another folder, with other files under the same names, where
    // the checked one was. The names after it then lead to unchecked files.
    const std::string script = "on Load : set flag=holding ; wait flag=go timeout=60000\n";
    AddScripted(tree, "a", script);
    AddScripted(tree, "b", script);
    fs::create_directories(tree.Path("flags"));
    zt::Process run = zt::StartForeground(zt::Options(tree));
    ASSERT_TRUE(run);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(tree.Path("flags/holding")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(tree.Path("flags/holding")));
    fs::rename(tree.Path("plugins"), tree.Path("checked"));
    AddScripted(tree, "a", script);
    AddScripted(tree, "b", script);
    std::ofstream(tree.Path("flags/go")).close();
    ASSERT_TRUE(run.WaitForStdout("press any key", std::chrono::seconds(60))) << run.Stderr();
    run.CloseStdin();
    ASSERT_EQ(run.Wait(), Exited(0)) << run.Stderr();
    Journal journal = Journal::Read(tree);
    std::vector<std::string> loads = journal.Order("Load");
    ASSERT_EQ(loads.size(), 1u) << journal.Text();
    const std::string other = loads[0] == "a" ? "b" : "a";
    EXPECT_NE(run.Stderr().find("plugin " + other + ".so refused: the folder " +
                                tree.Path("plugins") + " is no longer the one checked"),
              std::string::npos)
        << run.Stderr();
    // Refused before it was opened: not even its constructor ran.
    EXPECT_TRUE(journal.Of(other, "").empty()) << journal.Text();
    EXPECT_EQ(journal.Of(loads[0], "Unload").size(), 1u);
}

// ---- A folder on the path that another account can exchange, while the core starts again and
// again.

constexpr uid_t kNobody = 65534;

// A process of `kNobody` that exchanges two entries of a folder in a loop
// until it is destroyed.
class Exchanger {
public:
    Exchanger(const std::string& a, const std::string& b) {
        m_pid = fork();
        if (m_pid != 0) return;
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(1);
        for (;;) syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    ~Exchanger() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    Exchanger(const Exchanger&) = delete;
    Exchanger& operator=(const Exchanger&) = delete;
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

struct SwapRow {
    const char* name;
    // Below a fresh folder <data> in /tmp: the modes and owners of <data>, of
    // <data>/<middle> ("" for none), the folder holding "plugins" and "evil".
    mode_t dataMode;
    uid_t dataOwner;
    const char* middle;
    uid_t middleOwner;
    bool loads;           // The core loads the good plugin at every start.
    const char* refusal;  // Else the folder's record says this; {data} is <data>.
};

void PrintTo(const SwapRow& row, std::ostream* out) { *out << row.name; }

class Swapped : public PluginFolder, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(Swapped, NoStartRunsCodeOfAnotherAccount) {
    const SwapRow& row = GetParam();
    char dataName[] = "/tmp/zt-data-XXXXXX";
    ASSERT_NE(mkdtemp(dataName), nullptr);
    const std::string data = dataName;
    const std::string holder = *row.middle ? data + "/" + row.middle : data;
    // The good folder, root's, and the other account's, with a library under the same name.
    if (*row.middle) {
        ASSERT_EQ(mkdir(holder.c_str(), 0755), 0);
        Chown(holder, row.middleOwner);
    }
    ASSERT_EQ(mkdir((holder + "/plugins").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((holder + "/evil").c_str(), 0755), 0);
    const std::string built = zt::RequiredEnv("ZOVTAR_PLUGIN_DIR");
    fs::copy_file(built + "/zt_test_plugin.so", holder + "/plugins/good.so");
    fs::copy_file(built + "/zt_intruder.so", holder + "/evil/good.so");
    Chmod(holder + "/evil/good.so", 0755);
    Chown(holder + "/evil/good.so", kNobody);
    Chown(holder + "/evil", kNobody);
    Chmod(data, row.dataMode);
    Chown(data, row.dataOwner);
    fs::create_symlink(holder + "/plugins", tree.Path("plugins"));
    const std::string mark = tree.Path("intruder-ran");

    auto exchanger = std::make_unique<Exchanger>(holder + "/plugins", holder + "/evil");
    ASSERT_TRUE(exchanger->Started());
    std::string refusal = row.refusal;
    for (auto at = refusal.find("{data}"); at != std::string::npos; at = refusal.find("{data}"))
        refusal.replace(at, 6, data);
    const std::string loaded = "plugin folder " + tree.Path("plugins") + ": 1 loaded, 0 refused";
    for (int start = 0; start < 20; ++start) {
        zt::RunOptions options = zt::Options(tree);
        options.env.push_back({"ZT_INTRUDER_MARK", mark});
        zt::CoreRun run = zt::RunCore(tree, options, nullptr);
        ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
        ASSERT_FALSE(fs::exists(mark)) << "start " << start << ": the other account's library ran\n"
                                       << run.stderrText;
        ASSERT_NE(run.stderrText.find(row.loads ? loaded
                                                : "plugin folder " + tree.Path("plugins") +
                                                      " refused: " + refusal),
                  std::string::npos)
            << "start " << start << "\n"
            << run.stderrText;
    }
    exchanger.reset();
    fs::remove_all(data);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Swapped,
    ::testing::Values(
        SwapRow{"LinkIntoAFolderOfAnother", 0755, kNobody, "", 0, false,
                "the folder /tmp on its path lets others write it, and {data} in it is owned by "
                "uid 65534, neither root nor the user this process runs as"},
        SwapRow{"LinkIntoAFolderAllMayWrite", 0777, 0, "", 0, false,
                "the folder {data} on its path has mode 0777, which lets others than its owner "
                "write it"},
        SwapRow{"StickyFolderWithAFolderOfAnother", 01777, 0, "sub", kNobody, false,
                "the folder {data} on its path lets others write it, and {data}/sub in it is "
                "owned by uid 65534"},
        // As /tmp holds the test's trees: the sticky bit keeps root's folder in place.
        SwapRow{"StickyFolderWithRootsFolder", 01777, 0, "", 0, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- With --verbose the log names each library before it is opened.

TEST_F(PluginFolder, WithVerboseALibraryThatEndsTheProcessIsNamedFirst) {
    tree.MakePluginDir();
    fs::copy_file(zt::RequiredEnv("ZOVTAR_PLUGIN_DIR") + "/zt_intruder_exits.so",
                  Plugin("exits.so"));
    const std::string record = "plugin exits.so: opening " + tree.Path("plugins") + "/exits.so";
    struct Case {
        std::vector<std::string> args;
        bool named;
    };
    for (const Case& c : {Case{{"--verbose"}, true}, Case{{}, false}}) {
        zt::RunOptions options = zt::Options(tree, c.args);
        // exit() in the middle of the load pass leaves the core's objects
        // alive, as it must: they are no leaks to report under AddressSanitizer.
        const char* asan = getenv("ASAN_OPTIONS");
        options.env.push_back(
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0"});
        zt::CoreRun run = zt::RunCore(tree, options, nullptr);
        // Its constructor's exit() ends the core in the middle of the load pass.
        ASSERT_EQ(run.status, Exited(3)) << run.stderrText;
        EXPECT_EQ(run.stderrText.find(record) != std::string::npos, c.named)
            << (c.args.empty() ? "" : c.args[0]) << ":\n"
            << run.stderrText;
    }
}

// ---- What a deployment does: a symlink to a regular file is a plugin like any other.

TEST_F(PluginFolder, SymlinkToAVersionedFileLoadsByItsListedName) {
    AddScripted(tree, "plain", "id 0x33\n");
    AddScripted(tree, "libfoo", "id 0x34\n", "zt_test_plugin.so", "libfoo.so.1");
    fs::create_symlink("libfoo.so.1", Plugin("libfoo.so"));
    fs::create_directories(Plugin("directory.so"));
    zt::CoreRun run =
        zt::RunCore(tree, [](const Journal& j) { return j.Order("Open").size() == 2; });
    ASSERT_EQ(run.status, Exited(0)) << run.stderrText;
    std::vector<std::string> loads = run.journal.Order("Load");
    std::sort(loads.begin(), loads.end());
    EXPECT_EQ(loads, (std::vector<std::string>{"libfoo", "plain"})) << run.journal.Text();
    EXPECT_EQ(run.journal.Of("libfoo", "Load")[0].Get("id"), "0x00000034");
    // Nothing refused or skipped: the folder's record is the only one.
    EXPECT_EQ(run.stderrText.find("refused:"), std::string::npos) << run.stderrText;
    EXPECT_EQ(run.stderrText.find("skipped"), std::string::npos) << run.stderrText;
    EXPECT_NE(
        run.stderrText.find("plugin folder " + tree.Path("plugins") + ": 2 loaded, 0 refused\n"),
        std::string::npos)
        << run.stderrText;
}

}  // namespace
