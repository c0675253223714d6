// Every kind that moves on the bus, through the real daemon, the scripted
// plugin and zovtar-monitor: requests, replies, cancels and releases, which
// reach no Write, a stream that stops, and the documents a late client gets.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/MonitorRun.h"

namespace {

using namespace std::chrono_literals;
using monitor_test::Count;
using monitor_test::Monitor;
using monitor_test::WaitFor;
using zt::Journal;

// P1 asks, answers its own request from Read, cancels it, keeps a payload
// and lets it go, then streams for a moment and stops; the last post is
// after the stream, so that the stop comes after every other line. A cancel
// is shown as it is posted, a reply as it is delivered: P1 cancels once the
// clients have shown the reply (the flag "cancel"), so that the lines come
// in one order.
constexpr const char* kScript =
    "id 0x101\n"
    "readEvents 1\n"
    "writeEvents 1\n"
    "mask3 0xFFFFFFFF\n"
    "mask4 0xFFFFFFFF\n"
    "quiet Write\n"
    "on Read req=77 : post req=request cat=0x010 code=0x1002 text=answer-A ; set flag=answered\n"
    "on Write code=0x3003 : keep\n"
    "on Write code=0x3003 thread : release which=current ; set flag=released\n"
    "on Open thread : wait flag=go"
    " ; request req=77 cat=0x010 code=0x1001 text=ask-A"
    " ; wait flag=answered"
    " ; wait flag=cancel"
    " ; cancel req=77"
    " ; post cat=0x008 code=0x3003 text=kept"
    " ; wait flag=released"
    " ; post cat=0x001 code=0x01000020 start=1 fill=16"
    " ; post cat=0x001 code=0x01000020 fill=16 repeat=30 every=10"
    " ; post cat=0x008 code=0x4004 text=after-stream\n";

struct KindCase {
    const char* kind;
    const char* text;  // part of the text line
    const char* json;  // part of the JSON line
};

const KindCase kKinds[] = {
    {"request",
     " request source=0x00000000 categories=0x010(cat4) code=0x00001001 request=77 length=5 "
     "text=\"ask-A\"\n",
     "\"earlier\":false,\"via\":\"read\",\"source\":0,\"code\":4097,\"request\":77,"
     "\"categories\":16,\"category_names\":[\"cat4\"],\"length\":5,\"text\":\"ask-A\","
     "\"truncated\":false}\n"},
    {"reply",
     " reply source=0x00000101 categories=0x010(cat4) code=0x00001002 request=77 length=8 "
     "text=\"answer-A\"\n",
     "{\"kind\":\"reply\","},
    {"cancel", " cancel request=77\n", "{\"kind\":\"cancel\","},
    {"event (the kept one)",
     " event source=0x00000101 categories=0x008(cat3) code=0x00003003 request=0 length=4 "
     "text=\"kept\"\n",
     "\"via\":\"write\",\"source\":257,\"code\":12291,\"request\":0,"},
    {"release", " release source=0x00000101 releases=1 in ",
     ",\"source\":257,\"releases\":1,\"span_ms\":"},
    {"stream", " stream source=0x00000101 code=0x01000020 packets=", "{\"kind\":\"stream\","},
    {"stream stop", " stream source=0x00000101 code=0x01000020 stopped: no data for 1.",
     ",\"source\":257,\"code\":16777248,\"idle_ms\":1"},
};

TEST_F(Monitor, ShowsEveryKindThatMovesEachMarked) {
    StartDaemon(kScript);
    zt::Process text = Client({});
    zt::Process json = Client({"--json"});
    Go();
    ASSERT_TRUE(text.WaitForStdout(" reply source=")) << text.Stdout();
    ASSERT_TRUE(json.WaitForStdout("{\"kind\":\"reply\",")) << json.Stdout();
    std::ofstream(Tree().Path("flags/cancel"));
    ASSERT_TRUE(text.WaitForStdout(" stopped: ")) << text.Stdout() << Journal::Read(Tree()).Text();
    ASSERT_TRUE(json.WaitForStdout("\"kind\":\"stream-stop\"")) << json.Stdout();
    StopDaemon();
    EXPECT_EQ(text.Wait(), zt::Exited(0)) << text.Stderr();
    EXPECT_EQ(json.Wait(), zt::Exited(0)) << json.Stderr();
    const std::string out = text.Stdout(), objects = json.Stdout();
    for (const KindCase& c : kKinds) {
        EXPECT_NE(out.find(c.text), std::string::npos) << c.kind << ": expected\n"
                                                       << c.text << "\nin\n"
                                                       << out;
        EXPECT_NE(objects.find(c.json), std::string::npos) << c.kind << ": expected\n"
                                                           << c.json << "\nin\n"
                                                           << objects;
    }
    // The request comes before its reply, the reply before the cancel, each once.
    const size_t request = out.find(" request source="), reply = out.find(" reply source="),
                 cancel = out.find(" cancel request=77");
    EXPECT_LT(request, reply) << out;
    EXPECT_LT(reply, cancel) << out;
    EXPECT_EQ(Count(out, " request source="), 1u) << out;
    EXPECT_EQ(Count(out, " cancel request="), 1u) << out;
    // One stop for the one pause, after the stream's data; none of the
    // packets shown one by one.
    EXPECT_EQ(Count(out, " stopped: "), 1u) << out;
    EXPECT_LT(out.find(" packets="), out.find(" stopped: ")) << out;
    EXPECT_EQ(out.find("code=0x01000020 request="), std::string::npos) << out;
}

// A client that connects after the start gets the status document (posted
// once, before any client could be there) and the last memory document
// first, each marked as from before it connected; a client that was there
// gets the memory document as it comes, unmarked.
TEST_F(Monitor, GivesALateClientTheLastStatusAndMemoryDocumentsFirst) {
    StartDaemon(
        "id 0x101\n"
        "writeEvents 1\n"
        "mask2 0x02000010\n");
    zt::Process early = Client({});
    // The first memory document has been delivered.
    ASSERT_TRUE(WaitFor([&] {
        for (const zt::JournalLine& line : Journal::Read(Tree()).Of("P1", "Write"))
            if (line.Get("code") == "0x01000010") return true;
        return false;
    })) << Journal::Read(Tree()).Text();
    ASSERT_TRUE(early.WaitForStdout("<Memory")) << early.Stdout();
    zt::Process late = Client({});
    zt::Process lateJson = Client({"--json"});
    ASSERT_TRUE(late.WaitForStdout("<Memory")) << late.Stdout();
    ASSERT_TRUE(lateJson.WaitForStdout("<Memory")) << lateJson.Stdout();
    StopDaemon();
    late.Wait();
    lateJson.Wait();
    early.Wait();
    const std::string out = late.Stdout();
    const size_t first = out.find('\n') + 1, second = out.find('\n', first) + 1;
    const std::string line1 = out.substr(first, second - first);
    const std::string line2 = out.substr(second, out.find('\n', second) + 1 - second);
    EXPECT_NE(line1.find(" earlier broadcast-others source=? categories=0x100(broadcast-others)"),
              std::string::npos)
        << out;
    EXPECT_NE(line1.find("<Plugin Filename=\\\"P1.so\\\""), std::string::npos) << out;
    EXPECT_NE(line2.find(" earlier event source=0x80000000 categories=0x004(cat2) "
                         "code=0x01000010 request=0"),
              std::string::npos)
        << out;
    EXPECT_NE(line2.find("<Memory ID=\\\"-2147483648\\\""), std::string::npos) << out;
    EXPECT_NE(lateJson.Stdout().find("\"earlier\":true,\"via\":\"broadcast-others\""),
              std::string::npos)
        << lateJson.Stdout();
    EXPECT_NE(lateJson.Stdout().find("\"earlier\":true,\"via\":\"write\",\"source\":2147483648"),
              std::string::npos)
        << lateJson.Stdout();
    // The client that was there saw the memory document live.
    EXPECT_NE(early.Stdout().find(" event source=0x80000000 categories=0x004(cat2)"),
              std::string::npos)
        << early.Stdout();
    EXPECT_EQ(early.Stdout().find(" earlier event source=0x80000000"), std::string::npos)
        << early.Stdout();
}

}  // namespace
