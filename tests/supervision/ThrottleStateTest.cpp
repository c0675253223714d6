// The throttling state machine on its own: readings in, flag and notices out.
#include <gtest/gtest.h>

#include <vector>

#include "supervision/ThrottleState.h"

namespace {

using Notice = ThrottleState::Notice;

// Feeds readings one at a time to a ThrottleState and compares the flag, the notice and the
// document time it returns with a table. Each Episode is one sequence given to one fresh state, so
// the result of a Step depends on the steps before it. The clock is just the number in the table,
// so no test waits.
struct Step {
    bool over;
    int32_t now;
    // Follows over at once in all the tables, while the end of the episode is announced only
    // later.
    bool throttling;
    Notice notice;
    int32_t documentTime;  // Checked with a notice only.
};

struct Episode {
    const char* name;
    std::vector<Step> steps;
};

class ThrottleEpisode : public ::testing::TestWithParam<Episode> {};

TEST_P(ThrottleEpisode, GivesTheFlagAndNoticesOfEachReading) {
    // One state lives through the whole episode, as it remembers the last second over the limit.
    ThrottleState state;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "second " << step.now);
        const ThrottleState::Verdict verdict = state.Update(step.over, step.now);
        EXPECT_EQ(verdict.throttling, step.throttling);
        EXPECT_EQ(verdict.notice, step.notice);
        if (step.notice != Notice::kNone) {
            EXPECT_EQ(verdict.documentTime, step.documentTime);
        }
    }
}

// An episode ends 60 seconds after the last reading over the limit: with 101 as that second, 160
// is still silent and 161 gives kOk. The kOk document carries that last second, not the current
// one. Across the wrap, INT32_MAX - 9 plus 10 is INT32_MIN, so INT32_MIN + 50 is exactly 60
// seconds later. A clock set back from 1000 to 500 counts as no quiet time.
INSTANTIATE_TEST_SUITE_P(
    Episodes, ThrottleEpisode,
    ::testing::Values(Episode{"EndsSixtySecondsAfterTheLastSecondOver",
                              {{true, 100, true, Notice::kLow, 100},
                               {true, 101, true, Notice::kNone, 0},
                               {false, 102, false, Notice::kNone, 0},
                               {false, 160, false, Notice::kNone, 0},
                               {false, 161, false, Notice::kOk, 101},
                               {false, 250, false, Notice::kNone, 0}}},
                      Episode{"ReentryMovesTheEndWithoutAnotherLowNotice",
                              {{true, 100, true, Notice::kLow, 100},
                               {false, 130, false, Notice::kNone, 0},
                               {true, 131, true, Notice::kNone, 0},
                               {false, 190, false, Notice::kNone, 0},
                               {false, 191, false, Notice::kOk, 131}}},
                      Episode{"AfterAnEndANewEpisodeIsAnnouncedAgain",
                              {{true, 10, true, Notice::kLow, 10},
                               {false, 70, false, Notice::kOk, 10},
                               {true, 71, true, Notice::kLow, 71}}},
                      Episode{"QuietTimeIsCountedAcrossTheWrapOfTheClock",
                              {{true, INT32_MAX - 9, true, Notice::kLow, INT32_MAX - 9},
                               {false, INT32_MIN + 40, false, Notice::kNone, 0},
                               {false, INT32_MIN + 50, false, Notice::kOk, INT32_MAX - 9}}},
                      Episode{"ABackwardClockDoesNotEndTheEpisode",
                              {{true, 1000, true, Notice::kLow, 1000},
                               {false, 500, false, Notice::kNone, 0},
                               {false, 1060, false, Notice::kOk, 1000}}},
                      Episode{"NeverOverMeansNoNotice",
                              {{false, 1, false, Notice::kNone, 0},
                               {false, 100, false, Notice::kNone, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
