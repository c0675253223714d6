// The working directory and the plugin folder are those of the executable, however it was named.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/ZovtarTest.h"

namespace {

using zt::Exited;
namespace fs = std::filesystem;

// How the binary is named on the command line, and where it should end up.
struct Naming {
    zt::RunOptions options;
    std::string expected;  // The working directory while it serves.
};

struct NamingRow {
    const char* name;
    std::function<Naming(const zt::InstallTree&)> make;
};

void PrintTo(const NamingRow& row, std::ostream* out) { *out << row.name; }

void MakeDir(const std::string& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    ASSERT_FALSE(error) << dir << ": " << error.message();
}

const NamingRow kNamings[] = {
    {"AbsolutePathFromElsewhere",
     [](const zt::InstallTree& tree) {
         Naming n{zt::Options(tree), tree.Dir()};
         n.options.cwd = "/";
         return n;
     }},
    // The first directory of PATH that holds the file wins.
    {"BareNameThroughPath",
     [](const zt::InstallTree& tree) {
         MakeDir(tree.Path("bin1"));
         const std::string second = fs::path(tree.CopyExeInto("bin2")).parent_path();
         tree.CopyExeInto("bin3");
         Naming n{zt::Options(tree), second};
         n.options.argv0 = "Zovtar";
         n.options.env = {{"PATH", tree.Path("bin1") + ":" + second + ":" + tree.Path("bin3")}};
         return n;
     }},
    {"DotDotInAbsolutePath",
     [](const zt::InstallTree& tree) {
         MakeDir(tree.Path("sub/deeper"));
         Naming n{zt::Options(tree), tree.Dir()};
         n.options.argv0 = tree.Dir() + "/sub/./deeper/../../Zovtar";
         return n;
     }},
    // A name with a slash is taken against the current directory, as the
    // kernel took it to start the program; PATH is not asked, even when it
    // holds a file of that relative name.
    {"RelativePathAgainstCurrentDirNotPath",
     [](const zt::InstallTree& tree) {
         const std::string here = tree.CopyExeInto("here/bin");
         tree.CopyExeInto("other/bin");
         Naming n{zt::Options(tree), fs::path(here).parent_path()};
         n.options.exe = here;
         n.options.argv0 = "bin/Zovtar";
         n.options.cwd = tree.Path("here");
         n.options.env = {{"PATH", tree.Path("other")}};
         return n;
     }},
    {"DotSlashNameNotPath",
     [](const zt::InstallTree& tree) {
         const std::string onPath = fs::path(tree.CopyExeInto("bin")).parent_path();
         Naming n{zt::Options(tree), tree.Dir()};
         n.options.argv0 = "./Zovtar";
         n.options.cwd = tree.Dir();
         n.options.env = {{"PATH", onPath}};
         return n;
     }},
    {"DotDotRelativePath",
     [](const zt::InstallTree& tree) {
         MakeDir(tree.Path("sub/deeper"));
         Naming n{zt::Options(tree), tree.Dir()};
         n.options.argv0 = "../../Zovtar";
         n.options.cwd = tree.Path("sub/deeper");
         n.options.env = {{"PATH", tree.Path("sub")}};
         return n;
     }},
    // A symbolic link is not followed: the folder of the name used is the
    // home, so one binary can serve several trees.
    {"RelativeSymlinkIsNotFollowed",
     [](const zt::InstallTree& tree) {
         MakeDir(tree.Path("second"));
         fs::create_symlink("../Zovtar", tree.Path("second/Zovtar"));
         Naming n{zt::Options(tree), tree.Path("second")};
         n.options.exe = tree.Path("second/Zovtar");
         n.options.argv0 = "second/Zovtar";
         n.options.cwd = tree.Dir();
         return n;
     }},
    {"AbsoluteSymlinkIsNotFollowed",
     [](const zt::InstallTree& tree) {
         MakeDir(tree.Path("second"));
         fs::create_symlink(tree.Exe(), tree.Path("second/Zovtar"));
         Naming n{zt::Options(tree), tree.Path("second")};
         n.options.exe = tree.Path("second/Zovtar");
         return n;
     }},
    // Not found through PATH: the caller's directory stays.
    {"NotOnPathKeepsCallersDir",
     [](const zt::InstallTree& tree) {
         MakeDir(tree.Path("caller"));
         MakeDir(tree.Path("empty"));
         Naming n{zt::Options(tree), tree.Path("caller")};
         n.options.argv0 = "Zovtar";
         n.options.cwd = tree.Path("caller");
         n.options.env = {{"PATH", tree.Path("empty")}};
         return n;
     }},
};

class WorkingDirectory : public zt::ZovtarTest,
                         public ::testing::WithParamInterface<std::tuple<NamingRow, bool>> {};

TEST_P(WorkingDirectory, IsTheExecutablesDirectory) {
    const auto& [row, asDaemon] = GetParam();
    Naming naming = row.make(Tree());
    ASSERT_FALSE(HasFailure());
    // The plugin folder is looked for in the same home; the tree has none.
    const std::string folderRecord =
        "plugin folder " + naming.expected + "/plugins cannot be opened";
    if (asDaemon) {
        zt::DaemonStart start = zt::StartDaemon(naming.options);
        ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
        ASSERT_TRUE(start.daemon);
        EXPECT_EQ(zt::WorkingDirectory(start.daemon.Pid()), naming.expected);
        EXPECT_TRUE(Syslog().WaitFor([&](const zt::SyslogRecord& r) {
            return r.pid == start.daemon.Pid() && r.text.rfind(folderRecord, 0) == 0;
        })) << Syslog().Describe();
        start.daemon.Signal(SIGTERM);
        EXPECT_EQ(start.daemon.Wait(), Exited(0));
    } else {
        zt::Process run = zt::StartForeground(naming.options);
        ASSERT_TRUE(run.WaitForStdout("press any key")) << run.Stdout() << run.Stderr();
        EXPECT_EQ(zt::WorkingDirectory(run.Pid()), naming.expected);
        run.CloseStdin();
        EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
        EXPECT_NE(run.Stderr().find(folderRecord), std::string::npos) << run.Stderr();
    }
}

INSTANTIATE_TEST_SUITE_P(Namings, WorkingDirectory,
                         ::testing::Combine(::testing::ValuesIn(kNamings), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Daemon" : "_Foreground");
                         });

}  // namespace
