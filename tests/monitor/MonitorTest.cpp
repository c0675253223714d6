// The bus monitor against the real daemon: monitor.so in the plugin folder,
// the zovtar-monitor command as its client, and the scripted test plugin
// posting the events.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "monitor/MonitorRun.h"

namespace {

using namespace std::chrono_literals;
using monitor_test::BuiltBesideBinary;
using monitor_test::Count;
using monitor_test::Monitor;
using monitor_test::WaitFor;
using zt::Journal;

// Every event in order, from one thread of P1; D passes every filter below
// and comes last, so that a client that shows D has been offered the rest.
constexpr const char* kScript =
    "id 0x101\n"
    "on Open thread : wait flag=go"
    " ; post cat=0x010 code=0x1001 text=event-A"
    " ; post cat=0x010 code=0x2002 text=event-B"
    " ; post src=0x102 cat=0x010 code=0x3003 text=event-C"
    " ; post cat=0x008 code=0x1001 text=event-E"
    " ; post cat=0x100 code=0x4004 text=<event-F/>"
    " ; post cat=0x040 code=0x01000002 text=\"core text\\twith a tab\""
    " ; post cat=0x008 code=0x5005 hex=00ff10"
    " ; post src=0x102 cat=0x008 code=0x2002 text=event-D\n";

TEST_F(Monitor, ShowsEachEventInTextAndJsonToTwoClientsAtOnce) {
    StartDaemon(kScript);
    zt::Process text = Client({});
    zt::Process json = Client({"--json"});
    Go();
    ASSERT_TRUE(text.WaitForStdout("event-D")) << text.Stdout() << m_daemon.Stderr();
    ASSERT_TRUE(json.WaitForStdout("event-D")) << json.Stdout();
    const std::string out = text.Stdout();
    const std::string lines[] = {
        " event source=0x00000101 categories=0x010(cat4) code=0x00001001 request=0 length=7 "
        "text=\"event-A\"\n",
        " event source=0x00000102 categories=0x010(cat4) code=0x00003003 request=0 length=7 "
        "text=\"event-C\"\n",
        " broadcast-others source=? categories=0x100(broadcast-others) code=? request=? "
        "length=10 text=\"<event-F/>\"\n",
        " event source=0x00000101 categories=0x040(cat6) code=0x01000002 request=0 length=20 "
        "text=\"core text\\twith a tab\"\n",
        " event source=0x00000101 categories=0x008(cat3) code=0x00005005 request=0 length=3 "
        "data=00ff10\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(out.find(line), std::string::npos) << "expected\n" << line << "in\n" << out;
    // Each line begins with the local time of day.
    EXPECT_TRUE(std::regex_search(out, std::regex("\n[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} event "
                                                  "source=0x00000101")))
        << out;
    const std::string objects[] = {
        "\"via\":\"write\",\"source\":257,\"code\":4097,\"request\":0,\"categories\":16,"
        "\"category_names\":[\"cat4\"],\"length\":7,\"text\":\"event-A\",\"truncated\":false}\n",
        "\"via\":\"broadcast-others\",\"source\":null,\"code\":null,\"request\":null,"
        "\"categories\":256,\"category_names\":[\"broadcast-others\"],\"length\":10,"
        "\"text\":\"<event-F/>\",\"truncated\":false}\n",
        "\"code\":16777218,\"request\":0,\"categories\":64,\"category_names\":[\"cat6\"],"
        "\"length\":20,\"text\":\"core text\\twith a tab\"",
        "\"length\":3,\"data\":\"00ff10\",\"truncated\":false}\n",
    };
    for (const std::string& object : objects)
        EXPECT_NE(json.Stdout().find(object), std::string::npos) << "expected\n"
                                                                 << object << "in\n"
                                                                 << json.Stdout();
    StopDaemon();
    EXPECT_EQ(text.Wait(), zt::Exited(0)) << text.Stderr();
    EXPECT_EQ(json.Wait(), zt::Exited(0)) << json.Stderr();
    EXPECT_FALSE(std::filesystem::exists(m_socket)) << "the socket outlived the daemon";
}

struct FilterCase {
    std::vector<std::string> args;
    std::vector<std::string> shown;   // besides event-D
    std::vector<std::string> hidden;  // posted before event-D
};

TEST_F(Monitor, FiltersByCodeSourceAndCategory) {
    const std::vector<std::string> all = {"event-A", "event-B",   "event-C", "event-E",
                                          "event-F", "core text", "00ff10"};
    const FilterCase cases[] = {
        {{"--code", "0x2002"}, {"event-B"}, {}},
        {{"--source", "258"}, {"event-C"}, {}},
        {{"--category", "cat3"}, {"event-E", "00ff10"}, {}},
        {{"--category", "broadcast-others,0x008"}, {"event-E", "00ff10", "event-F"}, {}},
        {{"--code", "0x01000002", "--category", "cat6"}, {"core text"}, {"event-D"}},
    };
    StartDaemon(kScript);
    std::vector<zt::Process> clients;
    for (const FilterCase& c : cases) clients.push_back(Client(c.args));
    zt::Process everything = Client({});
    Go();
    ASSERT_TRUE(everything.WaitForStdout("event-D")) << everything.Stdout();
    // Every client saw the end of the stream, so what it did not show it left out.
    StopDaemon();
    for (size_t i = 0; i < clients.size(); ++i) {
        const FilterCase& c = cases[i];
        EXPECT_EQ(clients[i].Wait(), zt::Exited(0));
        const std::string out = clients[i].Stdout();
        std::vector<std::string> shown = c.shown;
        if (c.hidden.empty()) shown.push_back("event-D");
        for (const std::string& part : all) {
            const bool expected = std::find(shown.begin(), shown.end(), part) != shown.end();
            EXPECT_EQ(out.find(part) != std::string::npos, expected)
                << c.args[0] << " " << c.args[1] << ": " << part << " in\n"
                << out;
        }
        for (const std::string& part : c.hidden)
            EXPECT_EQ(out.find(part), std::string::npos) << part << " in\n" << out;
    }
}

// A client that stops reading: the other plugins get every event, the
// monitor drops what the client cannot take and says so once it reads again.
TEST_F(Monitor, StalledClientCostsTheBusNothing) {
    const size_t kEvents = 3000;
    const std::string events = std::to_string(kEvents);
    StartDaemon(
        "id 0x101\n"
        "writeEvents 1\n"
        "mask3 0xFFFFFFFF\n"
        "quiet Write\n"
        "on Write code=0x5005 nth=" +
        events +
        " : set flag=all\n"
        "on Open thread : wait flag=go ; post cat=0x008 code=0x5005 fill=2048 repeat=" +
        events + "\n");
    zt::Process stalled = Client({"--code", "0x5005"});
    stalled.Signal(SIGSTOP);
    Go();
    // P1 itself is delivered every event while the client sleeps.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(Tree().Path("flags/all")); }))
        << Journal::Read(Tree()).Text();
    stalled.Signal(SIGCONT);
    // What the client shows and what it is told it lost make up every event.
    // The count of what was lost may also hold events the client's filter
    // would have left out (the core's own notices during the stall), so it
    // may come to more than the posted events, never less.
    size_t shown = 0, dropped = 0;
    const bool complete = WaitFor(
        [&] {
            const std::string out = stalled.Stdout();
            shown = Count(out, "code=0x00005005");
            dropped = 0;
            std::smatch match;
            const std::regex notice(" dropped ([0-9]+) events");
            for (auto it = out.cbegin(); std::regex_search(it, out.cend(), match, notice);
                 it = match.suffix().first)
                dropped += std::stoul(match[1]);
            return shown + dropped >= kEvents;
        },
        60s);
    EXPECT_TRUE(complete) << shown << " shown, " << dropped << " dropped";
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(shown, kEvents);
    StopDaemon();
    EXPECT_EQ(stalled.Wait(), zt::Exited(0));
    const Journal journal = Journal::Read(Tree());
    const auto counts = journal.Of("P1", "Counts");
    ASSERT_EQ(counts.size(), 1u) << journal.Text();
    EXPECT_EQ(counts[0].Number("Write"), static_cast<long long>(kEvents));
}

// Stream data is summed per source and code instead of a line per packet.
TEST_F(Monitor, SummarisesStreamData) {
    StartDaemon(
        "id 0x101\n"
        "on Open thread : wait flag=go"
        " ; post cat=0x001 code=0x01000000 start=1 fill=1316"
        " ; post cat=0x001 code=0x01000000 fill=1316 repeat=99"
        " ; post cat=0x008 code=0x7007 text=after-stream\n");
    zt::Process client = Client({});
    zt::Process json = Client({"--json", "--category", "cat0"});
    Go();
    ASSERT_TRUE(client.WaitForStdout("after-stream")) << client.Stdout();
    // The summary of the second that held the packets.
    ASSERT_TRUE(WaitFor([&] { return Count(client.Stdout(), " stream ") > 0; })) << client.Stdout();
    ASSERT_TRUE(json.WaitForStdout("\"kind\":\"stream\"")) << json.Stdout();
    StopDaemon();
    client.Wait();
    json.Wait();
    const std::string out = client.Stdout();
    EXPECT_EQ(out.find("code=0x01000000 request="), std::string::npos) << "a line per packet";
    unsigned long packets = 0, bytes = 0, starts = 0;
    std::smatch m;
    const std::regex summary(
        " stream source=0x00000101 code=0x01000000 packets=([0-9]+) bytes=([0-9]+) "
        "starts=([0-9]+) in [0-9]+\\.[0-9]{3}s\n");
    for (auto it = out.cbegin(); std::regex_search(it, out.cend(), m, summary);
         it = m.suffix().first) {
        packets += std::stoul(m[1]);
        bytes += std::stoul(m[2]);
        starts += std::stoul(m[3]);
    }
    EXPECT_EQ(packets, 100u) << out;
    EXPECT_EQ(bytes, 100u * 1316u) << out;
    EXPECT_EQ(starts, 1u) << out;
    EXPECT_NE(json.Stdout().find("\"source\":257,\"code\":16777216,\"packets\":"),
              std::string::npos)
        << json.Stdout();
    EXPECT_EQ(json.Stdout().find("after-stream"), std::string::npos) << json.Stdout();
}

struct SocketCase {
    const char* env;   // ZOVTAR_MONITOR_SOCKET, or "" for none
    const char* path;  // where the socket is
};

class MonitorSocket : public Monitor, public ::testing::WithParamInterface<SocketCase> {};

// Root's socket is in /run unless the environment names another path; only
// its owner may connect, and it is gone when the daemon stops.
TEST_P(MonitorSocket, IsOnlyTheOwnersAndRemovedAtTheEnd) {
    const SocketCase& c = GetParam();
    ASSERT_EQ(geteuid(), 0u) << "the default socket is root's";
    StartDaemon("id 0x101\n", c.env);
    struct stat st;
    ASSERT_EQ(stat(c.path, &st), 0) << c.path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    zt::Process client = Client({"--socket", c.path});
    StopDaemon();
    EXPECT_EQ(client.Wait(), zt::Exited(0));
    EXPECT_NE(client.Stderr().find("the daemon closed " + std::string(c.path)), std::string::npos)
        << client.Stderr();
    EXPECT_FALSE(std::filesystem::exists(c.path));
}

INSTANTIATE_TEST_SUITE_P(Paths, MonitorSocket,
                         ::testing::Values(SocketCase{"", "/run/zovtar-monitor.sock"},
                                           SocketCase{"/tmp/elsewhere.sock",
                                                      "/tmp/elsewhere.sock"}));

// The command's own options, without a daemon.
TEST(MonitorCommand, AnswersHelpVersionAndRefusesWhatItCannotDo) {
    struct Case {
        std::vector<std::string> args;
        zt::ExitStatus status;
        const char* out;  // part of standard output
        const char* err;  // part of standard error
    };
    const Case cases[] = {
        {{"--help"}, zt::Exited(0), "--category LIST", ""},
        {{"--version"}, zt::Exited(0), "zovtar-monitor ", ""},
        {{"--code", "x1"}, zt::Exited(2), "", "bad --code: x1"},
        {{"--category", "cat9"}, zt::Exited(2), "", "bad --category: cat9"},
        {{"--socket", "/nonexistent/monitor.sock"},
         zt::Exited(1),
         "",
         "cannot connect to /nonexistent/monitor.sock"},
        {{"--record", "a.cap", "--read", "b.cap"}, zt::Exited(2), "", "exclude each other"},
        {{"--record", "a.cap", "--code", "1"}, zt::Exited(2), "", "filter when reading"},
        {{"--snaplen", "32769"}, zt::Exited(2), "", "bad --snaplen: 32769 (0 to 32768 bytes)"},
        {{"--read", "/nonexistent.cap"},
         zt::Exited(1),
         "",
         "cannot open /nonexistent.cap: No such file or directory"},
        {{"--record", "/nonexistent/a.cap", "--socket", "/nonexistent/monitor.sock"},
         zt::Exited(1),
         "",
         "cannot connect to /nonexistent/monitor.sock"},
    };
    for (const Case& c : cases) {
        zt::RunOptions options;
        options.exe = BuiltBesideBinary("zovtar-monitor");
        options.args = c.args;
        zt::Process run = zt::Process::Start(options);
        EXPECT_EQ(run.Wait(), c.status) << c.args[0];
        EXPECT_NE(run.Stdout().find(c.out), std::string::npos) << c.args[0] << run.Stdout();
        EXPECT_NE(run.Stderr().find(c.err), std::string::npos) << c.args[0] << run.Stderr();
    }
}

}  // namespace
