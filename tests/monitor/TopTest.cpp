// zovtar-monitor --top against the real daemon running the example plugins: the stream source's
// rate, the recorder's calls and kept payloads, the monitor's own share of the delivery thread.
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/Sanitizers.h"
#include "host/Scripted.h"
#include "monitor/MonitorRun.h"
#include "support/JsonCheck.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The example source posts a 1316-byte packet 250 times a second.
constexpr double kSourceRate = 250;
constexpr const char* kSourceId = "65539";  // 0x00010003

class Top : public monitor_test::Monitor {
protected:
    void StartWithExamples() {
        zt::RunOptions options = Prepare("id 0x101\n");
        for (const char* name : {"example_source.so", "example_recorder.so", "example_logger.so"}) {
            std::error_code error;
            fs::copy_file(monitor_test::BuiltBesideBinary(std::string("plugins/") + name),
                          Tree().Path(std::string("plugins/") + name), error);
            ASSERT_FALSE(error) << "copy " << name << ": " << error.message();
        }
        StartForeground(std::move(options));
        // The stream has begun once the recorder writes it.
        ASSERT_TRUE(monitor_test::WaitFor([&] {
            std::error_code error;
            return fs::file_size(Tree().Path("recording.ts"), error) > 100 * 1316 && !error;
        })) << m_daemon.Stderr();
    }

    // The output of one `--top --once` run, and its status.
    std::string RunOnce(std::vector<std::string> args) {
        args.insert(args.begin(), {"--top", "--once"});
        zt::Process client = Client(args);
        EXPECT_EQ(client.Wait(30s), zt::Exited(0)) << client.Stderr();
        return client.Stdout();
    }
};

// A field of the JSON object that begins at `from` in `line`: a number, or
// nullopt for null or when it is not there.
std::optional<double> Field(const std::string& line, const std::string& from,
                            const std::string& name) {
    const size_t at = line.find(from);
    if (at == std::string::npos) return std::nullopt;
    const std::string object = line.substr(at, line.find('}', at) - at);
    std::smatch found;
    if (!std::regex_search(object, found, std::regex("\"" + name + "\":(-?[0-9.e+]+)")))
        return std::nullopt;
    return std::stod(found[1]);
}

TEST_F(Top, JsonShowsTheSourceTheRecorderAndTheMonitorNearlyFree) {
    StartWithExamples();
    const std::string out = RunOnce({"--json"});
    const zt::JsonRead read = zt::ReadJson(out, zt::JsonForm::kLines);
    ASSERT_TRUE(read.ok) << read.problem << "\n" << out;
    const size_t at = out.find("{\"kind\":\"top\"");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);

    // The sampler looked many times in the second (it aims at a thousand;
    // the stall watch alone looks four times), on a loaded machine too.
    const std::optional<double> looks = Field(line, "{\"kind\"", "looks");
    ASSERT_TRUE(looks) << line;
    EXPECT_GT(*looks, 100) << line;

    // The source: its events and bytes per second, nothing refused.
    const std::string source = "{\"source\":" + std::string(kSourceId);
    const std::optional<double> events = Field(line, source, "events_per_s");
    const std::optional<double> bytes = Field(line, source, "bytes_per_s");
    ASSERT_TRUE(events && bytes) << line;
    EXPECT_GT(*events, kSourceRate * 0.6) << line;
    EXPECT_LT(*events, kSourceRate * 1.4) << line;
    EXPECT_NEAR(*bytes / *events, 1316, 1) << line;
    EXPECT_EQ(Field(line, source, "throttled"), 0) << line;

    // The recorder takes every packet through Write and keeps some.
    const std::string recorder = "{\"file\":\"example_recorder.so\"";
    const std::optional<double> calls = Field(line, recorder, "write_calls_per_s");
    ASSERT_TRUE(calls) << line;
    EXPECT_GT(*calls, kSourceRate * 0.6) << line;
    const std::optional<double> recorderShare = Field(line, recorder, "write_share");
    ASSERT_TRUE(recorderShare) << line;
    EXPECT_GE(*recorderShare, 0) << line;
    EXPECT_LT(*recorderShare, 0.5) << line;

    // The source's own row: it takes no Write, and its thread is its own.
    const std::string sourceRow = "{\"file\":\"example_source.so\"";
    EXPECT_EQ(Field(line, sourceRow, "write_calls_per_s"), 0) << line;
    EXPECT_EQ(Field(line, sourceRow, "write_share"), 0) << line;

    // The monitor: it sees every event but counts only, so its share of the
    // delivery thread is near zero.
    const std::string monitor = "{\"file\":\"monitor.so\"";
    const std::optional<double> monitorShare = Field(line, monitor, "write_share");
    ASSERT_TRUE(monitorShare) << line;
    EXPECT_LT(*monitorShare, 0.05) << line;
    EXPECT_GT(Field(line, monitor, "write_calls_per_s").value_or(0), kSourceRate * 0.6) << line;

    // The core: the heap was read, nothing throttled.
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
    // The sanitizers' allocators leave mallinfo at zero: the reading is 0.
    EXPECT_EQ(Field(line, "\"core\":{", "heap_bytes"), 0) << line;
