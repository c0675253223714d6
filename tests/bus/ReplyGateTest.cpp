// The reply gate on its own: refusals, one payload in flight per worker, cancel and close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "events/ReplyGate.h"

namespace {

using namespace std::chrono_literals;

char g_first, g_second, g_other;

// Runs `body` on a thread that, as a worker answering `requestId` does,
// has a slot made for it beforehand while it runs (none for id 0).
template <class F>
auto AsWorker(ReplyGate& gate, uint32_t requestId, F body) {
    ReplyGate::Slot* slot = requestId ? gate.Reserve() : nullptr;
    return std::async(std::launch::async, [&gate, slot, body] {
        ReplyGate::Bind(slot);
        auto result = body();
        gate.Release(slot);
        return result;
    });
}

TEST(ReplyGate, RefusesThreadsWithoutAnEntryAndCancelledRequests) {
    ReplyGate gate;
    EXPECT_FALSE(gate.Admit(5, nullptr));  // This thread has no entry.
    // A worker of a request id 0 (the start-up Read) gets none either.
    EXPECT_FALSE(AsWorker(gate, 0, [&] { return gate.Admit(5, nullptr); }).get());
    EXPECT_TRUE(AsWorker(gate, 5, [&] { return gate.Admit(5, nullptr); }).get());
    gate.Cancel(5);
    EXPECT_FALSE(AsWorker(gate, 5, [&] { return gate.Admit(5, &g_first); }).get());
    EXPECT_TRUE(gate.Request(5));  // A new request of the id takes replies again.
    EXPECT_TRUE(AsWorker(gate, 5, [&] { return gate.Admit(5, nullptr); }).get());
    EXPECT_EQ(gate.Workers(), 0u);
    // A slot belongs to the thread it is bound to, and to its own gate.
    ReplyGate other;
    EXPECT_FALSE(AsWorker(gate, 5, [&] { return other.Admit(5, nullptr); }).get());
}

TEST(ReplyGate, ASlotReleasedUnstartedLeavesNothing) {
    // The starter of a worker that could not start releases its slot.
    ReplyGate gate;
    ReplyGate::Slot* slot = gate.Reserve();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(gate.Workers(), 1u);
    gate.Release(slot);
    EXPECT_EQ(gate.Workers(), 0u);
    EXPECT_FALSE(gate.Admit(5, nullptr));
    gate.Release(nullptr);
}

TEST(ReplyGate, ASecondPayloadWaitsUntilTheFirstIsFinished) {
    ReplyGate gate;
    std::atomic<int> admitted{0};
    auto worker = AsWorker(gate, 9, [&] {
        bool ok = gate.Admit(9, &g_first);
        admitted = 1;
        ok = gate.Admit(9, &g_second) && ok;
        admitted = 2;
        return ok;
    });
    while (admitted.load() < 1) std::this_thread::sleep_for(1ms);
    gate.Finished(&g_other);  // Not this worker's payload.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(admitted.load(), 1) << "the second payload went out before the first was finished";
    gate.Finished(&g_first);
    EXPECT_TRUE(worker.get());
    EXPECT_EQ(admitted.load(), 2);
}

TEST(ReplyGate, CloseLetsAWaitingReplierGoAndRefusesUntilOpened) {
    ReplyGate gate;
    std::atomic<bool> first{false};
    auto worker = AsWorker(gate, 3, [&] {
        first = gate.Admit(3, &g_first);
        return gate.Admit(3, &g_second);  // Waits for g_first, which nobody finishes.
    });
    while (!first.load()) std::this_thread::sleep_for(1ms);
    while (gate.Workers() != 1) std::this_thread::sleep_for(1ms);
    gate.Close();
    EXPECT_FALSE(worker.get());
    EXPECT_FALSE(gate.Request(3));
    EXPECT_FALSE(AsWorker(gate, 3, [&] { return gate.Admit(3, nullptr); }).get());
    gate.Open();
    EXPECT_TRUE(gate.Request(3));
    EXPECT_TRUE(AsWorker(gate, 3, [&] { return gate.Admit(3, &g_first); }).get());
}

}  // namespace
