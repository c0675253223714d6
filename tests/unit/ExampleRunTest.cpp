// The example plugins as a newcomer runs them (tools/run.sh): the real
// binary in the foreground with the five examples beside it. Within its
// first seconds the core's status and memory documents are printed, the
// stream flows into the recording, one request is answered in full and the
// other cancelled part way; Enter stops it, and the recording holds the
// source's packets in order, byte for byte.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/ZovtarTest.h"

namespace {

namespace fs = std::filesystem;
using zt::Exited;

constexpr size_t kTsBytes = 188;
constexpr size_t kPacketBytes = 7 * kTsBytes;
// Stream packets the core admits from one start, the start included.
constexpr unsigned kPacketsPerStart = 767;

// Stream packet `n` as the example source makes it: seven transport packets,
// each the sync byte, PID 0x0100, a continuity counter, n (most significant
// byte first), then a fill that depends on n and the transport packet.
std::string ExpectedPacket(uint32_t n) {
    std::string packet(kPacketBytes, '\0');
    for (unsigned j = 0; j < 7; ++j) {
        unsigned char* p = reinterpret_cast<unsigned char*>(&packet[j * kTsBytes]);
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = static_cast<unsigned char>(0x10 | ((7 * n + j) & 0x0F));
        for (unsigned b = 0; b < 4; ++b) p[4 + b] = static_cast<unsigned char>(n >> (24 - 8 * b));
        for (unsigned k = 0; k < kTsBytes - 8; ++k)
            p[8 + k] = static_cast<unsigned char>(n + j + k);
    }
    return packet;
}

// The number in the first match of `pattern` (one group) in `text`; -1 if none.
long Number(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return -1;
    return std::stol(match[1]);
}

class ExampleRun : public zt::ZovtarTest {
protected:
    // Waits until the process's standard error holds `text`.
    static bool WaitForStderr(const zt::Process& run, const std::string& text) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (run.Stderr().find(text) == std::string::npos) {
            if (!run.Running() || std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

TEST_F(ExampleRun, DocumentsStreamRecordingAndRequests) {
    for (const char* name : {"example_logger.so", "example_source.so", "example_recorder.so",
                             "example_answerer.so", "example_asker.so"})
        Tree().AddShipped(name);
    ASSERT_FALSE(HasFailure());
    const std::string recording = Tree().Path("recording.ts");

    zt::Process run = zt::StartForeground(zt::Options(Tree()));
    ASSERT_TRUE(run.WaitForStdout("press any key")) << run.Stderr();
    // What a newcomer is to see, each on a line of its own.
    const std::string seen[] = {
        "example_logger.so: broadcast (IOCTL 2): <?xml ?><Ulvo Delta=\"0\"><Modules>",
        "example_logger.so: memory document: <?xml ?><Ulvo><Memory ID=\"-2147483648\"",
        "example_recorder.so: recording the stream into " + recording + "\n",
        "example_asker.so: request 1001 answered: part 3 of 3\n",
        "example_answerer.so: request 1001 answered in 3 parts\n",
        "example_asker.so: request 1002: cancelling after 3 parts\n",
        "example_answerer.so: request 1002 cancelled",
        // The core ended the first stream; the source started it again.
        "example_source.so: stream started at packet " + std::to_string(kPacketsPerStart) + "\n",
    };
    for (const std::string& text : seen) EXPECT_TRUE(WaitForStderr(run, text)) << text;
    ASSERT_TRUE(run.WriteStdin("\n"));
    EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
    const std::string log = run.Stderr();

    // Every plugin opened with code 0, in the status document.
    for (const char* name : {"example_logger.so", "example_source.so", "example_recorder.so",
                             "example_answerer.so", "example_asker.so"})
        EXPECT_NE(log.find(std::string("Filename=\"") + name + "\" Opened=\"1\" OpenCode=\"0\""),
                  std::string::npos)
            << name;
    // The long answer stopped part way: at least the three parts read, not all 20.
    const long answered = Number(log, "request 1002 cancelled .* after ([0-9]+) of 20 parts");
    EXPECT_GE(answered, 3) << log;
    EXPECT_LT(answered, 20) << log;

    // The recording: the packets the recorder took, all of them written,
    // numbered from 0 without a gap or a repeat across the restarts.
    const long sent = Number(log, "example_source.so: stopped after ([0-9]+) packets");
    const long recorded = Number(log, "example_recorder.so: closed .*: ([0-9]+) packets");
    ASSERT_GT(recorded, static_cast<long>(kPacketsPerStart)) << log;
    // Every packet the core accepted was recorded: what was queued at the
    // stop was delivered before the recorder's Close (a packet posted after
    // the stop began was refused with status 2 and not counted as sent).
    EXPECT_EQ(recorded, sent) << log;
    const std::string bytes = zt::ReadFile(recording);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(recorded) * kPacketBytes);
    for (long n = 0; n < recorded; ++n)
        ASSERT_EQ(bytes.compare(n * kPacketBytes, kPacketBytes, ExpectedPacket(n)), 0)
            << "packet " << n << " of " << recorded;
}

}  // namespace
