// The heap limit as the real binary keeps it: between readings, after a burst, and in its log.
#include <signal.h>
#include <syslog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Sanitizers.h"
#include "host/Scripted.h"
#include "supervision/Scheduler.h"
#include "support/ZovtarTest.h"

namespace {

using zt::AddScripted;
using zt::Exited;
using zt::Journal;
using Clock = std::chrono::steady_clock;

constexpr long long kMiB = 1 << 20;
const char kLowText[] = "available system memory is low, throttling video";

// A field of /proc/<pid>/status in bytes (VmHWM, VmRSS); -1 when unreadable.
long long StatusBytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// One line of the slow recorder's log: kind, both clocks at arrival, the text.
struct Arrival {
    std::string kind;
    long long mono = 0;
    long long wall = 0;
    std::string text;
};

std::vector<Arrival> RecorderLog(const zt::InstallTree& tree) {
    std::vector<Arrival> out;
    std::ifstream log(tree.Path("recorder.log"));
    std::string line;
    std::regex pattern("(\\w+) mono=(\\d+) wall=(\\d+) (.*)");
    std::smatch m;
    while (std::getline(log, line))
        if (std::regex_match(line, m, pattern))
            out.push_back({m[1], std::stoll(m[2]), std::stoll(m[3]), m[4]});
    return out;
}

const Arrival* Find(const std::vector<Arrival>& log, const std::string& kind,
                    const std::string& prefix) {
    for (const Arrival& a : log)
        if (a.kind == kind && a.text.rfind(prefix, 0) == 0) return &a;
    return nullptr;
}

// Waits up to `limit` for `done`, checking every 20 ms; true when it held.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Status counts of a Stress or Posts line ("0:760,5:12,3:5").
std::map<int, long long> Counts(const zt::JournalLine& line) {
    std::map<int, long long> counts;
    std::stringstream list(line.Get("counts"));
    std::string item;
    while (std::getline(list, item, ',')) {
        const size_t colon = item.find(':');
        if (colon != std::string::npos)
            counts[std::stoi(item.substr(0, colon))] = std::stoll(item.substr(colon + 1));
    }
    return counts;
}

class MemoryBound : public zt::ZovtarTest {
protected:
    void SetUp() override {
        zt::ZovtarTest::SetUp();
#if ZOVTAR_ASAN_BUILD || ZOVTAR_TSAN_BUILD
        GTEST_SKIP() << "sanitizer allocators do not report to mallinfo";
#endif
    }
};

// An unpaced source of 1316-byte stream data and a recorder that keeps every
// payload and spends 1 ms on each: the source is far faster than the
// recorder, so everything it is allowed to post stays in the heap. The
// limit holds between the readings of the heap: the peak resident set stays
// within the limit and 16 MiB (the program, its libraries, the stacks and
// what the heap figure does not see). The episode's text reaches the
// recorder soon after the reading that began it, not behind a backlog.
//
// So that the limit is passed early in the time between two readings,
// whatever the speed of the machine, S first fills the heap to 170 MiB of its
// own and starts posting a quarter of a second after a wall-clock second
// began: the scheduler reads the heap on its first tick of each second, so
// the next reading is most of a second away.
TEST_F(MemoryBound, UnpacedSourceStaysWithinTheLimit) {
    if (zt::UnderEmulator())
        GTEST_SKIP() << "under qemu-user the resident set is the emulator's, its translation "
                        "cache included: resident memory is judged on the native build";
    AddScripted(Tree(), "S",
                "id 0x10\n"
                "on Open thread after=200 : alloc mib=170 tag=fill ; wait flag=go timeout=60000 ; "
                "stress threads=1 posts=1000000 restart=500 cat=0x001 code=0x01000001 fill=1316 "
                "tag=s\n");
    Tree().AddPlugin("zt_slow_recorder.so");
    zt::Process run = zt::StartForeground(zt::Options(Tree()));
    ASSERT_TRUE(run.WaitForStdout("press any key")) << run.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return Journal::Read(Tree()).Has("S", "Alloc"); },
                          std::chrono::milliseconds(30000)));
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto intoSecond = wall - std::chrono::duration_cast<std::chrono::seconds>(wall);
    std::this_thread::sleep_for(std::chrono::seconds(1) - intoSecond +
                                std::chrono::milliseconds(250));
    std::filesystem::create_directories(Tree().Path("flags"));
    std::ofstream(Tree().Path("flags/go")).close();
    const bool done = WaitUntil(
        [&] {
            return Journal::Read(Tree()).Has("S", "Stress") &&
                   Find(RecorderLog(Tree()), "text", kLowText);
        },
        std::chrono::milliseconds(120000));
    const long long peak = StatusBytes(run.Pid(), "VmHWM");
    run.CloseStdin();
    EXPECT_EQ(run.Wait(std::chrono::milliseconds(60000)), Exited(0)) << run.Stderr();
    ASSERT_TRUE(done) << Journal::Read(Tree()).Text().substr(0, 4000);

    const auto stress = Journal::Read(Tree()).Of("S", "Stress");
    ASSERT_EQ(stress.size(), 1u);
    const auto counts = Counts(stress[0]);
    EXPECT_GT(counts.count(5) ? counts.at(5) : 0, 0) << "the source was never throttled";
    EXPECT_GT(counts.count(0) ? counts.at(0) : 0, 0) << stress[0].raw;

    ASSERT_GT(peak, 0);
    EXPECT_LE(peak, static_cast<long long>(kHeapLimit) + 16 * kMiB)
        << "peak resident set " << peak / kMiB << " MiB";

    // How late the episode's text came: its arrival against the second of
    // the reading that began it, which its memory document carries.
    const auto log = RecorderLog(Tree());
    const Arrival* text = Find(log, "text", kLowText);
    const Arrival* doc =
        Find(log, "doc", "<?xml ?><Ulvo><Memory ID=\"-2147483648\" Throttling=\"1\"");
    ASSERT_TRUE(text && doc);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(doc->text, m, std::regex("Time=\"(\\d+)\"")));
    const double late = static_cast<double>(text->wall) / 1e9 - std::stod(m[1]);
    std::printf(
        "peak resident set %.1f MiB; the low-memory text arrived %.2f s after the start "
        "of the second of its reading\n",
        static_cast<double>(peak) / kMiB, late);
}

