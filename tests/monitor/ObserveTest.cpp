// What an operator sees of a running daemon: the names of its threads, what
// --verbose tells of the start, the monitor's JSON as a strict reader takes
// it, and what the monitor says when it cannot connect.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/MonitorRun.h"
#include "support/JsonCheck.h"

namespace {

using namespace std::chrono_literals;
using monitor_test::BuiltBesideBinary;
using monitor_test::Monitor;
using monitor_test::WaitFor;

// The names of the threads of `pid`, with how many bear each.
std::map<std::string, int> ThreadNames(pid_t pid) {
    std::map<std::string, int> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) ++names[name];
    }
    closedir(dir);
    return names;
}

std::string Show(const std::map<std::string, int>& names) {
    std::string text;
    for (const auto& [name, count] : names) text += name + " x" + std::to_string(count) + "\n";
    return text;
}

class Observe : public Monitor {};

// Each service thread under its role, each worker under its call and its
// plugin's file (cut to the 15 bytes the kernel keeps), and a thread that a
// plugin starts itself under the name of the thread it was started from:
// here the main thread's, from Open.
TEST_F(Observe, ThreadsBearTheirRolesAndWorkersTheirPlugins) {
    const std::string held =
        "readEvents 1\nstartupIoctl 1\n"
        "on Read req=0 : wait flag=go\n"
        "on Ioctl1 : wait flag=go\n";
    zt::AddScripted(Tree(), "recorder-of-channel-7", "id 0x102\n" + held);
    StartDaemon("id 0x101\n" + held + "on Open thread : wait flag=go\n");
    const std::vector<std::string> expected = {"zv-delivery",    "zv-scheduler", "zv-watch",
                                               "zv-r:P1",        "zv-i:P1",      "zv-r:recorder-o",
                                               "zv-i:recorder-o"};
    std::map<std::string, int> names;
    const bool all = WaitFor([&] {
        names = ThreadNames(m_daemon.Pid());
        for (const std::string& name : expected)
            if (!names.count(name)) return false;
        return true;
    });
    EXPECT_TRUE(all) << Show(names) << m_daemon.Stderr();
    for (const char* name : {"zv-delivery", "zv-scheduler", "zv-watch"})
        EXPECT_EQ(names[name], 1) << name << "\n" << Show(names);
    // The main thread, P1's own thread started in Open, and the monitor
    // plugin's server thread, also started in its Open, keep the program's
    // name (under an emulator the process, and so that name, is the
    // emulator's, as are threads of its own).
    std::string program = "Zovtar";
    if (zt::UnderEmulator()) {
        program = zt::ReadFile("/proc/" + std::to_string(m_daemon.Pid()) + "/comm");
        program = program.substr(0, program.find('\n'));
    }
    EXPECT_GE(names[program], 3) << Show(names);
    Go();
    StopDaemon();
}

// --verbose adds one record per plugin that was started; a refusal is told
// as without it.
TEST_F(Observe, VerboseTellsWhatTheStartMadeOfEachPlugin) {
    zt::AddScripted(Tree(), "P0", "id 0x80000000\n");
    const zt::RunOptions plain = Prepare("id 0x101\nreadEvents 1\nmask4 0x1001\n");
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "--verbose" : "plain");
        zt::RunOptions options = plain;
        if (verbose) options.args.push_back("--verbose");
        StartForeground(std::move(options));
        StopDaemon();
        const std::string err = m_daemon.Stderr();
        const std::regex p1(
            "plugin P1\\.so: id 0x00000101, loaded in [0-9]+ ms, opened in [0-9]+ ms with code 0; "
            "entries: Load Unload Open Close Read Write Seek IOCTL; startupIoctl=0 readEvents=1 "
            "writeEvents=0 mask4=0x00001001\n");
        const std::regex monitor(
            "plugin monitor\\.so: id 0x[0-9A-F]{8}, loaded in [0-9]+ ms, "
            "opened in [0-9]+ ms with code 0; entries: [A-Za-z ]+;");
        EXPECT_EQ(std::regex_search(err, p1), verbose) << err;
        EXPECT_EQ(std::regex_search(err, monitor), verbose) << err;
        EXPECT_NE(err.find("plugin P0.so uses the core's own ID 0x80000000"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("plugin P0.so: id"), std::string::npos) << err;
    }
}

