// The lock-free event queue: order, the sleep word, sealing and closing under appends.
#include <sched.h>
#include <string.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/pt.h"
#include "events/EventQueue.h"
#include "events/PayloadPool.h"

namespace {

using Append = EventQueue::Append;

uint8_t Fill(uint32_t poster, uint32_t sequence) {
    return static_cast<uint8_t>(poster * 7 + sequence);
}

// A record as posting queues it: with `length` > 0, a payload copy made the
// way posting makes it.
PluginEvent Record(uint32_t poster, uint32_t sequence, uint32_t length = 0) {
    PluginEvent event;
    memset(&event, 0, sizeof event);
    event.source = poster;
    memcpy(event.params, &sequence, sizeof sequence);
    if (length) {
        void* copy = PayloadAlloc(length);
        memset(copy, Fill(poster, sequence), length);
        event.payload = copy;
        event.payloadLength = length;
    }
    return event;
}

uint32_t Sequence(const PluginEvent& event) {
    uint32_t sequence;
    memcpy(&sequence, event.params, sizeof sequence);
    return sequence;
}

// Checks that a taken record's payload came through whole, then frees it.
void TakePayload(const PluginEvent& event) {
    if (!event.payload) return;
    const auto* bytes = static_cast<const uint8_t*>(event.payload);
    const uint8_t fill = Fill(event.source, Sequence(event));
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < event.payloadLength; ++i) wrong += bytes[i] != fill;
    EXPECT_EQ(wrong, 0u) << "payload of " << event.source << "/" << Sequence(event);
    PayloadFree(event.payload);
}

// The wake function of a queue under test: counts its calls.
void CountWake(void* count) { ++*static_cast<int*>(count); }

// The wake function of a queue with a taker: posts its semaphore.
void PostWake(void* wake) { static_cast<pt::timedsem*>(wake)->post(); }

TEST(EventQueue, OpensClosesAndKeepsTheOrder) {
    EventQueue queue;
    int wakes = 0;
    EXPECT_EQ(queue.Push(Record(1, 0)), Append::kClosed);
    queue.Open(&CountWake, &wakes);
    // The delivery thread counts as asleep until it first announces a sleep:
    // the first append wakes it, the next ones do not.
    EXPECT_EQ(queue.Push(Record(1, 0)), Append::kQueued);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.Push(Record(1, 1, 1316)), Append::kQueued);
    EXPECT_EQ(queue.Push(Record(2, 2, 40)), Append::kQueued);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.Size(), 3u);

    PluginEvent event;
    ASSERT_TRUE(queue.Pop(&event));
    EXPECT_EQ(Sequence(event), 0u);
    // A record is waiting: no sleep.
    EXPECT_FALSE(queue.PrepareSleep());
    ASSERT_TRUE(queue.Pop(&event));
    EXPECT_EQ(Sequence(event), 1u);
    TakePayload(event);
    ASSERT_TRUE(queue.Pop(&event));
    EXPECT_EQ(event.source, 2u);
    TakePayload(event);
    EXPECT_FALSE(queue.Pop(&event));
    EXPECT_TRUE(queue.PrepareSleep());
    EXPECT_EQ(queue.Push(Record(1, 3)), Append::kQueued);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(queue.Push(Record(1, 4, 65536)), Append::kQueued);
    EXPECT_EQ(wakes, 2);

    std::vector<PluginEvent> left = queue.Close();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(Sequence(left[0]), 3u);
    EXPECT_EQ(Sequence(left[1]), 4u);
    TakePayload(left[1]);
    EXPECT_EQ(queue.Push(Record(1, 5)), Append::kClosed);
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_TRUE(queue.Close().empty());

    // Open again after a close: empty, and the first append wakes.
    queue.Open(&CountWake, &wakes);
    EXPECT_FALSE(queue.Pop(&event));
    EXPECT_EQ(queue.Push(Record(1, 6)), Append::kQueued);
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(queue.Close().size(), 1u);
}

