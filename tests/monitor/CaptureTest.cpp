// Capture files of the bus: zovtar-monitor --record against the real daemon
// and the scripted plugin, read back by --read as the live monitor showed it,
// looked into as a replaying reader would, and damaged and cut on purpose.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/zovtar_capture.h"
#include "monitor/MonitorRun.h"

namespace {

using namespace std::chrono_literals;
using monitor_test::BuiltBesideBinary;
using monitor_test::Monitor;
using monitor_test::WaitFor;
using zt::Journal;

// Events of every kind, a stream of 20 packets with params, and event-D last.
constexpr const char* kScript =
    "id 0x101\n"
    "readEvents 1\n"
    "writeEvents 1\n"
    "mask2 0x02000010\n"
    "mask4 0xFFFFFFFF\n"
    "on Read req=9 : post req=request cat=0x010 code=0x1002 text=answer ; set flag=answered\n"
    "on Open thread : wait flag=go"
    " ; post cat=0x010 code=0x1001 text=event-A params=a1a2a3"
    " ; post cat=0x008 code=0x5005 hex=00ff10"
    " ; request req=9 cat=0x010 code=0x1001 text=ask"
    " ; wait flag=answered"
    " ; cancel req=9"
    " ; post cat=0x001 code=0x01000020 start=1 fill=100 params=c0c1"
    " ; post cat=0x001 code=0x01000020 fill=100 params=c0c1 repeat=19"
    " ; post cat=0x008 code=0x6006 text=event-D\n";

constexpr int kPackets = 20;

// The lines of a client's output that every client shows alike: without the
// first line (where it connected, or which file it read) and without the
// summaries and stops, which each client times by its own clock.
std::vector<std::string> SameForEveryClient(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        static const char* const kOwnTiming[] = {
            " stream source=", " release source=", "\"kind\":\"stream", "\"kind\":\"release\"",
            " dropped "};
        bool own = false;
        for (const char* part : kOwnTiming) own = own || line.find(part) != std::string::npos;
        if (!own) lines.push_back(line);
    }
    return lines;
}

zt::Process RunMonitor(std::vector<std::string> args) {
    zt::RunOptions options;
    options.exe = BuiltBesideBinary("zovtar-monitor");
    options.args = std::move(args);
    return zt::Process::Start(options);
}

// One record of a capture, as a replaying reader sees it.
struct Record {
    size_t offset;
    uint32_t length, kind, via, flags, source, requestId, categories, code, payloadLength;
    std::string params, data;
};

// Walks a capture by the lengths of its headers.
std::vector<Record> Records(const std::string& file) {
    std::vector<Record> records;
    if (file.size() < sizeof(ZovtarCaptureHeader)) return records;
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    const uint32_t headerLength = zovtar_capture_get32(bytes + 12);
    const uint32_t recordHeader = zovtar_capture_get32(bytes + 16);
    for (size_t at = headerLength; at + recordHeader <= file.size();) {
        const uint8_t* h = bytes + at;
        Record r{at,
                 zovtar_capture_get32(h),
                 zovtar_capture_get16(h + 4),
                 h[6],
                 h[7],
                 zovtar_capture_get32(h + 16),
                 zovtar_capture_get32(h + 20),
                 zovtar_capture_get32(h + 24),
                 zovtar_capture_get32(h + 28),
                 zovtar_capture_get32(h + 32),
                 {},
                 {}};
        const uint32_t dataLength = zovtar_capture_get32(h + 36);
        const uint32_t paramsLength = zovtar_capture_get32(h + 40);
        if (r.length < recordHeader || at + r.length > file.size()) break;
        r.params = file.substr(at + recordHeader, paramsLength);
        r.data = file.substr(at + recordHeader + paramsLength, dataLength);
        records.push_back(r);
        at += r.length;
    }
    return records;
}

