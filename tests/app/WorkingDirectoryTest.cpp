// The working directory becomes the executable's directory, however the executable was named.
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
    // A relative name with a directory part is looked up through PATH too,
    // not against the current directory, even when it exists there.
    {"RelativePathThroughPathNotCurrentDir",
     [](const zt::InstallTree& tree) {
         tree.CopyExeInto("here/bin");
         const std::string found = fs::path(tree.CopyExeInto("other/bin")).parent_path();
         Naming n{zt::Options(tree), found};
         n.options.argv0 = "bin/Zovtar";
         n.options.cwd = tree.Path("here");
         n.options.env = {{"PATH", tree.Path("other")}};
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
    if (asDaemon) {
        zt::DaemonStart start = zt::StartDaemon(naming.options);
        ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
        ASSERT_TRUE(start.daemon);
        EXPECT_EQ(zt::WorkingDirectory(start.daemon.Pid()), naming.expected);
        start.daemon.Signal(SIGTERM);
        EXPECT_EQ(start.daemon.Wait(), Exited(0));
    } else {
        zt::Process run = zt::StartForeground(naming.options);
        ASSERT_TRUE(run.WaitForStdout("press any key")) << run.Stdout() << run.Stderr();
        EXPECT_EQ(zt::WorkingDirectory(run.Pid()), naming.expected);
        run.CloseStdin();
        EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
    }
}

INSTANTIATE_TEST_SUITE_P(Namings, WorkingDirectory,
                         ::testing::Combine(::testing::ValuesIn(kNamings), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Daemon" : "_Foreground");
                         });

}  // namespace
