// The plugin checker run on broken plugins and good ones: its exit status and the key lines of its
// report.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Version.h"
#include "host/Scripted.h"
#include "support/Isolation.h"
#include "support/JsonCheck.h"

namespace {

using zt::AddScripted;
using zt::Exited;

// zovtar-check is built beside the core's binary.
std::string Checker() {
    const std::string binary = zt::RequiredEnv("ZOVTAR_BINARY");
    // The cut keeps the last slash, so "/opt/bin/core" gives "/opt/bin/zovtar-check". With no
    // slash at all, npos + 1 wraps to 0 and the bare name is left.
    return binary.substr(0, binary.rfind('/') + 1) + "zovtar-check";
}

// What one finished run of the checker left. An optional without a value compares unequal to a
// real exit status, so a run that gave no status fails the comparisons with Exited.
struct CheckRun {
    std::optional<zt::ExitStatus> status;
    std::string out;
    std::string err;
};

// Runs the checker to its end with these arguments and extra environment, and hands back its
// status and both streams. It judges nothing itself: the tests compare the status and search the
// text.
CheckRun RunChecker(const std::vector<std::string>& args,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    zt::RunOptions options;
    options.exe = Checker();
    options.args = args;
    options.env = std::move(env);
    zt::Process process = zt::Process::Start(options);
    CheckRun run;
    // The streams are taken only after the wait, so they are read once the process has ended and
    // not halfway through a report.
    run.status = process.Wait();
    run.out = process.Stdout();
    run.err = process.Stderr();
    return run;
}

// Fixture for the checker's tests. CheckerReport and HostileLibrary derive from it, so they get
// the same isolation requirement and the same helper for libraries that read no script.
class Checker : public ::testing::Test {
protected:
    void SetUp() override { ZT_REQUIRE_ISOLATION(); }
    // A plugin built by the tests (no script) copied into the tree's plugins/.
    std::string AddBuilt(const std::string& variant, const std::string& name) const {
        // AddScripted is used for its placing of the library under plugins/. The script it leaves
        // is empty and is removed again, so that the tree holds the library without a .conf beside
        // it.
        AddScripted(tree, name, "", variant);
        std::filesystem::remove(tree.Path("scripts/" + name + ".conf"));
        return tree.Path("plugins/" + name + ".so");
    }
    // GoogleTest builds a new fixture object for each test, parameterised ones included, so
    // changes of mode or owner made in one test do not reach the next.
    zt::InstallTree tree;
};

// One plugin, how it is installed, and what the checker must say of it. An empty script is not the
// same as a null one: "" still installs a .conf, while null goes through AddBuilt, which removes
// it.
struct Row {
    const char* name;
    const char* variant;  // The built plugin, in $ZOVTAR_PLUGIN_DIR.
    const char* script;   // The scripted plugin's script; null for the small test plugins.
    std::vector<std::string> args;  // Before the plugin; "@dir" is the tree's plugins/.
    int exitCode;
    std::vector<std::string> lines;  // Each a line of the report, or the start of one.
    // -1 means "leave it", since 0 is a valid mode and a valid uid. The fields are filled by
    // position, so a row that sets an owner has to spell out a mode first, as the one with 0644
    // and 65534 does.
    int mode = -1;                   // The plugin file's mode, when not as built.
    int owner = -1;                  // Its owner (and group), when not root.
};

class CheckerReport : public Checker, public ::testing::WithParamInterface<Row> {};

// Installs the row's plugin as p.so, applies its mode and owner, runs the checker on it and
// compares the exit status and the listed lines. The listed lines may stand in any order in the
// report, and further lines are allowed.
TEST_P(CheckerReport, ReportsAndExits) {
    const Row& row = GetParam();
    std::string plugin;
    if (row.script) {
        AddScripted(tree, "p", row.script, row.variant);
        plugin = tree.Path("plugins/p.so");
    } else {
        plugin = AddBuilt(row.variant, "p");
    }
    // Mode and owner can be set only now that the file exists. These are assertions because a
    // plugin left with its usual mode or owner would make the row test something else.
    if (row.mode >= 0) {
        ASSERT_EQ(chmod(plugin.c_str(), static_cast<mode_t>(row.mode)), 0);
    }
    if (row.owner >= 0) {
        ASSERT_EQ(chown(plugin.c_str(), row.owner, row.owner), 0);
    }
    // A neighbour in the folder that --dir names, under an id of its own.
    AddScripted(tree, "other", "id 0x42\n");
    // The rows are built before a tree exists, so they write "@dir" and the real folder is put in
    // here. With id 0x42 a plugin collides with the neighbour above; with 0x10, as in the row
    // Good, it does not.
    std::vector<std::string> args;
    for (const std::string& arg : row.args)
        args.push_back(arg == "@dir" ? tree.Path("plugins") : arg);
    args.push_back(plugin);
    const CheckRun run = RunChecker(args);
    ASSERT_EQ(run.status, Exited(row.exitCode)) << run.out << run.err;
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test: the report opens with the plugin's path on a line of its own.
    EXPECT_EQ(run.out.rfind(plugin + "\n", 0), 0u) << run.out;
    // qemu-user cannot make the namespaces the library is kept in: the
    // checker warns that it ran without them, one warning more than natively.
    const bool apart = !(zt::UnderEmulator() &&
                         run.out.find("the library ran with no namespaces") != std::string::npos);
    // The line is taken by copy because it may be changed below. "0 warnings" is 10 characters
    // long, so under the emulator "p.so: 0 errors, 0 warnings" becomes "p.so: 0 errors, 1
    // warning".
    for (std::string line : row.lines) {
        if (!apart && line.ends_with(": 0 errors, 0 warnings"))
            line.replace(line.size() - 10, 10, "1 warning");
        // The newline and two spaces tie the match to the start of a report line. Its end is left
        // open, so a row may give only the stable beginning, as "error: id 0x00000042 is also the
        // id of " does before a path that differs from run to run.
        EXPECT_NE(run.out.find("\n  " + line), std::string::npos) << "no line: " << line << "\n"
                                                                  << run.out;
    }
}

// The common start of two expected lines. It is wrapped in std::string where it is used, because
// two character arrays cannot be joined with +.
const char kRefused[] = "error: Load returned ";

// An error line goes with exit status 1, while a warning alone leaves it at 0, as the row IdZero
// shows. LoadHangs sleeps 600 s against a limit of 3 s, so its Load cannot end by itself before
// the limit. The row names become test names and must therefore be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    BrokenPlugins, CheckerReport,
    ::testing::Values(
        Row{"NoLoad",
            "zt_test_noload.so",
            "",
            {},
            1,
            {"missing: Load", "error: no entry point Load: the core releases the library"}},
        Row{"LoadCrashes",
            "zt_check_crash.so",
            nullptr,
            {},
            1,
            {"error: Load ended the process by signal 11 (SIGSEGV"}},
        Row{"LoadHangs",
            "zt_test_plugin.so",
            "id 0x10\non Load: sleep ms=600000\n",
            {"--timeout", "3"},
            1,
            {"error: Load did not finish within 3 s and was stopped"}},
        Row{"LoadReturnsOne",
            "zt_test_plugin.so",
            "id 0x10\non Load: return value=1\n",
            {},
            1,
            {std::string(kRefused) + "1 and errorCode 0: the core refuses the plugin "
                                     "(\"plugin p.so load returned 1 error 0\")"}},
        Row{"ErrorCode",
            "zt_test_plugin.so",
            "id 0x10\nerrorCode -1\n",
            {},
            1,
            {"startupIoctl 0, readEvents 0, writeEvents 0, errorCode -1",
             std::string(kRefused) + "0 and errorCode -1"}},
        // The core's rule on ids and its words, from the same source.
        Row{"IdZero",
            "zt_test_plugin.so",
            "id 0\nwriteEvents 1\n",
            {},
            0,
            {"id: 0x00000000",
             "warning: the core loads the plugin but warns (\"plugin p.so has ID 0x00000000: the "
             "core takes the events it posts for requests\")"}},
        Row{"CoreId",
            "zt_test_plugin.so",
            "id 0x80000000\n",
            {},
            1,
            {"error: the core refuses the plugin (\"plugin p.so uses the core's own ID 0x80000000 "
             "and is refused\")"}},
        // What the core refuses of the file itself is an error.
        Row{"OwnedByAnotherUser",
            "zt_test_plugin.so",
            "id 0x10\n",
            {},
            1,
            {"error: the core refuses the file (\"plugin p.so refused: owned by uid 65534, neither "
             "root nor the user this process runs as\")"},
            0644,
            65534},
        Row{"WritableByAll",
            "zt_test_plugin.so",
            "id 0x10\n",
            {},
            1,
            {"error: the core refuses the file (\"plugin p.so refused: mode 0666 lets others than "
             "its owner write it\")"},
            0666},
        Row{"WritableByTheGroup",
            "zt_test_plugin.so",
            "id 0x10\n",
            {},
            1,
            {"error: the core refuses the file (\"plugin p.so refused: mode 0664 lets others than "
             "its owner write it\")"},
            0664},
        Row{"IdOfAPluginInTheFolder",
            "zt_test_plugin.so",
            "id 0x42\n",
            {"--dir", "@dir"},
            1,
            {"error: id 0x00000042 is also the id of "}},
        Row{"WriteEventsWithoutWrite",
            "zt_test_loadonly.so",
            "id 0x10\nwriteEvents 1\n",
            {},
            1,
            {"error: writeEvents is set but there is no entry point Write"}},
        Row{"ReadEventsWithoutRead",
            "zt_test_loadonly.so",
            "id 0x10\nreadEvents 1\n",
            {},
            1,
            {"error: readEvents is set but there is no entry point Read"}},
        Row{"StartupIoctlWithoutIoctl",
            "zt_test_loadonly.so",
            "id 0x10\nstartupIoctl 1\n",
            {},
            1,
            {"error: startupIoctl is set but there is no entry point IOCTL"}},
        Row{"UndefinedSymbol",
            "zt_check_undefined.so",
            nullptr,
            {},
            1,
            {"error: undefined symbol zt_check_absent: the core cannot load the library"}},
        Row{"MisspeltIoctl",
            "zt_check_misspelt.so",
            nullptr,
            {},
            1,
            {"missing: Unload Open Close Read Write Seek IOCTL",
             "error: startupIoctl is set but there is no entry point IOCTL",
             "warning: exports Ioctl, not IOCTL: entry names are case-sensitive"}},
        Row{"LoadWithoutExternC",
            "zt_check_mangled.so",
            nullptr,
            {},
            1,
            {"error: no entry point Load",
             "warning: exports _Z4LoadPKvPv, a C++ name: declare Load "
             "extern \"C\""}},
        Row{"Good",
            "zt_test_plugin.so",
            "id 0x10\nwriteEvents 1\nreadEvents 1\nstartupIoctl 1\nmask1 0xFFFFFFFF\n",
            {"--dir", "@dir"},
            0,
            {"entry points: Load Unload Open Close Read Write Seek IOCTL", "id: 0x00000010",
             "masks: 0x00000000 0xFFFFFFFF 0x00000000", "p.so: 0 errors, 0 warnings"}}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The good plugin comes first and the bad one second, so finding both ids and both error counts
// shows that the two were reported separately and that one failure decides the status. The option
// stands after the plugins, which also shows that its place does not matter here.
TEST_F(Checker, AnErrorInOnePluginFailsTheRunAndEveryPluginIsReported) {
    AddScripted(tree, "good", "id 0x10\n");
    AddScripted(tree, "bad", "id 0x80000000\n");
    const CheckRun run =
        RunChecker({tree.Path("plugins/good.so"), tree.Path("plugins/bad.so"), "--json"});
    ASSERT_EQ(run.status, Exited(1)) << run.out << run.err;
    EXPECT_NE(run.out.find("\"id\": \"0x00000010\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"errors\": 0"), std::string::npos) << run.out;
    // The report quotes the core's words inside a JSON string, so the inner quotation marks arrive
    // with a backslash before them, and the literal has to escape both characters.
    EXPECT_NE(run.out.find("\"text\": \"the core refuses the plugin (\\\"plugin bad.so uses the "
                           "core's own ID 0x80000000"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"errors\": 1"), std::string::npos) << run.out;
}

TEST_F(Checker, APluginOfTheFolderWithTheSameNameIsTheOneItReplaces) {
    // A new build of "p" checked against the installed folder holding its
    // older build, which has the same id: no collision. Another file of that
    // id collides: the folder was read, in either spelling of the option.
    AddScripted(tree, "p", "id 0x42\n");
    // A second tree plays the place where new builds lie. Three files now share id 0x42: the
    // installed p.so and the new p.so and q.so. Only the file name tells a replacement from a
    // collision.
    zt::InstallTree build;
    AddScripted(build, "p", "id 0x42\n");
    AddScripted(build, "q", "id 0x42\n");
    for (const std::vector<std::string>& dir :
         {std::vector<std::string>{"--dir", tree.Path("plugins")},
          std::vector<std::string>{"--dir=" + tree.Path("plugins")}}) {
        std::vector<std::string> args = dir;
        args.push_back(build.Path("plugins/p.so"));
        const CheckRun same = RunChecker(args);
        EXPECT_EQ(same.status, Exited(0)) << dir[0] << "\n" << same.out << same.err;
        // Only the last argument changes, so the two runs differ in nothing but the plugin. That
        // q.so fails also proves that the folder was read, without which the success of p.so would
        // mean little.
        args.back() = build.Path("plugins/q.so");
        const CheckRun other = RunChecker(args);
        EXPECT_EQ(other.status, Exited(1)) << dir[0] << "\n" << other.out << other.err;
        // The report has to name the installed file that holds the id, not just say that there is
        // a collision.
        EXPECT_NE(other.out.find(tree.Path("plugins/p.so")), std::string::npos) << dir[0] << "\n"
                                                                                << other.out;
    }
}

TEST_F(Checker, JsonReadsBackWhateverTheBytesOfAPath) {
    // A Latin-1 file name, an 8-bit CSI and a C1 control written in UTF-8.
    const std::string name = "caf\xe9\x9b\xc2\x85";
    // The byte 0xe9 would open a three-byte UTF-8 sequence, but after 0x9b comes 0xc2, which
    // cannot continue it. The first two bytes are thus escaped singly, while 0xc2 0x85 is valid
    // and becomes one escape, which gives the three escapes expected below.
    AddScripted(tree, name, "id 0x10\n");
    const CheckRun run = RunChecker({"--json", tree.Path("plugins/" + name + ".so")});
    ASSERT_EQ(run.status, Exited(0)) << run.out << run.err;
    // The whole output must parse as one JSON document before its values are searched; a search
    // alone could succeed in output that no reader accepts.
    const zt::JsonRead read = zt::ReadJson(run.out, zt::JsonForm::kDocument);
    ASSERT_TRUE(read.ok) << read.problem << "\n" << run.out;
    EXPECT_NE(read.values.find("caf\\u00e9\\u009b\\u0085.so\""), std::string::npos) << read.values;
}

// Status 2 stands for a command line that could not be used, apart from the 1 given for an error
// found in a plugin or folder. A folder that does not exist belongs to the first kind; one that
// the core refuses gives 1, as AFolderTheCoreRefusesIsAnError checks.
TEST_F(Checker, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // Expected at the start of standard output.
    };
    // The two small limits are 0.4 ms and 0.9 ms. Rounding to the nearest millisecond would turn
    // the second into 1, cutting off would make it 0; both must be refused, so neither way lets a
    // limit under one millisecond through.
    const Case cases[] = {
        {{"--version"}, 0, std::string("zovtar-check ") + ZOVTAR_VERSION + "\n"},
        {{"--help"}, 0, "Usage: zovtar-check [OPTION]... PLUGIN.so...\n"},
        {{}, 2, ""},
        {{"--timeout", "soon", "x.so"}, 2, ""},
        // Kept in whole milliseconds: a limit under one would be none.
        {{"--timeout", "0.0004", "x.so"}, 2, ""},
        {{"--timeout", "0.0009", "x.so"}, 2, ""},
        {{"--dir", tree.Path("absent"), tree.Path("x.so")}, 2, ""},
        {{"--frobnicate"}, 2, ""},
    };
    for (const Case& c : cases) {
        const CheckRun run = RunChecker(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(run.status, Exited(c.exitCode)) << what << ": " << run.err;
        // Only as much output as the case gives is compared. For an empty expectation this
        // compares two empty strings and holds whatever was printed, so the cases with status 2
        // are judged by the status and standard error.
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << what;
        if (c.exitCode == 2) {
            EXPECT_NE(run.err.find("zovtar-check: "), std::string::npos) << what;
        }
    }
}

// ---- Libraries that turn on the checker: it still ends, tells the truth and leaves nothing
// behind.

// True while `pid` runs (a process that has ended but is not reaped does not count).
bool Alive(pid_t pid) {
    // For a process that no longer exists the file does not open, the text stays empty and no
    // bracket is found, so the answer is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which stands in brackets and may itself hold
    // spaces or brackets. In "812 (a) b) S 1" the last bracket is the right one, and the state
    // lies two characters after it.
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// One library that acts against the process checking it, with the outcome the checker must still
// reach.
struct HostileRow {
    const char* name;
    const char* library;  // Built in $ZOVTAR_PLUGIN_DIR.
    int exitCode;
    std::vector<std::string> lines;  // Each a line of the report, or the start of one.
    bool leavesAProcess;             // It starts a process that would outlive the check.
};

// GoogleTest finds this overload by the argument's type and prints the row's name in its messages
// in place of the struct's raw bytes.
void PrintTo(const HostileRow& row, std::ostream* out) { *out << row.name; }

class HostileLibrary : public Checker, public ::testing::WithParamInterface<HostileRow> {};

// Checks the status and report as CheckerReport does, then, for a library that starts a process of
// its own, that this process is gone once the checker has returned.
TEST_P(HostileLibrary, NeitherFoolsNorHoldsTheChecker) {
    if (zt::UnderEmulator())
        GTEST_SKIP() << "qemu-user cannot make the user and pid namespaces the checker keeps a "
                        "library in: the hostile libraries are judged on the native build";
    const HostileRow& row = GetParam();
    const std::string plugin = AddBuilt(row.library, "p");
    // The path is handed over in ZT_HOSTILE_PIDS, and the number of the library's process is read
    // back from this file after the run.
    const std::string pids = tree.Path("pids");
    const CheckRun run = RunChecker({"--timeout", "20", plugin}, {{"ZT_HOSTILE_PIDS", pids}});
    ASSERT_EQ(run.status, Exited(row.exitCode)) << run.out << run.err;
    EXPECT_EQ(run.out.rfind(plugin + "\n", 0), 0u) << run.out;
    for (const std::string& line : row.lines)
        EXPECT_NE(run.out.find("\n  " + line), std::string::npos) << "no line: " << line << "\n"
                                                                  << run.out;
    // The library ran apart from the checker: no line says it could not.
    EXPECT_EQ(run.out.find("the library ran with"), std::string::npos) << run.out;
    if (!row.leavesAProcess) return;
    std::ifstream in(pids);
    pid_t pid = 0;
    // This must stop the test on failure: pid would still be 0, and kill with 0 signals the whole
    // process group of the test.
    ASSERT_TRUE(in >> pid) << "the library's process never wrote its pid";
    // The answer is taken before the kill, which is only tidying up and would otherwise hide a
    // survivor. The expectation comes last, so the process is removed even when the test fails.
    const bool alive = Alive(pid);
    if (alive) kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);  // This process adopts orphans (Isolation.h).
    EXPECT_FALSE(alive) << "process " << pid << " of the library outlived the check";
}

// The first three libraries must still get a clean report and status 0, since the checker has to
// withstand what they do. The last must get 1: an exit with status 0 does not count as a finished
// check.
INSTANTIATE_TEST_SUITE_P(
    Libraries, HostileLibrary,
    ::testing::Values(
        HostileRow{"StopsItsParents",
                   "zt_hostile_stops_parents.so",
                   0,
                   {"id: 0x00C4A510", "p.so: 0 errors, 0 warnings"},
                   false},
        HostileRow{"KillsItsParents",
                   "zt_hostile_kills_parents.so",
                   0,
                   {"id: 0x00C4A510", "p.so: 0 errors, 0 warnings"},
                   false},
        HostileRow{"LeavesASessionBehind",
                   "zt_hostile_leaves_session.so",
                   0,
                   {"id: 0x00C4A510", "p.so: 0 errors, 0 warnings"},
                   true},
        // Lines of a clean Load on every descriptor, then exit(0) before Load.
        HostileRow{"ForgesItsReport",
                   "zt_hostile_forges_report.so",
                   1,
                   {"error: after the report of Load was written, code of the library exited the "
                    "process with status 0 before the check came to its end"},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// The refused folder is in a tree of its own, so the plugin under check keeps its normal place,
// mode and owner, and the failure can come only from the folder.
TEST_F(Checker, AFolderTheCoreRefusesIsAnError) {
    AddScripted(tree, "p", "id 0x10\n");
    zt::InstallTree folderTree;
    AddScripted(folderTree, "other", "id 0x42\n");
    const std::string folder = folderTree.Path("plugins");
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        std::string reason;
    };
    // Both cases use the same folder in turn. The second sets mode 0755 and so undoes the 0777 of
    // the first, which leaves each case a single ground for refusal.
    const Case cases[] = {
        {"WritableByAll", 0777, 0, "mode 0777 lets others than its owner write it"},
        {"OwnedByAnother", 0755, 65534, "owned by uid 65534"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        const CheckRun run = RunChecker({"--dir", folder, tree.Path("plugins/p.so")});
        EXPECT_EQ(run.status, Exited(1)) << c.name << ": " << run.err;
        // The message is looked for on standard error, since it concerns the folder and not one
        // plugin's report. The reason may be just the beginning of the core's words, as "owned by
        // uid 65534" is.
        EXPECT_NE(run.err.find("error: the folder " + folder +
                               ": the core refuses it (\"plugin "
                               "folder " +
                               folder + " refused: " + c.reason),
                  std::string::npos)
            << c.name << ": " << run.err;
    }
}

}  // namespace
