// The log's account of refused stream data: one record per source per 10 s, every refusal in one.
#include <gtest/gtest.h>

#include "supervision/RefusalLog.h"

// How gtest shows a record.
static void PrintTo(const RefusalLog::Record& r, std::ostream* out) {
    *out << "{" << r.source << ", " << r.refused << ", " << r.spanNs << "}";
}

namespace {

constexpr int64_t kS = 1000 * 1000 * 1000;

struct Step {
    int64_t at;  // Nanoseconds of the monotonic clock.
    std::vector<std::pair<uint32_t, uint64_t>> added;
    std::vector<RefusalLog::Record> due;
};

TEST(RefusalLog, OneRecordPerSourceAndTenSeconds) {
    const std::vector<Step> steps = {
        {0, {{1, 5}}, {{1, 5, 0}}},               // the first record at once
        {1 * kS, {{1, 3}}, {}},                   // then it waits
        {5 * kS, {{1, 2}, {2, 4}}, {{2, 4, 0}}},  // another source is its own
        {10 * kS - 1, {}, {}},                    // not quite 10 s
        {10 * kS, {}, {{1, 5, 9 * kS}}},          // everything since, in one
        {15 * kS, {{2, 1}}, {{2, 1, 0}}},         // 10 s after its last
        {20 * kS, {}, {}},                        // nothing pending: nothing
        {20 * kS + 1, {{1, 1}}, {{1, 1, 0}}},     // quiet for 10 s: at once
        {21 * kS, {{1, 0}, {3, 0}}, {}},          // no refusals, no record
    };
    RefusalLog log;
    for (const Step& step : steps) {
        for (const auto& [source, refused] : step.added) log.Add(source, refused, step.at);
        EXPECT_EQ(log.Due(step.at), step.due) << "at " << step.at;
    }
}

}  // namespace