class Capture : public Monitor {
protected:
    // Starts the daemon, a live text and JSON client and two recorders (all
    // payload bytes; 4), runs the script and stops the daemon.
    void RecordRun() {
        StartDaemon(kScript);
        // Every client is there before the first memory document or after it.
        ASSERT_TRUE(WaitFor([&] {
            for (const zt::JournalLine& line : Journal::Read(Tree()).Of("P1", "Write"))
                if (line.Get("code") == "0x01000010") return true;
            return false;
        })) << Journal::Read(Tree()).Text();
        m_full = Tree().Path("full.cap");
        m_snap = Tree().Path("snap.cap");
        zt::Process text = Client({});
        zt::Process json = Client({"--json"});
        zt::Process full = Client({"--record", m_full});
        zt::Process snap = Client({"--record", m_snap, "--snaplen", "4"});
        Go();
        ASSERT_TRUE(text.WaitForStdout("event-D")) << text.Stdout() << m_daemon.Stderr();
        ASSERT_TRUE(json.WaitForStdout("event-D")) << json.Stdout();
        // A recording stopped by a signal closes its file whole.
        ASSERT_TRUE(WaitFor([&] {
            zt::Process read = RunMonitor({"--read", m_snap});
            read.Wait();
            return read.Stdout().find("code=0x00006006") != std::string::npos;
        })) << snap.Stderr();
        snap.Signal(SIGTERM);
        EXPECT_EQ(snap.Wait(), zt::Exited(0)) << snap.Stderr();
        StopDaemon();
        for (zt::Process* client : {&text, &json, &full})
            EXPECT_EQ(client->Wait(), zt::Exited(0)) << client->Stderr();
        m_text = text.Stdout();
        m_json = json.Stdout();
        EXPECT_NE(full.Stdout().find("recording to " + m_full), std::string::npos) << full.Stdout();
    }

    std::string m_full, m_snap, m_text, m_json;
};

TEST_F(Capture, ReadsBackAsTheLiveMonitorShowedIt) {
    ASSERT_NO_FATAL_FAILURE(RecordRun());
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> args = {"--read", m_full};
        if (json) args.push_back("--json");
        zt::Process read = RunMonitor(args);
        ASSERT_EQ(read.Wait(), zt::Exited(0)) << read.Stderr();
        const std::vector<std::string> live = SameForEveryClient(json ? m_json : m_text);
        const std::vector<std::string> back = SameForEveryClient(read.Stdout());
        EXPECT_EQ(back, live) << "live:\n"
                              << (json ? m_json : m_text) << "read:\n"
                              << read.Stdout();
        EXPECT_NE(read.Stdout().find(json ? "\"kind\":\"stream\"" : " stream source=0x00000101"),
                  std::string::npos)
            << read.Stdout();
        // Event-A, the request, its reply, the cancel, event-D: all there.
        EXPECT_GE(live.size(), 5u) << (json ? m_json : m_text);
    }
    // The filters of the live monitor work on a capture too.
    zt::Process filtered = RunMonitor({"--read", m_full, "--code", "0x6006"});
    ASSERT_EQ(filtered.Wait(), zt::Exited(0)) << filtered.Stderr();
    EXPECT_EQ(SameForEveryClient(filtered.Stdout()).size(), 1u) << filtered.Stdout();
    // Cut at the snap length: what the event had, the bytes kept, and "...".
    zt::Process snap = RunMonitor({"--read", m_snap});
    ASSERT_EQ(snap.Wait(), zt::Exited(0)) << snap.Stderr();
    EXPECT_NE(snap.Stdout().find(" code=0x00001001 request=0 length=7 text=\"even\" ...\n"),
              std::string::npos)
        << snap.Stdout();
    EXPECT_NE(snap.Stdout().find("(monitor 0x004D4F4E, snap length 4)"), std::string::npos)
        << snap.Stdout();
}