// Appenders on their own threads; each appender's records carry its number
// and a count, so the taker checks that none is lost, doubled or reordered.
// Odd-numbered appenders wait until each record has been taken before they
// append the next, so the queue often runs empty and the taker often goes to
// sleep just as a record arrives: where a lost wake-up would show.
class Appenders {
public:
    Appenders(EventQueue& queue, int threads, uint32_t limit)
        : m_queue(queue), m_accepted(threads), m_taken(threads) {
        for (int t = 0; t < threads; ++t)
            m_threads.emplace_back([this, t, limit] { Run(t, limit); });
    }
    void Join() {
        m_stop = true;
        for (std::thread& thread : m_threads) thread.join();
    }
    uint64_t Accepted(int t) const { return m_accepted[t]; }
    // [taker] Checks one record against what its appender sent before it.
    void Expect(const PluginEvent& event) {
        ASSERT_LT(event.source, m_taken.size());
        std::atomic<uint32_t>& taken = m_taken[event.source];
        ASSERT_EQ(Sequence(event), taken.load()) << "appender " << event.source;
        taken.store(taken.load() + 1);
        TakePayload(event);
    }
    uint64_t Taken(int t) const { return m_taken[t].load(); }

private:
    void Run(int t, uint32_t limit) {
        const bool pingPong = t % 2 == 1;
        uint32_t sequence = 0;
        while (sequence < limit) {
            // Even-numbered appenders carry stream-sized payloads, whose
            // nodes live in the payload's block; odd ones have none.
            const PluginEvent record =
                Record(static_cast<uint32_t>(t), sequence, pingPong ? 0 : 1316);
            Append append = m_queue.Push(record);
            if (append == Append::kClosed) {
                PayloadFree(record.payload);  // Refused: the poster's to free.
                break;
            }
            ASSERT_NE(append, Append::kNoMemory);
            ++sequence;
            while (pingPong && m_taken[t].load() != sequence && !m_stop) sched_yield();
        }
        m_accepted[t] = sequence;
    }

    EventQueue& m_queue;
    std::atomic<bool> m_stop{false};
    std::vector<uint64_t> m_accepted;            // Each written by its own thread, read after Join.
    std::vector<std::atomic<uint32_t>> m_taken;  // Written by the taker.
    std::vector<std::thread> m_threads;
};

