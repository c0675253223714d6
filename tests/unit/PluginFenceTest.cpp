// The worker fence of one plugin on its own: the gate the close pass shuts,
// the event Read workers it waits for at the gate, and the count of workers
// inside that the unload pass waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/PluginFence.h"

namespace {

using namespace std::chrono_literals;

// Runs `wait` on a thread of its own; Returned() says whether it came back.
class Waiter {
public:
    template <class F>
    explicit Waiter(F wait)
        : m_thread([this, wait] {
              wait();
              m_returned = true;
          }) {}
    ~Waiter() { m_thread.join(); }
    bool Returned() const { return m_returned; }
    // Whether it is still waiting a while later (or has not yet begun).
    bool StillWaiting() const {
        std::this_thread::sleep_for(100ms);
        return !m_returned;
    }

private:
    std::atomic<bool> m_returned{false};
    std::thread m_thread;
};

TEST(PluginFence, AnOpenGateLetsWorkersInAndTheirCallsBegin) {
    PluginFence fence;
    ASSERT_TRUE(fence.Enter(true));
    EXPECT_TRUE(fence.Begin());
    ASSERT_TRUE(fence.Enter(false));  // an IOCTL worker: no Begin
    fence.CloseGate();                // no event Read worker before Begin: returns at once
    fence.Leave();
    fence.Leave();
    fence.WaitIdle();
}

// A Read worker counted in before the gate shut but not yet at its call:
// the close pass waits for it at the gate, and it then makes no call.
TEST(PluginFence, AReadWorkerCountedInBeforeTheGateMakesNoCallAfterIt) {
    PluginFence fence;
    ASSERT_TRUE(fence.Enter(true));
    {
        Waiter close([&] { fence.CloseGate(); });
        // Until the close pass has shut the gate (a probe let in leaves again).
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (fence.Enter(false)) {
            fence.Leave();
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "the gate never shut";
                EXPECT_TRUE(fence.Begin());  // lets the close pass return
                fence.Leave();
                return;
            }
            std::this_thread::yield();
        }
        EXPECT_TRUE(close.StillWaiting()) << "Close would be called before the worker's Begin";
        EXPECT_FALSE(fence.Begin()) << "the worker would call the plugin after the gate shut";
    }
    // Nothing else enters now; the unload pass waits for the worker to leave.
    EXPECT_FALSE(fence.Enter(true));
    EXPECT_FALSE(fence.Enter(false));
    Waiter unload([&] { fence.WaitIdle(); });
    EXPECT_TRUE(unload.StillWaiting()) << "the library would go with a worker inside";
    fence.Leave();
}

// A refused worker counts nothing: with none inside, the passes wait for none.
TEST(PluginFence, AWorkerRefusedAtTheShutGateIsNotCounted) {
    PluginFence fence;
    fence.CloseGate();
    EXPECT_FALSE(fence.Enter(true));
    fence.CloseGate();
    fence.WaitIdle();
}

}  // namespace