// What a replay needs: every packet of the stream in order with its params
// and payload, the events with theirs, in a file of fixed byte order.
TEST_F(Capture, HoldsEveryStreamPacketWithItsParamsAndPayload) {
    ASSERT_NO_FATAL_FAILURE(RecordRun());
    const std::string file = zt::ReadFile(m_full);
    ASSERT_GE(file.size(), sizeof(ZovtarCaptureHeader));
    EXPECT_EQ(file.compare(0, 8, ZOVTAR_CAPTURE_MAGIC, 8), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    EXPECT_EQ(zovtar_capture_get32(bytes + 8), 1u) << "version";
    EXPECT_EQ(zovtar_capture_get32(bytes + 20), 32768u) << "snap length";
    std::string payload;
    for (int i = 0; i < 100; ++i) payload += static_cast<char>(i);
    int packets = 0;
    bool eventA = false, request = false;
    for (const Record& r : Records(file)) {
        EXPECT_EQ(r.length % 8, 0u) << r.offset;
        if (r.kind == ZOVTAR_CAPTURE_PACKET) {
            SCOPED_TRACE("packet " + std::to_string(packets));
            EXPECT_EQ(r.source, 0x101u);
            EXPECT_EQ(r.code, 0x01000020u);
            EXPECT_EQ(r.payloadLength, 100u);
            EXPECT_EQ(r.data, payload);
            ASSERT_EQ(r.params.size(), size_t{ZOVTAR_CAPTURE_PARAMS});
            EXPECT_EQ(r.params.substr(0, 2), "\xc0\xc1");
            EXPECT_EQ(r.params[18], packets == 0 ? 1 : 0) << "the stream-start byte";
            ++packets;
        }
        if (r.kind == ZOVTAR_CAPTURE_EVENT && r.data == "event-A") {
            eventA = true;
            ASSERT_EQ(r.params.size(), size_t{ZOVTAR_CAPTURE_PARAMS});
            EXPECT_EQ(r.params.substr(0, 4), std::string("\xa1\xa2\xa3\0", 4));
        }
        if (r.kind == ZOVTAR_CAPTURE_REQUEST) {
            request = true;
            EXPECT_EQ(r.source, 0u);
            EXPECT_EQ(r.requestId, 9u);
            EXPECT_EQ(r.data, "ask");
        }
    }
    EXPECT_EQ(packets, kPackets);
    EXPECT_TRUE(eventA);
    EXPECT_TRUE(request);
    // The live clients were shown no packet.
    EXPECT_EQ(m_text.find("code=0x01000020 request="), std::string::npos) << m_text;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A damaged or cut capture: the records before the fault are shown, then an
// error naming the file and the offset, status 1; never a crash. A record of
// a kind this reader does not know is skipped.
TEST_F(Capture, TellsWhereADamagedOrCutFileGoesWrong) {
    ASSERT_NO_FATAL_FAILURE(RecordRun());
    const std::string good = zt::ReadFile(m_full);
    const std::vector<Record> records = Records(good);
    ASSERT_GE(records.size(), 3u);
    const Record& second = records[1];
    const std::string at = std::to_string(second.offset);
    auto with32 = [&](size_t offset, uint32_t value) {
        std::string bytes = good;
        zovtar_capture_put32(bytes.data() + offset, value);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        std::string error;   // after "FILE: "
        bool recordsBefore;  // a good record comes before the fault
    };
    const Case cases[] = {
        {"empty", "", 1, "cut short at offset 0", false},
        {"cut in the file header", good.substr(0, 20), 1, "cut short at offset 20", false},
        {"another magic", "\x89ZVX" + good.substr(4), 1, "not a capture of the bus (offset 0",
         false},
        {"a later version", with32(8, 2), 1, "capture format version 2 at offset 8", false},
        {"a header length beyond reason", with32(12, 1u << 20), 1,
         "damaged file header at offset 12", false},
        {"a snap length past what it takes", with32(20, 1u << 20), 1,
         "snap length 1048576 at offset 20", false},
        {"cut in a record header", good.substr(0, second.offset + 30), 1,
         "cut short at offset " + at + ": 30 bytes of a 64-byte record header", true},
        {"cut in a record", good.substr(0, second.offset + 70), 1,
         "cut short at offset " + at + ": the record there takes ", true},
        {"a length not of 8", with32(second.offset, second.length + 1), 1,
         "damaged record at offset " + at + ": bad record length", true},
        {"a length beyond its parts", with32(second.offset, 0xFFFFFFF8u), 1,
         "damaged record at offset " + at + ": record length beyond its largest parts", true},
        {"more data than the event had", with32(second.offset + 36, second.payloadLength + 1), 1,
         "damaged record at offset " + at + ": more payload bytes than", true},
        {"params of another length", with32(second.offset + 40, 8), 1,
         "damaged record at offset " + at + ": bad params length", true},
        {"a kind to come", with32(second.offset + 4, 99), 0, "", true},
    };
    const std::string path = Tree().Path("damaged.cap");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, c.bytes);
        zt::Process read = RunMonitor({"--read", path});
        ASSERT_EQ(read.Wait(), zt::Exited(c.status)) << read.Stderr();
        if (c.status) {
            EXPECT_NE(read.Stderr().find("zovtar-monitor: " + path + ": " + c.error),
                      std::string::npos)
                << read.Stderr();
        }
        // The records before the fault were shown, those after it not.
        const size_t shown = SameForEveryClient(read.Stdout()).size();
        if (c.recordsBefore)
            EXPECT_GE(shown, 1u) << read.Stdout();
        else
            EXPECT_EQ(shown, 0u) << read.Stdout();
    }
}

