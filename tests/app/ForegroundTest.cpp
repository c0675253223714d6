// Foreground mode: its three terminal texts on standard output, and how input stops the core.
#include <signal.h>
#include <syslog.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/Scripted.h"
#include "support/ZovtarTest.h"

namespace {

using zt::Exited;

const std::string kStarting = "starting the core...\n";
const std::string kPressKey = "\npress any key to stop the core\n\n";
const std::string kStopping = "\nstopping the core...\n\n";

class Foreground : public zt::ZovtarTest {
protected:
    // The terminal texts are for the terminal: none of them is a log record.
    void ExpectNoTextLogged(const zt::Process& run) {
        for (const std::string& text : {kStarting, kPressKey, kStopping}) {
            EXPECT_EQ(run.Stderr().find(text), std::string::npos) << run.Stderr();
            EXPECT_EQ(run.Stderr().find(text.substr(text.find_first_not_of('\n'), 10)),
                      std::string::npos)
                << run.Stderr();
        }
        for (const zt::SyslogRecord& record : Syslog().Records())
            EXPECT_NE(record.pid, run.Pid()) << "foreground mode wrote to syslog: " << record.raw;
    }
};

// Standard input at its end: the core is started and stopped at once.
TEST_F(Foreground, InputAtEndStartsAndStopsAtOnce) {
    zt::RunOptions options = zt::Options(Tree(), {"-d"});
    options.stdinPipe = false;  // /dev/null
    zt::Process run = zt::Process::Start(options);
    EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
    EXPECT_EQ(run.Stdout(), kStarting + kPressKey + kStopping);
    EXPECT_EQ(run.Stdout().size(), 21u + 33u + 23u);
    ExpectNoTextLogged(run);
}

// While the core runs only the first two texts are out, byte for byte; a
// line, the end of input, Ctrl-C (SIGINT), SIGTERM, SIGQUIT or a hang-up
// (SIGHUP, the terminal gone) stops it in order: every plugin is closed and
// unloaded, the third text follows, and the status is 0.
enum class Stop { kEndOfInput, kLine, kSignal };

struct StopRow {
    const char* name;
    Stop how;
    int signal;  // For Stop::kSignal.
};

void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

class ForegroundStop : public Foreground, public ::testing::WithParamInterface<StopRow> {};

TEST_P(ForegroundStop, ClosesAndUnloadsEveryPlugin) {
    zt::AddScripted(Tree(), "P1",
                    "id 0x10\non Close: set flag=closed\non Unload: set flag=unloaded\n");
    zt::Process run = zt::StartForeground(zt::Options(Tree()));
    ASSERT_TRUE(run.WaitForStdout(kPressKey)) << run.Stdout() << run.Stderr();
    EXPECT_EQ(run.Stdout(), kStarting + kPressKey);
    EXPECT_TRUE(run.Running());
    switch (GetParam().how) {
        case Stop::kEndOfInput:
            run.CloseStdin();
            break;
        case Stop::kLine:
            ASSERT_TRUE(run.WriteStdin("\n"));
            break;
        case Stop::kSignal:
            run.Signal(GetParam().signal);
            break;
    }
    EXPECT_EQ(run.Wait(), Exited(0)) << run.Stderr();
    EXPECT_EQ(run.Stdout(), kStarting + kPressKey + kStopping);
    EXPECT_TRUE(std::filesystem::exists(Tree().Path("flags/closed"))) << "Close was not called";
    EXPECT_TRUE(std::filesystem::exists(Tree().Path("flags/unloaded"))) << "Unload was not called";
    if (GetParam().how == Stop::kSignal) {
        const std::string received = "Received signal " + std::to_string(GetParam().signal);
        EXPECT_NE(run.Stderr().find(received), std::string::npos) << run.Stderr();
    }
    ExpectNoTextLogged(run);
}

INSTANTIATE_TEST_SUITE_P(Input, ForegroundStop,
                         ::testing::Values(StopRow{"EndOfInput", Stop::kEndOfInput, 0},
                                           StopRow{"Line", Stop::kLine, 0},
                                           StopRow{"CtrlC", Stop::kSignal, SIGINT},
                                           StopRow{"Sigterm", Stop::kSignal, SIGTERM},
                                           StopRow{"Sigquit", Stop::kSignal, SIGQUIT},
                                           StopRow{"Hangup", Stop::kSignal, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