TEST(EventQueue, ConcurrentAppendsArriveOnceInOrderAndWakeTheSleeper) {
    constexpr int kThreads = 4;
    constexpr uint32_t kEach = 20000;
    EventQueue queue;
    pt::timedsem wake;
    queue.Open(&PostWake, &wake);
    uint64_t taken = 0;
    int lostWakeups = 0;
    Appenders appenders(queue, kThreads, kEach);
    // The taker, as the delivery thread: empty the queue, announce the sleep,
    // sleep until an append posts. A sleep that runs out with a record
    // waiting is a lost wake-up.
    PluginEvent event;
    for (;;) {
        while (queue.Pop(&event)) {
            appenders.Expect(event);
            ++taken;
        }
        if (taken == kThreads * kEach || lostWakeups > 0) break;
        if (!queue.PrepareSleep()) continue;
        if (!wake.wait(2000) && queue.Size() != 0) ++lostWakeups;
    }
    appenders.Join();
    EXPECT_EQ(lostWakeups, 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(appenders.Taken(t), kEach);
    EXPECT_TRUE(queue.Close().empty());
}

TEST(EventQueue, CloseUnderAppendsAccountsForEveryAcceptedRecord) {
    constexpr int kThreads = 4;
    EventQueue queue;
    pt::timedsem wake;
    queue.Open(&PostWake, &wake);
    Appenders appenders(queue, kThreads, 30000);
    // Take for a while, then stop taking and close while the appenders run.
    PluginEvent event;
    for (uint64_t taken = 0; taken < 20000;) {
        if (queue.Pop(&event)) {
            appenders.Expect(event);
            ++taken;
        }
    }
    for (const PluginEvent& left : queue.Close()) appenders.Expect(left);
    // Every appender ends on its first refusal.
    appenders.Join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(appenders.Taken(t), appenders.Accepted(t)) << t;
}

// The stop: the queue is sealed while the appenders run and the taker keeps
// taking. Every record accepted before the seal is still taken, in order,
// and every later append is refused; the taker then finds the queue
// drained, and closing it hands back nothing. A seal of an empty queue, a
// second seal and a seal of a closed queue change nothing else.
TEST(EventQueue, SealUnderAppendsKeepsEveryAcceptedRecordForTheTaker) {
    constexpr int kThreads = 4;
    EventQueue queue;
    pt::timedsem wake;
    queue.Open(&PostWake, &wake);
    Appenders appenders(queue, kThreads, 1000000);
    PluginEvent event;
    for (uint64_t taken = 0; taken < 20000;) {
        if (queue.Pop(&event)) {
            appenders.Expect(event);
            ++taken;
        }
    }
    EXPECT_FALSE(queue.Refusing());
    queue.Seal();
    EXPECT_TRUE(queue.Refusing());
    while (!queue.Drained()) {
        if (queue.Pop(&event))
            appenders.Expect(event);
        else
            sched_yield();
    }
    EXPECT_FALSE(queue.Pop(&event));
    EXPECT_FALSE(queue.Ready());
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_TRUE(queue.PrepareSleep());  // Drained: nothing keeps the taker awake.
    appenders.Join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(appenders.Taken(t), appenders.Accepted(t)) << t;
    queue.Seal();
    EXPECT_TRUE(queue.Drained());
    EXPECT_EQ(queue.Push(Record(9, 0)), Append::kClosed);
    EXPECT_TRUE(queue.Close().empty());
    queue.Seal();
    EXPECT_EQ(queue.Push(Record(9, 1)), Append::kClosed);

    // Sealed while empty, and sealed with records the taker has not begun.
    int wakes = 0;
    EventQueue empty;
    empty.Open(&CountWake, &wakes);
    empty.Seal();
    EXPECT_FALSE(empty.Pop(&event));
    EXPECT_TRUE(empty.Drained());
    EXPECT_TRUE(empty.Close().empty());
    empty.Open(&CountWake, &wakes);
    EXPECT_FALSE(empty.Drained());
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(empty.Push(Record(1, i, 8)), Append::kQueued);
    empty.Seal();
    EXPECT_EQ(empty.Size(), 3u);
    EXPECT_TRUE(empty.Ready());
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(empty.Pop(&event));
        EXPECT_EQ(Sequence(event), i);
        TakePayload(event);
    }
    EXPECT_TRUE(empty.Drained());
    EXPECT_TRUE(empty.Close().empty());
}

// Records without a payload share blocks of nodes per appending thread. A
// thread that appends several blocks' worth and ends before anything is
// taken leaves its records whole, in order, mixed with another's, and a
// record appended into a closed queue is refused without disturbing them.
TEST(EventQueue, RecordsOfEndedThreadsComeThroughWhole) {
    int wakes = 0;
    EventQueue queue;
    queue.Open(&CountWake, &wakes);
    constexpr uint32_t kEach = 1000;  // Many blocks, the last one partly used.
    std::vector<std::thread> threads;
    for (uint32_t poster = 1; poster <= 3; ++poster)
        threads.emplace_back([&queue, poster] {
            for (uint32_t i = 0; i < kEach; ++i)
                ASSERT_EQ(queue.Push(Record(poster, i, poster == 3 && i % 2 ? 100 : 0)),
                          Append::kQueued);
        });
    for (std::thread& t : threads) t.join();
    uint32_t next[4] = {};
    PluginEvent event;
    for (uint32_t taken = 0; taken < 3 * kEach; ++taken) {
        ASSERT_TRUE(queue.Pop(&event)) << taken;
        ASSERT_GE(event.source, 1u);
        ASSERT_LE(event.source, 3u);
        EXPECT_EQ(Sequence(event), next[event.source]++);
        TakePayload(event);
    }
    EXPECT_FALSE(queue.Pop(&event));
    EXPECT_TRUE(queue.Close().empty());
    std::thread late([&queue] { EXPECT_EQ(queue.Push(Record(4, 0)), Append::kClosed); });
    late.join();
    EXPECT_EQ(wakes, 1);
}

}  // namespace