// A burst of 4 x 1000 copies of 64 KiB, all in flight at once, of which the
// subscriber keeps one in 20 for good: the kept copies are scattered through
// the memory of the burst. Once it is delivered, the memory freed around
// them goes back to the system: the resident set follows the heap down.
TEST_F(MemoryBound, FreedMemoryGoesBackAfterABurst) {
    if (zt::UnderEmulator())
        GTEST_SKIP() << "under qemu-user the resident set is the emulator's, its translation "
                        "cache included: resident memory is judged on the native build";
    AddScripted(Tree(), "P",
                "id 0x10\n"
                "on Open thread after=100 : "
                "stress threads=4 posts=1000 cat=0x002 code=0x1 fill=65536 tag=s ; "
                "set flag=posted ; post cat=0x008 code=0x9 text=drained tag=m\n");
    AddScripted(Tree(), "K",
                "id 0x30\nwriteEvents 1\nmask1 0x1\nmask3 0x9\nquiet Write\n"
                "on Write code=0x1 nth=1 : wait flag=posted timeout=120000\n"
                "on Write code=0x1 mod=20 : keep\n"
                "on Write contains=drained : heap tag=after ; set flag=drained\n");
    zt::Process run = zt::StartForeground(zt::Options(Tree()));
    ASSERT_TRUE(run.WaitForStdout("press any key")) << run.Stderr();
    const bool drained = WaitUntil([&] { return Journal::Read(Tree()).Has("K", "Set"); },
                                   std::chrono::milliseconds(120000));
    const long long atDrain = StatusBytes(run.Pid(), "VmRSS");
    const long long peak = StatusBytes(run.Pid(), "VmHWM");
    long long rss = atDrain;
    const bool back = drained && WaitUntil(
                                     [&] {
                                         rss = StatusBytes(run.Pid(), "VmRSS");
                                         return rss > 0 && rss < 32 * kMiB;
                                     },
                                     std::chrono::milliseconds(2000));
    run.CloseStdin();
    EXPECT_EQ(run.Wait(std::chrono::milliseconds(60000)), Exited(0)) << run.Stderr();
    ASSERT_TRUE(drained) << Journal::Read(Tree()).Text().substr(0, 4000);
    const auto heap = Journal::Read(Tree()).Of("K", "Heap");
    ASSERT_EQ(heap.size(), 1u);
    EXPECT_GE(peak, 200 * kMiB) << "the burst was not in flight at once";
    EXPECT_TRUE(back) << "resident set " << rss / kMiB << " MiB 2 s after the burst drained ("
                      << atDrain / kMiB << " MiB then, heap " << heap[0].Number("inUse") / kMiB
                      << " MiB)";
}