// Text that is not UTF-8 and controls of both sets, in the JSON lines and in
// the text: the JSON reads back in Python's strict reader, with no number a
// double cannot hold; the text holds no raw control byte.
TEST_F(Observe, JsonLinesReadBackWhateverTheText) {
    StartDaemon(
        "id 0x101\n"
        "on Open thread : wait flag=go"
        " ; post cat=0x011 code=0x1001 text=\"caf\\xe9 \\x9b31m \\xc2\\x85 \\xc3\\xa9t\\xc3\\xa9"
        " \\xe2\\x80\\xa8 \\xed\\xa0\\x80 \\xc0\\xaf\\xf0\\x9f\\x98\""
        " ; post cat=0x010 code=0x2002 text=done\n");
    zt::Process json = Client({"--json"});
    zt::Process text = Client({});
    Go();
    ASSERT_TRUE(json.WaitForStdout("done")) << json.Stdout() << m_daemon.Stderr();
    ASSERT_TRUE(text.WaitForStdout("done")) << text.Stdout();
    StopDaemon();

    const zt::JsonRead read = zt::ReadJson(json.Stdout(), zt::JsonForm::kLines);
    ASSERT_TRUE(read.ok) << read.problem << "\n" << json.Stdout();
    // Bytes that are not UTF-8 as the characters of their numbers; valid
    // characters as they are, controls and line separators escaped.
    EXPECT_NE(read.values.find("\"text\":\"caf\\u00e9 \\u009b31m \\u0085 \\u00e9t\\u00e9 \\u2028 "
                               "\\u00ed\\u00a0\\u0080 \\u00c0\\u00af\\u00f0\\u009f\\u0098\""),
              std::string::npos)
        << read.values;
    EXPECT_NE(read.values.find("\"categories\":17,\"category_names\":[\"cat0\",\"cat4\"]"),
              std::string::npos)
        << read.values;
    // The time as a string, exact, and as seconds and nanoseconds that make it up.
    const std::regex time("\"time_ns\":\"([0-9]+)\",\"time_s\":([0-9]+),\"time_nsec\":([0-9]+)");
    int times = 0;
    for (std::sregex_iterator it(read.values.begin(), read.values.end(), time), end; it != end;
         ++it, ++times) {
        const unsigned long long ns = std::stoull((*it)[1]);
        EXPECT_EQ(ns, std::stoull((*it)[2]) * 1000000000ull + std::stoull((*it)[3])) << it->str();
        EXPECT_GT(ns, 1ull << 53) << "a time of today is beyond what a double holds";
    }
    EXPECT_GE(times, 2) << read.values;

    // The text form: escapes for what is not UTF-8 or is a control; the valid
    // letters themselves.
    EXPECT_NE(text.Stdout().find(
                  "text=\"caf\\xe9 \\x9b31m \\u0085 \xc3\xa9t\xc3\xa9 \\u2028 \\xed\\xa0\\x80 "
                  "\\xc0\\xaf\\xf0\\x9f\\x98\""),
              std::string::npos)
        << text.Stdout();
}

// A socket that a test makes and serves (or not), in a folder others may search.
struct TestSocket {
    std::string path;
    int fd = -1;
    TestSocket(const std::string& folder, bool listening, mode_t mode) {
        std::filesystem::create_directories(folder);
        chmod(folder.c_str(), 0755);
        path = folder + "/monitor.sock";
        unlink(path.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        if (listening) {
            EXPECT_EQ(listen(fd, 4), 0);
        }
        chmod(path.c_str(), mode);
        if (!listening) {
            close(fd);
            fd = -1;
        }
    }
    ~TestSocket() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
};

constexpr uid_t kOtherUser = 65534;

// What the command says when it cannot connect, by cause.
TEST_F(Observe, ConnectErrorsSayWhatIsWrong) {
    const std::string folder = Tree().Path("sockets");
    TestSocket refused(folder + "/refused", false, 0600);
    TestSocket roots(folder + "/roots", true, 0600);
    chmod(Tree().Path("").c_str(), 0755);
    chmod(folder.c_str(), 0755);
    struct Case {
        const char* what;
        std::string socket;
        uid_t user;
        const char* said;
    };
    const Case cases[] = {
        {"missing", folder + "/none.sock", 0,
         ": No such file or directory (is the daemon running? is monitor.so in its plugins?)"},
        {"refused", refused.path, 0,
         ": Connection refused (is the daemon running? is monitor.so in its plugins?)"},
        {"root's", roots.path, kOtherUser,
         ": Permission denied (the socket is root's (mode 0600): run as root)"},
    };
    for (const Case& c : cases) {
        zt::RunOptions options;
        options.exe = BuiltBesideBinary("zovtar-monitor");
        options.args = {"--socket", c.socket};
        options.user = c.user;
        zt::Process run = zt::Process::Start(options);
        EXPECT_EQ(run.Wait(), zt::Exited(1)) << c.what;
        EXPECT_NE(run.Stderr().find("cannot connect to " + c.socket + c.said), std::string::npos)
            << c.what << ": " << run.Stderr();
    }
}

// A user whose own socket is absent reaches the system daemon's, root's:
// told to run as root while it is root's alone, connected once it is open.
TEST_F(Observe, AUserWithoutASocketOfItsOwnFallsBackToTheSystemOne) {
    StartDaemon("id 0x101\n");
    const std::string runtime = Tree().Path("user-runtime");
    std::filesystem::create_directories(runtime);
    chown(runtime.c_str(), kOtherUser, kOtherUser);
    zt::RunOptions options;
    options.exe = BuiltBesideBinary("zovtar-monitor");
    options.user = kOtherUser;
    options.env = {{"XDG_RUNTIME_DIR", runtime}};
    options.unsetEnv = {"ZOVTAR_MONITOR_SOCKET"};
    {
        zt::Process run = zt::Process::Start(options);
        EXPECT_EQ(run.Wait(), zt::Exited(1));
        EXPECT_NE(run.Stderr().find("cannot connect to /run/zovtar-monitor.sock: Permission denied "
                                    "(the socket is root's (mode 0600): run as root)"),
                  std::string::npos)
            << run.Stderr();
    }
    ASSERT_EQ(chmod(m_socket.c_str(), 0666), 0) << m_socket;
    {
        zt::Process run = zt::Process::Start(options);
        EXPECT_TRUE(run.WaitForStdout("# connected to /run/zovtar-monitor.sock"))
            << run.Stdout() << run.Stderr();
        StopDaemon();
        EXPECT_EQ(run.Wait(), zt::Exited(0)) << run.Stderr();
    }
}

}  // namespace