// A stop that comes while the recorder is held in a write of the capture (a
// pipe whose reader lags) neither cuts that record nor is lost: once the
// reader drains the pipe the recorder ends, status 0, the capture whole.
TEST_F(Capture, StopWhileAWriteWaitsEndsTheCaptureWhole) {
    StartDaemon(
        "id 0x101\n"
        "readEvents 1\n"
        "writeEvents 1\n"
        "mask2 0x02000010\n"
        "mask4 0xFFFFFFFF\n"
        "on Open thread : wait flag=go"
        " ; post cat=0x001 code=0x01000020 start=1 fill=1000"
        " ; post cat=0x001 code=0x01000020 fill=1000 repeat=20000 every=1\n");
    const std::string fifo = Tree().Path("capture.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << strerror(errno);
    zt::Process recorder = Client({"--record", fifo});
    Go();
    // The pipe full (its pages hold whole writes): the recorder waits in its
    // next write, where the kernel names the wait ("0" is a running thread).
    const int room = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(room, 4096);
    const std::string wchan = "/proc/" + std::to_string(recorder.Pid()) + "/wchan";
    int held = 0;
    ASSERT_TRUE(WaitFor([&] {
        const std::string where = zt::ReadFile(wchan);
        return ioctl(reader, FIONREAD, &held) == 0 && held > room / 2 &&
               where.find("pipe_write") != std::string::npos;
    })) << recorder.Stderr()
        << zt::DescribeThreads(recorder.Pid());
    recorder.Signal(SIGINT);
    std::string capture;
    bool ended = false;
    WaitFor([&] {
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(reader, chunk, sizeof chunk);
            if (n > 0) capture.append(chunk, static_cast<size_t>(n));
            if (n == 0) ended = true;
            if (n <= 0) return ended;
        }
    });
    close(reader);
    EXPECT_TRUE(ended) << "the recorder kept its end of the pipe open";
    EXPECT_EQ(recorder.Wait(), zt::Exited(0)) << recorder.Stderr();
    StopDaemon();
    const std::vector<Record> records = Records(capture);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().offset + records.back().length, capture.size())
        << records.size() << " records, the last cut";
    EXPECT_GT(capture.size(), static_cast<size_t>(held)) << "the waiting write was lost";
    // The stop took effect at that record, though more were waiting in the
    // socket (a record is at most a page here).
    EXPECT_LE(capture.size(), static_cast<size_t>(held) + 4096)
        << "the recorder went on after the stop";
}

// Captures written on the appliance's 32-bit ARM and on x86-64 (see
// captures/README.md) print as the build that wrote them printed them.
TEST(CaptureFiles, ReadAsTheBuildThatWroteThemReadThem) {
    for (const std::string name : {"armhf.cap", "x86-64.cap"}) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(name + (json ? " --json" : ""));
            const std::string path = std::string(ZT_CAPTURES_DIR) + "/" + name;
            const std::string expected = zt::ReadFile(path + (json ? ".json" : ".txt"));
            ASSERT_FALSE(expected.empty()) << "no expected output beside " << path;
            zt::RunOptions options;
            options.exe = BuiltBesideBinary("zovtar-monitor");
            options.args = {"--read", path};
            if (json) options.args.push_back("--json");
            options.env = {{"TZ", "UTC"}};
            zt::Process read = zt::Process::Start(options);
            ASSERT_EQ(read.Wait(), zt::Exited(0)) << read.Stderr();
            // The first line names the file by the path given.
            const std::string out = read.Stdout();
            EXPECT_EQ(out.substr(out.find('\n')), expected.substr(expected.find('\n')));
        }
    }
}

}  // namespace