// The daemon's log tells an episode and what it refused: its start at
// warning level with the heap read and the limit; per source, the stream
// data refused, counted, at most one record per 10 s, every refusal in some
// record; its end at notice level.
TEST_F(MemoryBound, ThrottlingIsLogged) {
    // M holds 200 MiB for 14 s, while two sources post stream data ten times
    // a second; then it lets go, and the episode ends a minute later.
    AddScripted(Tree(), "M",
                "id 0x70\n"
                "on Open thread after=300 : alloc mib=200 ; wait flag=never timeout=14000 ; "
                "free ; set flag=freed\n");
    AddScripted(Tree(), "A",
                "id 0x11\n"
                "on Open thread after=2500 : post cat=0x001 code=0x01000001 start=1 text=a "
                "repeat=110 every=100 journal=summary tag=a\n");
    AddScripted(Tree(), "B",
                "id 0x12\n"
                "on Open thread after=2500 : post cat=0x001 code=0x01000001 start=1 text=b "
                "repeat=60 every=100 journal=summary tag=b\n");
    zt::DaemonStart start = zt::StartDaemon(zt::Options(Tree()));
    ASSERT_EQ(start.parent, Exited(0)) << start.parentStderr;
    ASSERT_TRUE(start.daemon);
    const pid_t pid = start.daemon.Pid();

    const std::string limit = std::to_string(kHeapLimit);
    const std::regex begins(
        "memory throttling begins: heap in use (\\d+) bytes, above the limit "
        "of " +
        limit + " bytes; stream data is refused");
    const std::regex ends("memory throttling ends: heap in use (\\d+) bytes, under the limit of " +
                          limit + " bytes for (\\d+) s");
    const std::regex refused(
        "memory throttling refused (\\d+) stream data posts? of source "
        "(0x[0-9A-F]{8}) \\((\\w+)\\.so\\) in the last (\\d+) s");
    auto matches = [&](const std::regex& pattern) {
        return [&, pattern](const zt::SyslogRecord& r) {
            return r.pid == pid && std::regex_match(r.text, pattern);
        };
    };
    const auto began = Syslog().WaitFor(matches(begins), std::chrono::milliseconds(30000));
    ASSERT_TRUE(began) << Syslog().Describe();
    EXPECT_EQ(began->priority, LOG_WARNING);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(began->text, m, begins));
    EXPECT_GT(std::stoll(m[1]), static_cast<long long>(kHeapLimit));

    // Both sources posted every post; every refusal with 5 is in a record.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Journal j = Journal::Read(Tree());
            return j.Of("A", "Posts").size() == 1 && j.Of("B", "Posts").size() == 1;
        },
        std::chrono::milliseconds(60000)));
    const Journal journal = Journal::Read(Tree());
    const std::map<std::string, long long> throttled = {
        {"A", Counts(journal.Of("A", "Posts")[0])[5]},
        {"B", Counts(journal.Of("B", "Posts")[0])[5]}};
    EXPECT_GT(throttled.at("A"), 60) << journal.Text();
    EXPECT_GT(throttled.at("B"), 30) << journal.Text();
    std::map<std::string, long long> logged;
    std::map<std::string, std::vector<long long>> stamps;  // Seconds of the day.
    auto tally = [&] {
        logged.clear();
        stamps.clear();
        for (const zt::SyslogRecord& r : Syslog().Records()) {
            if (r.pid != pid || !std::regex_match(r.text, m, refused)) continue;
            EXPECT_EQ(r.priority, LOG_WARNING) << r.raw;
            const std::string name = m[3];
            EXPECT_EQ(m[2], name == "A" ? "0x00000011" : "0x00000012") << r.raw;
            logged[name] += std::stoll(m[1]);
            std::smatch t;
            if (std::regex_search(r.raw, t, std::regex(" (\\d\\d):(\\d\\d):(\\d\\d) ")))
                stamps[name].push_back(std::stoll(t[1]) * 3600 + std::stoll(t[2]) * 60 +
                                       std::stoll(t[3]));
        }
        return logged == throttled;
    };
    EXPECT_TRUE(WaitUntil(tally, std::chrono::milliseconds(30000))) << Syslog().Describe();
    for (const auto& [name, seconds] : stamps) {
        EXPECT_GE(seconds.size(), 2u) << name << "\n" << Syslog().Describe();
        for (size_t i = 1; i < seconds.size(); ++i)
            EXPECT_GE((seconds[i] - seconds[i - 1] + 86400) % 86400, 10) << name << "\n"
                                                                         << Syslog().Describe();
    }

    const auto ended = Syslog().WaitFor(matches(ends), std::chrono::milliseconds(90000));
    ASSERT_TRUE(ended) << Syslog().Describe();
    EXPECT_EQ(ended->priority, LOG_NOTICE);
    ASSERT_TRUE(std::regex_match(ended->text, m, ends));
    EXPECT_LE(std::stoll(m[1]), static_cast<long long>(kHeapLimit));
    EXPECT_GE(std::stoll(m[2]), 60);

    start.daemon.Signal(SIGTERM);
    EXPECT_EQ(start.daemon.Wait(), Exited(0));
}

}  // namespace
