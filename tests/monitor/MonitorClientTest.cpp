// Monitor clients as the socket sees them: one that sends nothing, ones that hang up, and the
// time stamps they are given past the year 2038.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Sanitizers.h"
#include "monitor/MonitorRun.h"
#include "monitor_protocol.h"

namespace {

using namespace std::chrono_literals;
using monitor_test::Monitor;

// The scripted plugin P1 posts two events once the flag "go" is set.
constexpr const char* kScript =
    "id 0x101\n"
    "on Open thread : wait flag=go"
    " ; post cat=0x010 code=0x1001 text=event-A"
    " ; post cat=0x008 code=0x2002 text=event-D\n";

// A client of the monitor's socket of the test's own, to do with its
// sending side what the command never does.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << path << ": " << strerror(errno);
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(const std::string& bytes) const {
        EXPECT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()))
            << strerror(errno);
    }
    void ShutDownSending() const { EXPECT_EQ(shutdown(m_fd, SHUT_WR), 0) << strerror(errno); }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    // Reads records until one holds `text` (true) or the stream ends or
    // `limit` passes (false). The records read are kept.
    bool ReadUntil(const std::string& text, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (Complete()) {
                const MonitorRecord& r = *reinterpret_cast<const MonitorRecord*>(m_bytes.data());
                m_records.push_back(r);
                m_data.push_back(m_bytes.substr(sizeof r, r.dataLength));
                m_bytes.erase(0, r.length);
                if (m_data.back() == text) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            const ssize_t got = recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                m_ended = true;
                return false;
            }
            m_bytes.append(chunk, static_cast<size_t>(got));
        }
    }

    // Reads the first record: true when it is the monitor's hello.
    bool ReadHello() {
        ReadUntil("");
        return !m_records.empty() && m_records.front().kind == MONITOR_RECORD_HELLO;
    }

    const std::vector<MonitorRecord>& Records() const { return m_records; }
    const std::vector<std::string>& Data() const { return m_data; }
    bool Ended() const { return m_ended; }

private:
    bool Complete() const {
        if (m_bytes.size() < sizeof(MonitorRecord)) return false;
        const auto& r = *reinterpret_cast<const MonitorRecord*>(m_bytes.data());
        return r.length >= sizeof r && m_bytes.size() >= r.length;
    }

    int m_fd = -1;
    std::string m_bytes;  // Received, not yet a whole record.
    std::vector<MonitorRecord> m_records;
    std::vector<std::string> m_data;
    bool m_ended = false;
};

struct QuietCase {
    const char* name;
    const char* sentFirst;  // What the client sends before it shuts its sending side.
};

class MonitorQuietClient : public Monitor, public ::testing::WithParamInterface<QuietCase> {};

// A client that will send nothing more (nc -U with no input, socat from
// /dev/null) still reads: it is served every record until it hangs up.
TEST_P(MonitorQuietClient, IsServedAfterShuttingItsSendingSide) {
    StartDaemon(kScript);
    RawClient client(m_socket);
    client.Send(GetParam().sentFirst);
    client.ShutDownSending();
    ASSERT_TRUE(client.ReadHello())
        << "no hello: " << (client.Ended() ? "the monitor hung up" : "nothing came");
    Go();
    EXPECT_TRUE(client.ReadUntil("event-D"))
        << (client.Ended() ? "the monitor hung up" : "event-D did not come") << " after "
        << client.Records().size() << " records";
    size_t events = 0;
    for (const std::string& data : client.Data()) events += data == "event-A" || data == "event-D";
    EXPECT_EQ(events, 2u);
    StopDaemon();
}

INSTANTIATE_TEST_SUITE_P(Clients, MonitorQuietClient,
                         ::testing::Values(QuietCase{"SendingNothing", ""},
                                           QuietCase{"AfterSendingALine", "hello monitor\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that hangs up is let go, and its place goes to the next one: two
// rounds of as many clients as the monitor serves at once, the first round
// hanging up before the second connects; every client of both gets its hello.
TEST_F(Monitor, ClientsThatHangUpLeaveTheirPlacesToOthers) {
    constexpr int kPlaces = 8;
    StartDaemon("id 0x101\n");
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kPlaces; ++i) {
            clients.push_back(std::make_unique<RawClient>(m_socket));
            EXPECT_TRUE(clients.back()->ReadHello())
                << "round " << round << ", client " << i << ": no hello";
        }
        for (auto& client : clients) client->Close();
    }
    StopDaemon();
}

// The time stamps go on past 2038 (the wall clock of the core is set to
// 2100-01-01 00:00:00 UTC): in the records, as --json shows them, and in the
// time of day that the command shows for the same record.
TEST_F(Monitor, TimeStampsGoOnPastTheYear2038) {
    constexpr long long kStart = 4102444800;
    zt::RunOptions options = Prepare(kScript);
    options.preload = zt::RequiredEnv("ZOVTAR_WALL_CLOCK");
    options.env.emplace_back("ZT_WALL_CLOCK", std::to_string(kStart));
#if ZOVTAR_ASAN_BUILD
    // The preloaded clock comes before AddressSanitizer's runtime in the core.
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.emplace_back("ASAN_OPTIONS", std::string(asan && *asan ? asan : "") +
                                                 (asan && *asan ? ":" : "") +
                                                 "verify_asan_link_order=0");
#endif
    StartForeground(options);
    zt::Process json = Client({"--json", "--code", "0x1001"});
    zt::Process text = Client({"--code", "0x1001"}, {{"TZ", "UTC"}});
    Go();
    ASSERT_TRUE(json.WaitForStdout("event-A")) << json.Stdout() << m_daemon.Stderr();
    ASSERT_TRUE(text.WaitForStdout("event-A")) << text.Stdout();
    StopDaemon();
    std::smatch stamp;
    const std::string jsonOut = json.Stdout();
    ASSERT_TRUE(std::regex_search(jsonOut, stamp, std::regex("\"time_ns\":\"([0-9]+)\"")))
        << jsonOut;
    const unsigned long long ns = std::stoull(stamp[1]);
    EXPECT_GE(ns / 1000000000u, static_cast<unsigned long long>(kStart)) << jsonOut;
    EXPECT_LT(ns / 1000000000u, static_cast<unsigned long long>(kStart + 3600)) << jsonOut;
    // The time of day of that very record, in UTC (counted here: the test
    // itself may have the 32-bit time_t).
    const unsigned long long ofDay = ns / 1000000000u % 86400u;
    char expected[32];
    snprintf(expected, sizeof expected, "%02llu:%02llu:%02llu.%06u event ", ofDay / 3600,
             ofDay / 60 % 60, ofDay % 60, static_cast<unsigned>(ns % 1000000000u / 1000u));
    EXPECT_NE(text.Stdout().find(expected), std::string::npos) << "expected " << expected << "in\n"
                                                               << text.Stdout();
}

}  // namespace
