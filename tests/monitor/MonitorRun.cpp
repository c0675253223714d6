// A daemon with the bus monitor plugin for tests: monitor.so and a scripted plugin P1 in its tree.
#include "monitor/MonitorRun.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace monitor_test {

// The slash is kept, so "/b/zovtar" gives "/b/" plus `relative`; a binary path without a slash
// makes rfind return npos, which wraps to 0 and leaves `relative` alone.
std::string BuiltBesideBinary(const std::string& relative) {
    const std::string binary = zt::RequiredEnv("ZOVTAR_BINARY");
    return binary.substr(0, binary.rfind('/') + 1) + relative;
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

zt::RunOptions Monitor::Prepare(const std::string& script, const std::string& socketEnv) {
    namespace fs = std::filesystem;
    zt::AddScripted(Tree(), "P1", script);
    std::error_code error;
    const std::string target = Tree().Path("plugins/monitor.so");
    fs::copy_file(BuiltBesideBinary("plugins/monitor.so"), target, error);
    // Skipped after a failed copy, so that `error` still holds the copy's reason for the check
    // below.
    if (!error)
        fs::permissions(target,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        error);
    EXPECT_FALSE(error) << "copy monitor.so: " << error.message();
    fs::create_directories(Tree().Path("flags"), error);
    zt::RunOptions options = zt::Options(Tree());
    if (!socketEnv.empty()) options.env.emplace_back("ZOVTAR_MONITOR_SOCKET", socketEnv);
    // StartForeground polls this path, so Prepare must come first. Client does not use it: a test
    // with another socket passes --socket itself.
    m_socket = socketEnv.empty() ? kDefaultSocket : socketEnv;
    return options;
}

void Monitor::StartForeground(zt::RunOptions options) {
    m_daemon = zt::StartForeground(std::move(options));
    ASSERT_TRUE(m_daemon.WaitForStdout("press any key")) << m_daemon.Stderr();
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(m_socket); }))
        << "no socket at " << m_socket << "\n"
        << m_daemon.Stderr();
}

zt::Process Monitor::Client(std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::string>> env) {
    zt::RunOptions options;
    options.exe = BuiltBesideBinary("zovtar-monitor");
    options.args = std::move(args);
    options.env = std::move(env);
    zt::Process client = zt::Process::Start(options);
    // Events posted before the client is connected could be missed, so tests call Go only after
    // this returns. EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(client.WaitForStdout("connected")) << client.Stdout() << client.Stderr();
    return client;
}

// Creating the empty file is the signal; the temporary stream closes it at once. The folder comes
// from Prepare.
void Monitor::Go() { std::ofstream(Tree().Path("flags/go")); }

void Monitor::StopDaemon() {
    // End of input stands in for the key press that the foreground core waits for.
    m_daemon.CloseStdin();
    EXPECT_EQ(m_daemon.Wait(), zt::Exited(0)) << m_daemon.Stderr();
}

std::optional<int> Monitor::MonitorOpenCode() {
    // Only an entry with Opened="1" matches, so a monitor listed as not opened uses up the whole
    // wait and gives nullopt.
    const std::regex entry("<Plugin Filename=\"monitor.so\" Opened=\"1\" OpenCode=\"(-?[0-9]+)\"");
    std::optional<int> code;
    WaitFor([&] {
        for (const zt::JournalLine& line : zt::Journal::Read(Tree()).Of("P1", "IOCTL")) {
            const std::string document = zt::Unhex(line.Get("data"));
            std::smatch found;
            if (std::regex_search(document, found, entry)) {
                code = std::stoi(found[1]);
                return true;
            }
        }
        return false;
    });
    return code;
}

}  // namespace monitor_test
