// A daemon with the bus monitor plugin for tests: monitor.so and a scripted plugin P1 in its tree.
//
//     class MyTest : public monitor_test::Monitor {};
//     TEST_F(MyTest, Something) {
//         StartDaemon("id 0x101\non Open thread : wait flag=go ; post ...\n");
//         zt::Process client = Client({"--json"});
//         Go();
//         ...
//     }
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/Scripted.h"
#include "support/ZovtarTest.h"

namespace monitor_test {

using namespace std::chrono_literals;

inline const std::string kDefaultSocket = "/run/zovtar-monitor.sock";

// A file built beside the binary: the plugin in plugins/, the command itself.
std::string BuiltBesideBinary(const std::string& relative);

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s);

size_t Count(const std::string& text, const std::string& part);

class Monitor : public zt::ZovtarTest {
protected:
    // Puts monitor.so and the scripted plugin P1 (with `script`) into the
    // tree, and the folder for P1's flags. Returns options that start the
    // tree's binary, with ZOVTAR_MONITOR_SOCKET set to `socketEnv` unless "".
    zt::RunOptions Prepare(const std::string& script, const std::string& socketEnv = "");

    // Starts the core in the foreground as `options` say and waits until it
    // serves and the monitor's socket is there.
    void StartForeground(zt::RunOptions options);
    // Both of the above.
    void StartDaemon(const std::string& script, const std::string& socketEnv = "") {
        StartForeground(Prepare(script, socketEnv));
    }

    // Starts a zovtar-monitor client and waits until it is connected.
    zt::Process Client(std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {});

    // Lets P1's scripted thread post (the flag "go").
    void Go();

    // Stops the foreground core; its clients see the end of the stream.
    void StopDaemon();

    // The monitor's open code in the status document that P1 was handed,
    // waited for; nullopt when none came.
    std::optional<int> MonitorOpenCode();

    zt::Process m_daemon;
    std::string m_socket;
};

}  // namespace monitor_test