#else
    EXPECT_GT(Field(line, "\"core\":{", "heap_bytes").value_or(0), 0) << line;
#endif
    EXPECT_EQ(line.find("\"throttling\":true"), std::string::npos) << line;
    StopDaemon();
}

TEST_F(Top, TableNamesEachPluginAndTheSourceRate) {
    StartWithExamples();
    const std::string out = RunOnce({});
    for (const char* row : {"example_source.so", "example_recorder.so", "example_logger.so",
                            "monitor.so", "P1.so", "WRITE%", "MAIN%", "CALLS/s", "looks", "heap"})
        EXPECT_NE(out.find(row), std::string::npos) << row << " missing:\n" << out;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(out, found, std::regex("\n0x00010003 +([0-9.]+) +([0-9.]+)")))
        << out;
    EXPECT_GT(std::stod(found[1]), kSourceRate * 0.6) << out;
    EXPECT_NEAR(std::stod(found[2]), std::stod(found[1]) * 1316 / 1024, 1) << out;
    StopDaemon();
}

// What holds now, from a scripted plugin: the Read workers it keeps busy
// (three requests and the start-up Read, all waiting for a flag), the
// payloads it keeps from its own events, and its stream data refused for
// want of a start.
TEST_F(Top, ShowsReadWorkersBusyPayloadsKeptAndStreamDataRefused) {
    StartDaemon(
        "id 0x101\n"
        "readEvents 1\n"
        "writeEvents 1\n"
        "mask4 0x3003\n"
        "on Read : wait flag=done\n"
        "on Write code=0x2001 : keep\n"
        "on Open thread : wait flag=go"
        " ; post cat=0x010 code=0x2001 fill=1000 repeat=5"
        " ; request cat=0x010 code=0x2002 req=1001"
        " ; request cat=0x010 code=0x2002 req=1002"
        " ; request cat=0x010 code=0x2002 req=1003"
        " ; post cat=0x001 code=0x01000001 text=no-start repeat=4\n");
    Go();
    ASSERT_TRUE(monitor_test::WaitFor([&] {
        const zt::Journal journal = zt::Journal::Read(Tree());
        return journal.Of("P1", "Read").size() == 4 && journal.Of("P1", "Post").size() == 12;
    })) << m_daemon.Stderr()
        << zt::Journal::Read(Tree()).Text();
    const std::string out = RunOnce({"--json"});
    std::ofstream(Tree().Path("flags/done"));
    ASSERT_TRUE(zt::ReadJson(out, zt::JsonForm::kLines).ok) << out;
    const std::string p1 = "{\"file\":\"P1.so\"";
    EXPECT_EQ(Field(out, p1, "read_busy"), 4) << out;
    // Sampled: four workers in Read at every look.
    EXPECT_NEAR(Field(out, p1, "read_workers").value_or(0), 4, 0.1) << out;
    EXPECT_EQ(Field(out, p1, "held_payloads"), 5) << out;
    EXPECT_GE(Field(out, p1, "held_bytes").value_or(0), 5 * 1000) << out;
    const std::string source = "{\"source\":257";
    EXPECT_EQ(Field(out, source, "not_started"), 4) << out;
    EXPECT_EQ(Field(out, source, "throttled"), 0) << out;
    StopDaemon();
}

// --once needs --top: refused with the usage status.
TEST_F(Top, OnceWithoutTopIsRefused) {
    zt::RunOptions options;
    options.exe = monitor_test::BuiltBesideBinary("zovtar-monitor");
    options.args = {"--once"};
    zt::Process client = zt::Process::Start(options);
    EXPECT_EQ(client.Wait(10s), zt::Exited(2));
    EXPECT_NE(client.Stderr().find("--once goes with --top"), std::string::npos) << client.Stderr();
}

}  // namespace
