// The threads layer: stop mark and timed wait, finished state, self-deleting
// threads, the auto-reset trigger, the counting semaphore, the futex mutex.
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/IdleSpin.h"
#include "base/Mutex.h"
#include "base/pt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits on its own timed semaphore for a long time unless signalled.
class Sleeper : public pt::thread {
public:
    Sleeper() : pt::thread(false) {}
    ~Sleeper() override { waitfor(); }
    std::atomic<bool> woken{false};
    std::atomic<bool> cleaned{false};

protected:
    void execute() override { woken = relax(60000); }
    void cleanup() override {
        // The finished state must not show before cleanup has returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cleaned = true;
    }
};

TEST(Threads, SignalCutsTheTimedWaitShortAndFinishedFollowsCleanup) {
    Sleeper sleeper;
    ASSERT_TRUE(sleeper.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sleeper.get_finished());
    sleeper.signal();
    EXPECT_TRUE(sleeper.get_signaled());
    while (!sleeper.get_finished()) pt::psleep(5);
    EXPECT_TRUE(sleeper.cleaned) << "finished before cleanup returned";
    EXPECT_TRUE(sleeper.woken) << "the wait ended by time-out, not by signal";
}

TEST(Threads, TimedWaitGivesUpAfterItsLimit) {
    pt::timedsem sem(0);
    const auto start = Clock::now();
    EXPECT_FALSE(sem.wait(30));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    sem.post();
    EXPECT_TRUE(sem.wait(0));
}

std::atomic<int> g_deleted{0};

class OneShot : public pt::thread {
public:
    explicit OneShot(pthread_t* seen) : pt::thread(true), m_seen(seen) {}
    ~OneShot() override { g_deleted.fetch_add(1); }

protected:
    void execute() override { *m_seen = pthread_self(); }

private:
    pthread_t* m_seen;
};

TEST(Threads, SelfDeletingThreadsDeleteThemselves) {
    g_deleted = 0;
    pthread_t seen[20] = {};
    for (auto& s : seen) ASSERT_TRUE((new OneShot(&s))->start());
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (g_deleted.load() < 20 && Clock::now() < deadline) pt::psleep(1);
    EXPECT_EQ(g_deleted.load(), 20);
    for (auto& s : seen)
        EXPECT_FALSE(pthread_equal(s, pthread_self())) << "ran on the starting thread";
}

TEST(Threads, AutoResetTriggerRemembersOnePost) {
    pt::trigger trigger;
    trigger.post();
    trigger.post();  // not counted: still one
    trigger.wait();  // returns at once
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        trigger.wait();
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released) << "the second post was counted";
    trigger.post();
    waiter.join();
    EXPECT_TRUE(released);
}

volatile uint32_t g_spinSink;  // Keeps the delay loop below from being optimised away.

TEST(Threads, TriggerWakesASleeperEveryRound) {
    // A post that finds the waiter about to sleep must still wake it: a lost
    // wake-up leaves the round unfinished, and the watchdog reports it.
    constexpr int kRounds = 20000;
    pt::trigger trigger;
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop.load()) {
            trigger.wait();
            woken.fetch_add(1);
        }
    });
    bool lost = false;
    uint32_t noise = 12345;
    for (int round = 1; round <= kRounds && !lost; ++round) {
        // Post at varying points of the waiter's way back into its wait.
        noise = noise * 1103515245u + 12345u;
        for (uint32_t spin = (noise >> 16) % 2000; spin > 0; --spin) g_spinSink = spin;
        trigger.post();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (woken.load() < round && !lost) {
            if (Clock::now() > deadline) lost = true;
            std::this_thread::yield();
        }
    }
    stop = true;
    trigger.post();
    waiter.join();
    EXPECT_FALSE(lost) << "a post did not wake the waiter, after " << woken.load() << " rounds";
}

TEST(Threads, FutexMutexExcludesAndWakesEveryWaiter) {
    // Four threads take the lock around a read, a pause and a write of one
    // counter, so holders are often preempted and the others sleep on the
    // word: a lost increment is a failed exclusion, a thread that never
    // finishes a wake-up lost at an unlock.
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    zv::FutexMutex mutex;
    int counter = 0;  // Guarded by mutex (the analysis does not see a local).
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                zv::FutexMutexLock lock(&mutex);
                const int seen = counter;
                if (round % 64 == 0) std::this_thread::yield();
                counter = seen + 1;
            }
            finished.fetch_add(1);
        });
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (finished.load() < kThreads && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (finished.load() < kThreads) {
        // The stuck threads cannot be joined: end the test program here.
        fprintf(stderr, "FutexMutex: %d of %d threads still waiting after 60 s\n",
                kThreads - finished.load(), kThreads);
        _exit(1);
    }
    for (std::thread& thread : threads) thread.join();
    zv::FutexMutexLock lock(&mutex);
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(Threads, SemaphoreCountsPosts) {
    pt::semaphore sem(1);
    sem.wait();  // 1 -> 0
    std::atomic<int> passed{0};
    std::thread a([&] {
        sem.wait();
        ++passed;
    });
    std::thread b([&] {
        sem.wait();
        ++passed;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(passed.load(), 0);
    sem.post();
    sem.post();
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 2);
}

TEST(Threads, DeletingAFinishedOwnedThreadDoesNotBlock) {
    auto* sleeper = new Sleeper;
    ASSERT_TRUE(sleeper->start());
    sleeper->signal();
    while (!sleeper->get_finished()) pt::psleep(1);
    const auto start = Clock::now();
    delete sleeper;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// The poll before a sleep: made only after a short sleep, bounded per idle
// stretch, and given up when work comes faster than a wake-up costs.
TEST(Threads, IdleSpinPollsOnlyWhenItPaysAndWithinItsBudget) {
    constexpr int64_t kSecond = 1000000000;
    int calls = 0;
    auto never = [&calls] {
        ++calls;
        return false;
    };
    {
        // After a long sleep: no poll at all.
        IdleSpin spin(kSecond / 1000, 0);
        spin.Woke(kSecond);
        EXPECT_FALSE(spin.Poll(never));
        EXPECT_EQ(calls, 0);
    }
    {
        // After a short sleep: polls until the budget is spent, and not again
        // in the same idle stretch; work taken opens a new stretch.
        IdleSpin spin(200000, 0);
        spin.Woke(0);
        const int64_t start = MonotonicNanoseconds();
        EXPECT_FALSE(spin.Poll(never));
        EXPECT_GE(MonotonicNanoseconds() - start, 200000);
        EXPECT_GT(calls, 0);
        calls = 0;
        EXPECT_FALSE(spin.Poll(never));
        EXPECT_EQ(calls, 0);
        spin.Worked();
        EXPECT_FALSE(spin.Poll(never));
        EXPECT_GT(calls, 0);
    }
    {
        // Work found after the quick bound: it keeps polling.
        IdleSpin spin(kSecond, 20000000);
        spin.Woke(0);
        const int64_t start = MonotonicNanoseconds();
        auto later = [start] { return MonotonicNanoseconds() - start >= 50000000; };
        EXPECT_TRUE(spin.Poll(later));
        spin.Worked();
        calls = 0;
        EXPECT_TRUE(spin.Poll([&calls] { return ++calls == 3; }));
        EXPECT_EQ(calls, 3);
        // That one came within the quick bound: back to sleeping until a
        // short sleep says otherwise.
        spin.Worked();
        calls = 0;
        EXPECT_FALSE(spin.Poll(never));
        EXPECT_EQ(calls, 0);
        spin.Woke(0);
        EXPECT_TRUE(spin.Poll([] { return true; }));
    }
}

}  // namespace
