// The marks of posts under way on their own: WaitOut returns only once every marked post has ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "events/PostMarks.h"

namespace {

// A post on another thread, `depth` scopes deep; the inner ones have ended
// before the wait begins, so only the outermost keeps the post under way.
class PostMarksWaitOut : public ::testing::TestWithParam<int> {};

TEST_P(PostMarksWaitOut, ReturnsOnlyAfterThePostUnderWayHasEnded) {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, go = false, waited = false;
    std::atomic<bool> left{false};
    std::thread poster([&] {
        PostMarks::Scope outer;
        for (int i = 1; i < GetParam(); ++i) PostMarks::Scope inner;
        {
            std::unique_lock<std::mutex> hold(lock);
            entered = true;
            changed.notify_all();
            changed.wait(hold, [&] { return go; });
        }
        left.store(true);
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return entered; });
    }
    bool sawLeft = false;
    std::thread waiter([&] {
        PostMarks::WaitOut();
        sawLeft = left.load();
        std::lock_guard<std::mutex> hold(lock);
        waited = true;
        changed.notify_all();
    });
    {
        // A while for a wait that does not wait to come back early; the
        // verdict is what it saw, not how long it took.
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::milliseconds(200), [&] { return waited; });
        go = true;
        changed.notify_all();
    }
    poster.join();
    waiter.join();
    EXPECT_TRUE(sawLeft) << "WaitOut returned while a post was under way";
}

INSTANTIATE_TEST_SUITE_P(Depth, PostMarksWaitOut, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "Scopes" + std::to_string(info.param); });

}  // namespace
